#include "imap/qxImap4MessageFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace

TqxImap4MessageFile::~TqxImap4MessageFile() {
  if (FHandle >= 0) ::close(FHandle);
}

std::unique_ptr<TqxImap4MessageFile> TqxImap4MessageFile::OpenWireForm(const std::string& APath) {
  const int Handle = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (Handle < 0) return nullptr;
  std::unique_ptr<TqxImap4MessageFile> File(new TqxImap4MessageFile(Handle));
  if (!File->Scan()) return nullptr;
  return File;
}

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
