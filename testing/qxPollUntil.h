#pragma once

// For state that no event announces (a pool's busy count, a connection's
// pending output): asks again until it holds or cPatience has passed.

#include <chrono>
#include <thread>

#include "testing/qxPatience.h"

namespace qx::test {

template <class TPred> bool PollUntil(TPred APred) {
  const auto Deadline = std::chrono::steady_clock::now() + cPatience;
  while (!APred()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace qx::test
