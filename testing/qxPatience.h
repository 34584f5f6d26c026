#pragma once

// How long any test waits for an event before it gives up. Generous: a
// sanitizer build on a busy machine is slow, and a wait that works ends as
// soon as the event comes.

#include <chrono>

namespace qx::test {

inline constexpr std::chrono::seconds cPatience{10};

}  // namespace qx::test
