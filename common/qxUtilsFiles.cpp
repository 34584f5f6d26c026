#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/qxUtils.h"

namespace qx {

TDateTime GetFileDate(const std::string& AFileName) {
  struct stat Info {};
  if (::stat(AFileName.c_str(), &Info) != 0) return Now();
  return FileTimeToLocalDateTime(TimespecToFileTime(Info.st_mtim));
}

void SetFileDate(const std::string& AFileName, TDateTime ADateTime) {
  const int Fd = ::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (Fd < 0) return;
  const struct timespec Time = FileTimeToTimespec(LocalDateTimeToFileTime(ADateTime));
  // Linux has no settable creation time; access and modification are all there is.
  const struct timespec Times[2] = {Time, Time};
  ::futimens(Fd, Times);
  ::close(Fd);
}

std::string AddTrailingBackslash(std::string_view APath) {
  // The name stays for its callers; the separator is the platform's "/".
  if (APath.empty() || APath.back() == '/') return std::string(APath);
  return std::string(APath) + '/';
}

namespace {

bool DirectoryExists(const std::string& APath) {
  struct stat Info {};
  return ::stat(APath.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
}

// The part up to and including the last "/", empty when there is none.
std::string_view DirectoryPart(std::string_view APath) {
  const size_t Slash = APath.rfind('/');
  return Slash == std::string_view::npos ? std::string_view() : APath.substr(0, Slash + 1);
}

}  // namespace

bool CreateDirectoryPath(std::string_view APath) {
  if (APath.empty()) return true;
  // All trailing separators go ("a//" names "a"); nothing left means the root.
  std::string Dir(APath);
  while (!Dir.empty() && Dir.back() == '/') Dir.pop_back();
  if (Dir.empty() || DirectoryExists(Dir)) return true;
  const std::string_view Parent = DirectoryPart(Dir);
  if (Parent == Dir) return true;
  if (!CreateDirectoryPath(Parent)) return false;
  // Another thread creating the same path at the same time is no failure.
  return ::mkdir(Dir.c_str(), 0777) == 0 || (errno == EEXIST && DirectoryExists(Dir));
}

bool CreateFileDirectories(std::string_view AFileName) { return CreateDirectoryPath(DirectoryPart(AFileName)); }

namespace {

void ClearDirectory(int ADirFd);

// Opening with O_NOFOLLOW means a symbolic link is never entered: a link
// inside the tree may point anywhere, and following it would delete files
// that do not belong to the tree. The link itself is unlinked by the caller.
bool DeleteTreeAt(int AParentFd, const char* AName) {
  const int Fd = ::openat(AParentFd, AName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Fd >= 0) ClearDirectory(Fd);
  return ::unlinkat(AParentFd, AName, AT_REMOVEDIR) == 0;
}

void ClearDirectory(int ADirFd) {
  DIR* Dir = ::fdopendir(ADirFd);
  if (Dir == nullptr) {
    ::close(ADirFd);
    return;
  }
  const int Fd = ::dirfd(Dir);
  while (const struct dirent* Entry = ::readdir(Dir)) {
    const std::string_view Name = Entry->d_name;
    if (Name == "." || Name == "..") continue;
    struct stat Info {};
    if (::fstatat(Fd, Entry->d_name, &Info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(Info.st_mode))
      DeleteTreeAt(Fd, Entry->d_name);
    else
      ::unlinkat(Fd, Entry->d_name, 0);
  }
  ::closedir(Dir);
}

}  // namespace

bool DeleteDirectoryTree(std::string_view APath) {
  // A trailing "/" would make the system resolve a link given as APath.
  std::string Path(APath);
  while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  if (Path.empty()) return false;
  return DeleteTreeAt(AT_FDCWD, Path.c_str());
}

}  // namespace qx
