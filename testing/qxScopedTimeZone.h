#pragma once

// Header only, so that suites below the server (common/) can use it
// without linking the rest of the library.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace qx::test {

// Sets TZ for the life of the object and restores the caller's zone after.
class TScopedTimeZone {
public:
  // AZoneName when its zoneinfo file is installed, the POSIX rule otherwise.
  TScopedTimeZone(const char* AZoneName, const char* APosixRule) {
    struct stat Info {};
    const std::string File = std::string("/usr/share/zoneinfo/") + AZoneName;
    Set(::stat(File.c_str(), &Info) == 0 && S_ISREG(Info.st_mode) ? AZoneName : APosixRule);
  }
  explicit TScopedTimeZone(const char* APosixRule) { Set(APosixRule); }
  ~TScopedTimeZone() {
    if (FHadOld)
      setenv("TZ", FOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TScopedTimeZone(const TScopedTimeZone&) = delete;
  TScopedTimeZone& operator=(const TScopedTimeZone&) = delete;

private:
  void Set(const char* AZone) {
    const char* Old = std::getenv("TZ");
    FHadOld = Old != nullptr;
    if (FHadOld) FOld = Old;
    setenv("TZ", AZone, 1);
    tzset();
  }

  bool FHadOld = false;
  std::string FOld;
};

inline TScopedTimeZone Utc() { return {"UTC", "UTC0"}; }
inline TScopedTimeZone Kolkata() { return {"Asia/Kolkata", "IST-5:30"}; }
inline TScopedTimeZone NewYork() { return {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"}; }

}  // namespace qx::test
