#include "store/qxImap4MessageJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

#include "common/qxError.h"
#include "common/qxUtils.h"
#include "store/qxImap4FileSystem.h"

namespace qx {

namespace {

uint32_t Fnv1a(std::string_view AText) noexcept {
  uint32_t Hash = 2166136261u;
  for (const char C : AText) {
    Hash ^= uint8_t(C);
    Hash *= 16777619u;
  }
  return Hash;
}

void AppendEscaped(std::string& AOut, std::string_view AText) {
  for (const char C : AText) {
    if (C == '%' || C == '\t' || C == '\n' || C == '\r') {
      char Code[4];
      std::snprintf(Code, sizeof Code, "%%%02X", unsigned(uint8_t(C)));
      AOut += Code;
    } else {
      AOut += C;
    }
  }
}

bool Unescape(std::string_view AText, std::string& AOut) {
  AOut.clear();
  for (size_t I = 0; I < AText.size(); ++I) {
    if (AText[I] != '%') {
      AOut += AText[I];
      continue;
    }
    unsigned Code = 0;
    if (I + 2 >= AText.size()) return false;
    const auto [End, Error] = std::from_chars(AText.data() + I + 1, AText.data() + I + 3, Code, 16);
    if (Error != std::errc() || End != AText.data() + I + 3) return false;
    AOut += char(Code);
    I += 2;
  }
  return true;
}

template <typename T>
bool ParseNumber(std::string_view AText, T& AValue) {
  const auto [End, Error] = std::from_chars(AText.data(), AText.data() + AText.size(), AValue);
  return Error == std::errc() && End == AText.data() + AText.size() && !AText.empty();
}

bool ParseLine(std::string_view ALine, TqxImap4MessageJournal::TqxEntry& AEntry) {
  const size_t CheckAt = ALine.rfind('\t');
  if (CheckAt == std::string_view::npos) return false;
  uint32_t Check = 0;
  const std::string_view CheckText = ALine.substr(CheckAt + 1);
  const auto [End, Error] = std::from_chars(CheckText.data(), CheckText.data() + CheckText.size(), Check, 16);
  if (Error != std::errc() || End != CheckText.data() + CheckText.size() || Fnv1a(ALine.substr(0, CheckAt)) != Check)
    return false;
  std::string_view Fields[6];
  std::string_view Rest = ALine.substr(0, CheckAt);
  for (int I = 0; I < 6; ++I) {
    const size_t Tab = Rest.find('\t');
    if ((Tab == std::string_view::npos) != (I == 5)) return false;
    Fields[I] = Rest.substr(0, Tab);
    Rest = Tab == std::string_view::npos ? std::string_view() : Rest.substr(Tab + 1);
  }
  using TqxKind = TqxImap4MessageJournal::TqxKind;
  if (Fields[0].size() != 1) return false;
  AEntry.Kind = TqxKind(Fields[0][0]);
  if (AEntry.Kind != TqxKind::jkAppend && AEntry.Kind != TqxKind::jkFlags && AEntry.Kind != TqxKind::jkExpunge &&
      AEntry.Kind != TqxKind::jkBase)
    return false;
  if (!ParseNumber(Fields[1], AEntry.UID) || !ParseNumber(Fields[2], AEntry.ModSeq)) return false;
  if (!ParseNumber(Fields[3], AEntry.Date)) return false;
  return Unescape(Fields[4], AEntry.Name) && Unescape(Fields[5], AEntry.Flags);
}

[[noreturn]] void RaiseJournalError(const std::string& AFileName, int ACode) {
  throw EqxFileStreamError("Cannot write file \"" + AFileName + "\". " + SysErrorText(ACode), ACode);
}

}  // namespace

std::string TqxImap4MessageJournal::FormatEntry(const TqxEntry& AEntry) {
  std::string Line(1, char(AEntry.Kind));
  Line += '\t' + std::to_string(AEntry.UID) + '\t' + std::to_string(AEntry.ModSeq) + '\t';
  char Date[32];
  const auto [End, Error] = std::to_chars(Date, Date + sizeof Date, AEntry.Date);
  Line.append(Date, Error == std::errc() ? End : Date);
  Line += '\t';
  AppendEscaped(Line, AEntry.Name);
  Line += '\t';
  AppendEscaped(Line, AEntry.Flags);
  char Check[16];
  std::snprintf(Check, sizeof Check, "\t%08x\n", unsigned(Fnv1a(Line)));
  return Line + Check;
}

TqxImap4MessageJournal::TqxContents TqxImap4MessageJournal::ParseText(const std::string& AText) {
  TqxContents Contents;
  Contents.FileSize = AText.size();
  size_t Start = 0;
  while (Start < AText.size()) {
    const size_t End = AText.find('\n', Start);
    if (End == std::string::npos) break;
    TqxEntry Entry;
    if (!ParseLine(std::string_view(AText).substr(Start, End - Start), Entry)) break;
    Contents.Entries.push_back(std::move(Entry));
    Start = End + 1;
  }
  Contents.SoundSize = Start;
  return Contents;
}

TqxImap4MessageJournal::TqxContents TqxImap4MessageJournal::Read(const std::string& AFileName) {
  if (!EntryExists(AFileName)) return {};
  return ParseText(ReadFileData(AFileName));
}

namespace {

std::atomic<int> GKeptDescriptors{0};

}  // namespace

TqxImap4MessageJournal::TqxImap4MessageJournal(std::string AFileName) : FFileName(std::move(AFileName)) {}

TqxImap4MessageJournal::~TqxImap4MessageJournal() { Close(); }

int TqxImap4MessageJournal::KeptDescriptors() noexcept { return GKeptDescriptors.load(); }

void TqxImap4MessageJournal::Close() noexcept {
  FSizeKnown = false;
  if (FFd < 0) return;
  ::close(FFd);
  FFd = -1;
  GKeptDescriptors.fetch_sub(1);
}

int TqxImap4MessageJournal::OpenForAppend(uint64_t ASoundSize) {
  if (FFd >= 0 && FSizeKnown && FKnownSize == ASoundSize) return FFd;
  int Fd = FFd;
  if (Fd < 0) {
    Fd = ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (Fd < 0) RaiseJournalError(FFileName, errno);
  }
  // Opened anew, or the owner counts another size than this writer's last
  // append left: the file itself tells.
  struct stat Info {};
  if (::fstat(Fd, &Info) != 0 || (uint64_t(Info.st_size) > ASoundSize && ::ftruncate(Fd, off_t(ASoundSize)) != 0)) {
    const int Code = errno;
    if (Fd == FFd) Close(); else ::close(Fd);
    RaiseJournalError(FFileName, Code);
  }
  return Fd;
}

uint64_t TqxImap4MessageJournal::Append(const std::vector<TqxEntry>& AEntries, bool ASync, uint64_t ASoundSize) {
  std::string Data;
  for (const TqxEntry& Entry : AEntries) Data += FormatEntry(Entry);
  const int Fd = OpenForAppend(ASoundSize);
  int Code = 0;
  std::string_view Rest = Data;
  while (!Rest.empty()) {
    const ssize_t Written = ::write(Fd, Rest.data(), Rest.size());
    if (Written < 0 && errno == EINTR) continue;
    if (Written < 0) {
      Code = errno;
      break;
    }
    Rest.remove_prefix(size_t(Written));
  }
  if (Code == 0 && ASync && ::fdatasync(Fd) != 0) Code = errno;
  if (Code != 0) {
    // Half a line would hide every later one: cut back what this call wrote.
    // Should even that fail, the next append, on a descriptor opened
    // afresh, cuts the file back first.
    if (::ftruncate(Fd, off_t(ASoundSize)) != 0) {
      // Reported as the write's failure below.
    }
    if (Fd == FFd) Close(); else ::close(Fd);
    RaiseJournalError(FFileName, Code);
  }
  FKnownSize = ASoundSize + Data.size();
  FSizeKnown = true;
  if (Fd == FFd) return Data.size();
  if (GKeptDescriptors.fetch_add(1) < cKeptDescriptors) {
    FFd = Fd;
    return Data.size();
  }
  GKeptDescriptors.fetch_sub(1);
  FSizeKnown = false;
  if (::close(Fd) != 0) RaiseJournalError(FFileName, errno);
  return Data.size();
}

void TqxImap4MessageJournal::Sync() {
  if (FFd >= 0) {
    if (::fdatasync(FFd) != 0) {
      const int Code = errno;
      Close();
      RaiseJournalError(FFileName, Code);
    }
    return;
  }
  const int Fd = ::open(FFileName.c_str(), O_WRONLY | O_CLOEXEC);
  if (Fd < 0) {
    if (errno == ENOENT) return;
    RaiseJournalError(FFileName, errno);
  }
  const int Code = ::fdatasync(Fd) != 0 ? errno : 0;
  ::close(Fd);
  if (Code != 0) RaiseJournalError(FFileName, Code);
}

}  // namespace qx
