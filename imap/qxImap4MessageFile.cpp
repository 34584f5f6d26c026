#include "imap/qxImap4MessageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/qxError.h"
#include "common/qxUtils.h"

namespace qx {

namespace {

constexpr int64_t cScanBlock = 64 * 1024;

// pread until ACount bytes or the end, past interruptions.
int64_t ReadFully(int AHandle, int64_t AOffset, char* ABuffer, int64_t ACount) {
  int64_t Done = 0;
  while (Done < ACount) {
    const ssize_t Got = ::pread(AHandle, ABuffer + Done, size_t(ACount - Done), off_t(AOffset + Done));
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) return -1;
    if (Got == 0) break;
    Done += Got;
  }
  return Done;
}

// A file as it stands: any write to it moves its change time, and a new
// file in the place of a removed one has a change time of its own.
struct TqxFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t Modified = 0;  // ns
  int64_t Changed = 0;   // ns

  bool operator==(const TqxFileIdentity&) const = default;
};

struct TqxFileIdentityHash {
  size_t operator()(const TqxFileIdentity& AId) const noexcept {
    uint64_t H = AId.Inode * 0x9E3779B97F4A7C15ULL;
    for (const uint64_t Part : {AId.Device, uint64_t(AId.Size), uint64_t(AId.Modified), uint64_t(AId.Changed)})
      H = (H ^ Part) * 0x100000001B3ULL;
    return size_t(H ^ (H >> 29));
  }
};

struct TqxScanOutcome {
  bool WireForm = false;
  int64_t BodyBegin = 0;
  bool HoldsNul = false;
};

// What the pass over each recently opened file found, for every reader in
// the process. Bounded: the oldest half goes when it is full.
class TqxScanOutcomes {
public:
  bool Find(const TqxFileIdentity& AId, TqxScanOutcome& AOutcome) {
    std::lock_guard Guard(FLock);
    const auto Found = FOutcomes.find(AId);
    if (Found == FOutcomes.end()) return false;
    AOutcome = Found->second;
    return true;
  }
  void Store(const TqxFileIdentity& AId, const TqxScanOutcome& AOutcome) {
    std::lock_guard Guard(FLock);
    if (!FOutcomes.insert_or_assign(AId, AOutcome).second) return;
    FOrder.push_back(AId);
    if (FOrder.size() <= TqxImap4MessageFile::cRememberedFiles) return;
    while (FOrder.size() > TqxImap4MessageFile::cRememberedFiles / 2) {
      FOutcomes.erase(FOrder.front());
      FOrder.pop_front();
    }
  }

private:
  std::mutex FLock;
  std::unordered_map<TqxFileIdentity, TqxScanOutcome, TqxFileIdentityHash> FOutcomes;  // guarded by FLock
  std::deque<TqxFileIdentity> FOrder;                                                  // guarded by FLock, oldest first
};

std::atomic<int64_t> GSettledAge{TqxImap4MessageFile::cDefaultSettledAge};
std::atomic<uint64_t> GScans{0};

int64_t NowNanoseconds() {
  timespec Now{};
  ::clock_gettime(CLOCK_REALTIME, &Now);
  return int64_t(Now.tv_sec) * 1000000000 + Now.tv_nsec;
}

TqxScanOutcomes& ScanOutcomes() {
  static TqxScanOutcomes Outcomes;
  return Outcomes;
}

std::optional<TqxFileIdentity> IdentityOf(int AHandle) {
  struct stat Info {};
  if (::fstat(AHandle, &Info) != 0 || !S_ISREG(Info.st_mode)) return std::nullopt;
  TqxFileIdentity Id;
  Id.Device = uint64_t(Info.st_dev);
  Id.Inode = uint64_t(Info.st_ino);
  Id.Size = int64_t(Info.st_size);
  Id.Modified = int64_t(Info.st_mtim.tv_sec) * 1000000000 + Info.st_mtim.tv_nsec;
  Id.Changed = int64_t(Info.st_ctim.tv_sec) * 1000000000 + Info.st_ctim.tv_nsec;
  return Id;
}

}  // namespace

TqxImap4MessageFile::~TqxImap4MessageFile() {
  if (FHandle >= 0) ::close(FHandle);
}

std::unique_ptr<TqxImap4MessageFile> TqxImap4MessageFile::OpenWireForm(const std::string& APath) {
  const int Handle = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (Handle < 0) return nullptr;
  std::unique_ptr<TqxImap4MessageFile> File(new TqxImap4MessageFile(Handle));
  const std::optional<TqxFileIdentity> Id = IdentityOf(Handle);
  TqxScanOutcome Outcome;
  if (Id && ScanOutcomes().Find(*Id, Outcome)) {
    if (!Outcome.WireForm) return nullptr;
    File->FSize = Id->Size;
    File->FBodyBegin = Outcome.BodyBegin;
    File->FHoldsNul = Outcome.HoldsNul;
    return File;
  }
  Outcome.WireForm = File->Scan();
  ++GScans;
  // Nor is a file that changed during the pass, or too recently to tell.
  const bool Settled =
      Id && std::max(Id->Modified, Id->Changed) <= NowNanoseconds() - GSettledAge.load(std::memory_order_relaxed);
  if (Settled && (!Outcome.WireForm || File->FSize == Id->Size) && IdentityOf(Handle) == Id) {
    Outcome.BodyBegin = File->FBodyBegin;
    Outcome.HoldsNul = File->FHoldsNul;
    ScanOutcomes().Store(*Id, Outcome);
  }
  if (!Outcome.WireForm) return nullptr;
  return File;
}

int64_t TqxImap4MessageFile::SettledAge() noexcept { return GSettledAge.load(); }

void TqxImap4MessageFile::SetSettledAge(int64_t AValue) noexcept { GSettledAge.store(std::max<int64_t>(AValue, 0)); }

uint64_t TqxImap4MessageFile::Scans() noexcept { return GScans.load(); }

bool TqxImap4MessageFile::Scan() {
  std::vector<char> Block(static_cast<size_t>(cScanBlock));
  bool AfterCr = false;
  bool HeaderEnded = false;
  int64_t LineStart = 0;
  int64_t Offset = 0;
  char Last = '\n';
  for (;;) {
    const int64_t Got = ReadFully(FHandle, Offset, Block.data(), cScanBlock);
    if (Got < 0) return false;
    if (Got == 0) break;
    for (int64_t I = 0; I < Got; ++I) {
      const char C = Block[size_t(I)];
      // Text bytes: the one test most bytes need.
      if (static_cast<unsigned char>(C) > '\r' && !AfterCr) continue;
      if (AfterCr) {
        // Only CR LF is a line break the lines give back as it was.
        if (C != '\n') return false;
        AfterCr = false;
        const int64_t At = Offset + I;
        if (!HeaderEnded && LineStart == At - 1) {
          HeaderEnded = true;
          FBodyBegin = At + 1;
        }
        LineStart = At + 1;
        continue;
      }
      if (C == '\n') return false;
      if (C == '\r') AfterCr = true;
      if (C == '\0') FHoldsNul = true;
    }
    Last = Block[size_t(Got - 1)];
    Offset += Got;
  }
  if (AfterCr || Last != '\n') return false;
  FSize = Offset;
  if (!HeaderEnded) FBodyBegin = FSize;
  return true;
}

int64_t TqxImap4MessageFile::ReadAt(int64_t AOffset, void* ABuffer, int64_t ACount) {
  const int64_t Count = std::clamp<int64_t>(FSize - AOffset, 0, ACount);
  if (Count == 0) return 0;
  const int64_t Got = ReadFully(FHandle, AOffset, static_cast<char*>(ABuffer), Count);
  if (Got != Count) {
    const int Code = Got < 0 ? errno : EIO;
    throw EqxStreamError("Cannot read message file. " + SysErrorText(Code), Code);
  }
  return Got;
}

}  // namespace qx
