#pragma once

#include <condition_variable>
#include <mutex>

#include "testing/qxPatience.h"

namespace qx::test {

// Holds handlers until the test opens it; a handler never waits longer
// than cPatience, so a failed test cannot hang the server's Stop.
class TGate {
public:
  void Open() {
    std::lock_guard Guard(FLock);
    FOpen = true;
    FOpened.notify_all();
  }
  void Wait() {
    std::unique_lock Guard(FLock);
    FOpened.wait_for(Guard, cPatience, [this] { return FOpen; });
  }

private:
  std::mutex FLock;
  std::condition_variable FOpened;
  bool FOpen = false;  // guarded by FLock
};

}  // namespace qx::test
