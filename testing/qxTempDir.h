#pragma once

// Header only, so that suites below the server (common/) can use it
// without linking the rest of the library.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qx::test {

// A fresh directory under /tmp, removed with everything in it.
class TTempDir {
public:
  TTempDir() {
    char Template[] = "/tmp/qxtest-XXXXXX";
    if (::mkdtemp(Template) != nullptr) FPath = std::string(Template) + '/';
  }
  ~TTempDir() {
    if (FPath.empty()) return;
    // A test that made the directory read-only must not leave it behind.
    ::chmod(FPath.c_str(), 0700);
    std::error_code Ignored;
    std::filesystem::remove_all(FPath, Ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  // False when the directory could not be made.
  bool Valid() const { return !FPath.empty(); }
  // With a trailing '/', so that a name can be appended as it is.
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& AName) const { return FPath + AName; }

private:
  std::string FPath;
};

}  // namespace qx::test
