#include "store/tests/qxImap4FileHandlerTestSupport.h"

#include <dirent.h>

#include <algorithm>

namespace qx::test {

std::vector<std::string> DirectoryNames(const std::string& ADir) {
  std::vector<std::string> Names;
  if (DIR* Dir = ::opendir(ADir.c_str())) {
    while (const dirent* Entry = ::readdir(Dir)) {
      const std::string Name = Entry->d_name;
      if (Name != "." && Name != "..") Names.push_back(Name);
    }
    ::closedir(Dir);
  }
  std::sort(Names.begin(), Names.end());
  return Names;
}

}  // namespace qx::test
