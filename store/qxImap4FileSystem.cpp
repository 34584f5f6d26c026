/*
 * Reads directories, looks up entries in them and writes the store's files so that a message or
 * info file appears under its name complete. ReplaceFile and CreateNewFile both go through
 * WriteTemporary, which fills and flushes a hidden file beside the target, and differ in whether
 * the closing rename may replace. OverwriteFile instead writes in place. A message being received
 * takes its own route: CreateIncomingFile makes the file and MoveNewFile gives it its final name.
 * The functions share no state, and names are joined to directories by plain concatenation, so
 * ADir needs its trailing slash.
 */
#include "store/qxImap4FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/qxError.h"
#include "common/qxTextUtils.h"
#include "common/qxUtils.h"

namespace qx {

namespace {

// A leading dot and no ".MSG" ending: never listed as a message, whatever
// a crash leaves behind.
constexpr char cTemporaryPrefix[] = ".qxtmp-";
// The same for a message being received: written by its connection outside
// the mailbox lock, so never swept as a dead write's.
constexpr char cIncomingPrefix[] = ".qxincoming-";

// lstat and stat both resolve a link named with a trailing "/", so the
// separator goes before the entry itself is looked at.
std::string WithoutTrailingSlashes(const std::string& APath) {
  // The size test spares the root: "//" becomes "/", not an empty path.
  std::string Path = APath;
  while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  return Path;
}

// The slash stays on, so a name can be appended directly: "a/b.msg" gives "a/", and "b.msg" gives
// an empty string, the current directory.
std::string DirectoryOf(const std::string& AFileName) {
  const size_t Slash = AFileName.rfind('/');
  return Slash == std::string::npos ? std::string() : AFileName.substr(0, Slash + 1);
}

[[noreturn]] void RaiseCreateError(const std::string& AFileName, int ACode) {
  throw EqxFileStreamError("Cannot create file \"" + AFileName + "\". " + SysErrorText(ACode), ACode);
}

[[noreturn]] void RaiseWriteError(int ACode) {
  throw EqxStreamError("Stream write error. " + SysErrorText(ACode), ACode);
}

// write may take only part of the data, so the loop goes on with the rest. On false, errno still
// holds the reason for the caller.
bool WriteAll(int AFd, std::string_view AData) {
  while (!AData.empty()) {
    const ssize_t Written = ::write(AFd, AData.data(), AData.size());
    if (Written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    AData.remove_prefix(size_t(Written));
  }
  return true;
}

// The whole of AData in a flushed temporary file beside AFileName; returns
// its path.
std::string WriteTemporary(const std::string& AFileName, std::string_view AData,
                           const struct timespec* AModified = nullptr) {
  // The same directory means the same file system, which rename and link both require.
  std::string Temp = DirectoryOf(AFileName) + cTemporaryPrefix + "XXXXXX";
  // mkostemp fills in the X's within Temp itself, so Temp names the real file from here on. The
  // file is readable and writable by its owner only, and the target inherits that through the
  // rename.
  const int Fd = ::mkostemp(Temp.data(), O_CLOEXEC);
  if (Fd < 0) RaiseCreateError(AFileName, errno);
  const struct timespec Times[2] = {AModified ? *AModified : timespec{}, AModified ? *AModified : timespec{}};
  // The order matters: writing would change the modification time again, so the times are set
  // after the data, and fsync comes last to cover both.
  if (!WriteAll(Fd, AData) || (AModified != nullptr && ::futimens(Fd, Times) != 0) || ::fsync(Fd) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    const int Code = errno;
    ::close(Fd);
    ::unlink(Temp.c_str());
    RaiseWriteError(Code);
  }
  // A delayed write error can surface only at close, so the file does not count as written until
  // this succeeds.
  if (::close(Fd) != 0) {
    const int Code = errno;
    ::unlink(Temp.c_str());
    RaiseWriteError(Code);
  }
  return Temp;
}

}  // namespace

bool EntryNameLess(std::string_view A, std::string_view B) noexcept {
  const int Folded = CompareText(A, B);
  // The byte comparison settles names equal but for case: "INBOX" comes before "Inbox". Without
  // it, sorting could leave the two in either order.
  return Folded != 0 ? Folded < 0 : A < B;
}

std::vector<TqxDirEntry> ReadDirectory(const std::string& ADir) {
  std::vector<TqxDirEntry> Entries;
  DIR* Dir = ::opendir(ADir.empty() ? "." : ADir.c_str());
  if (Dir == nullptr) return Entries;
  const int Fd = ::dirfd(Dir);
  while (const struct dirent* Entry = ::readdir(Dir)) {
    const std::string_view Name = Entry->d_name;
    if (Name == "." || Name == "..") continue;
    TqxDirEntry Item;
    Item.Name = Name;
    unsigned char Type = Entry->d_type;
    // Some file systems do not report the type in the entry. DT_LNK here merely means neither
    // directory nor regular file, and if fstatat fails the entry is still listed, with both flags
    // false.
    if (Type == DT_UNKNOWN) {
      struct stat Info {};
      if (::fstatat(Fd, Entry->d_name, &Info, AT_SYMLINK_NOFOLLOW) == 0)
        Type = S_ISDIR(Info.st_mode) ? DT_DIR : S_ISREG(Info.st_mode) ? DT_REG : DT_LNK;
    }
    Item.IsDirectory = Type == DT_DIR;
    Item.IsFile = Type == DT_REG;
    Entries.push_back(std::move(Item));
  }
  ::closedir(Dir);
  std::sort(Entries.begin(), Entries.end(),
            [](const TqxDirEntry& A, const TqxDirEntry& B) { return EntryNameLess(A.Name, B.Name); });
  return Entries;
}

// Only ekLinkedDirectory follows a link, by using stat. An entry that cannot be examined counts as
// not being of the kind.
bool EntryIs(const std::string& APath, TqxEntryKind AKind) {
  const std::string Path = WithoutTrailingSlashes(APath);
  struct stat Info {};
  switch (AKind) {
    case TqxEntryKind::ekDirectory: return ::lstat(Path.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
    case TqxEntryKind::ekLinkedDirectory: return ::stat(Path.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
    case TqxEntryKind::ekFile: return ::lstat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode);
  }
  return false;
}

bool EntryExists(const std::string& APath) {
  struct stat Info {};
  return ::lstat(WithoutTrailingSlashes(APath).c_str(), &Info) == 0;
}

std::optional<std::string> FindEntry(const std::string& ADir, std::string_view AName, TqxEntryKind AKind) {
  // A slash would lead out of ADir, and a NUL would cut the path short in the system call, so the
  // entry checked would not be the name returned.
  if (AName.empty() || AName.find('/') != std::string_view::npos || AName.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string Exact(AName);
  // Trying the exact name first avoids reading the directory and lets that spelling win over one
  // that sorts earlier.
  if (EntryIs(ADir + Exact, AKind)) return Exact;
  for (const TqxDirEntry& Entry : ReadDirectory(ADir)) {
    if (!SameText(Entry.Name, AName)) continue;
    // ReadDirectory does not follow links, so a linked directory carries neither flag and has to
    // be looked at again.
    const bool Fits = AKind == TqxEntryKind::ekDirectory ? Entry.IsDirectory
                      : AKind == TqxEntryKind::ekFile    ? Entry.IsFile
                                                         : EntryIs(ADir + Entry.Name, AKind);
    if (Fits) return Entry.Name;
  }
  return std::nullopt;
}

bool MatchesMask(std::string_view AName, std::string_view AMask) noexcept {
  // Greedy with one backtrack point: enough for "*" and "?" masks.
  size_t N = 0, M = 0, StarM = std::string_view::npos, StarN = 0;
  while (N < AName.size()) {
    if (M < AMask.size() && (AMask[M] == '?' || UpCaseChar(AMask[M]) == UpCaseChar(AName[N]))) {
      ++N;
      ++M;
    } else if (M < AMask.size() && AMask[M] == '*') {
      StarM = M++;
      StarN = N;
    } else if (StarM != std::string_view::npos) {
      // Lets the last star take one more character and retries what follows it. For "a.b.msg" and
      // "*.MSG", the star first takes "a", "." matches but "b" fails against "M"; the star then
      // grows to "a.b" and the rest matches.
      M = StarM + 1;
      N = ++StarN;
    } else {
      return false;
    }
  }
  while (M < AMask.size() && AMask[M] == '*') ++M;
  return M == AMask.size();
}

std::string ReadFileData(const std::string& AFileName) {
  const int Fd = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    const int Code = errno;
    throw EqxFileStreamError("Cannot open file \"" + AFileName + "\". " + SysErrorText(Code), Code);
  }
  std::string Data;
  char Buffer[65536];
  for (;;) {
    const ssize_t Read = ::read(Fd, Buffer, sizeof(Buffer));
    if (Read < 0 && errno == EINTR) continue;
    if (Read < 0) {
      const int Code = errno;
      ::close(Fd);
      throw EqxFileStreamError("Stream read error. " + SysErrorText(Code), Code);
    }
    if (Read == 0) break;
    Data.append(Buffer, size_t(Read));
  }
  ::close(Fd);
  return Data;
}

void ReplaceFile(const std::string& AFileName, std::string_view AData) {
  const std::string Temp = WriteTemporary(AFileName, AData);
  if (::rename(Temp.c_str(), AFileName.c_str()) != 0) {
    const int Code = errno;
    ::unlink(Temp.c_str());
    RaiseCreateError(AFileName, Code);
  }
}

bool OverwriteFile(const std::string& AFileName, std::string_view AData) {
  const int Fd = ::open(AFileName.c_str(), O_WRONLY | O_CLOEXEC);
  if (Fd < 0) {
    if (errno == ENOENT) return false;
    RaiseCreateError(AFileName, errno);
  }
  ssize_t Written = 0;
  // A single call instead of WriteAll; a short count is turned into EIO below.
  do Written = ::pwrite(Fd, AData.data(), AData.size(), 0);
  while (Written < 0 && errno == EINTR);
  int Code = Written < 0 ? errno : size_t(Written) != AData.size() ? EIO : 0;
  // Cuts off the tail of a longer old file: 10 bytes over 14 would leave 4 stale ones. Truncating
  // first would show readers an empty file.
  if (Code == 0 && ::ftruncate(Fd, off_t(AData.size())) != 0) Code = errno;
  if (::close(Fd) != 0 && Code == 0) Code = errno;
  if (Code != 0) RaiseWriteError(Code);
  return true;
}

bool CreateNewFile(const std::string& AFileName, std::string_view AData, const struct timespec* AModified) {
  const std::string Temp = WriteTemporary(AFileName, AData, AModified);
  // The kernel checks and renames in one step, so of two writers after the same name only one
  // succeeds.
  if (::renameat2(AT_FDCWD, Temp.c_str(), AT_FDCWD, AFileName.c_str(), RENAME_NOREPLACE) == 0) return true;
  int Code = errno;
  // File systems without the no-replace rename still refuse to link over a name.
  if (Code == EINVAL || Code == ENOSYS || Code == ENOTSUP) {
    if (::link(Temp.c_str(), AFileName.c_str()) == 0) {
      ::unlink(Temp.c_str());
      return true;
    }
    // The link's own error now decides, so a name found taken on this path also ends in false.
    Code = errno;
  }
  ::unlink(Temp.c_str());
  if (Code == EEXIST) return false;
  RaiseCreateError(AFileName, Code);
}

int RemoveTemporaryFiles(const std::string& ADir) {
  int Removed = 0;
  for (const TqxDirEntry& Entry : ReadDirectory(ADir))
    if (Entry.IsFile && Entry.Name.starts_with(cTemporaryPrefix) && ::unlink((ADir + Entry.Name).c_str()) == 0)
      ++Removed;
  return Removed;
}

std::string CreateIncomingFile(const std::string& ADir) {
  std::string Name = ADir + cIncomingPrefix + "XXXXXX";
  const int Fd = ::mkostemp(Name.data(), O_CLOEXEC);
  if (Fd < 0) RaiseCreateError(ADir + cIncomingPrefix, errno);
  ::close(Fd);
  return Name;
}

bool IsIncomingFile(const std::string& ADir, const std::string& AFileName) {
  if (AFileName.size() <= ADir.size() || AFileName.compare(0, ADir.size(), ADir) != 0) return false;
  const std::string_view Name = std::string_view(AFileName).substr(ADir.size());
  // The slash test admits direct entries only: with ADir "box/", "box/.qxincoming-a/b" is refused.
  return Name.starts_with(cIncomingPrefix) && Name.find('/') == std::string_view::npos;
}

// Changes only the name and flushes nothing, so the durability of the data rests on whoever wrote
// AFrom.
bool MoveNewFile(const std::string& AFrom, const std::string& AFileName) {
  if (::renameat2(AT_FDCWD, AFrom.c_str(), AT_FDCWD, AFileName.c_str(), RENAME_NOREPLACE) == 0) return true;
  int Code = errno;
  if (Code == EINVAL || Code == ENOSYS || Code == ENOTSUP) {
    if (::link(AFrom.c_str(), AFileName.c_str()) == 0) {
      ::unlink(AFrom.c_str());
      return true;
    }
    Code = errno;
  }
  if (Code == EEXIST) return false;
  RaiseCreateError(AFileName, Code);
}

int RemoveAbandonedIncomingFiles(const std::string& ADir, int64_t AIdleSeconds) {
  int Removed = 0;
  const time_t Now = ::time(nullptr);
  for (const TqxDirEntry& Entry : ReadDirectory(ADir)) {
    if (!Entry.IsFile || !Entry.Name.starts_with(cIncomingPrefix)) continue;
    const std::string Path = ADir + Entry.Name;
    struct stat Info {};
    // Each write renews the modification time, so a slow but live transfer stays. With
    // AIdleSeconds 3600, a file last written 3599 seconds ago is kept and one of 3600 goes.
    if (::stat(Path.c_str(), &Info) != 0 || Now - Info.st_mtime < AIdleSeconds) continue;
    if (::unlink(Path.c_str()) == 0) ++Removed;
  }
  return Removed;
}

}  // namespace qx
