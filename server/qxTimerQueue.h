#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace qx {

// Actions waiting for a time of the monotonic millisecond clock, earliest
// first; actions due at the same time keep the order they were added in.
// Not thread-safe: its owner guards it (the server lock guards the network
// thread's queue).
class TqxTimerQueue {
public:
  using TqxAction = std::function<void()>;

  // Milliseconds of CLOCK_MONOTONIC, the clock a timerfd runs on.
  static uint64_t Now() noexcept;

  // True when AAction is now the earliest, so that a timer armed for the
  // one before must be armed again.
  bool Add(uint64_t ADue, TqxAction AAction);
  // Removes the actions due at or before ANow and returns them in order.
  std::vector<TqxAction> TakeDue(uint64_t ANow);
  // The time of the earliest action; none when the queue is empty.
  std::optional<uint64_t> NextDue() const;
  size_t Count() const noexcept { return FActions.size(); }
  void Clear() noexcept { FActions.clear(); }

private:
  std::multimap<uint64_t, TqxAction> FActions;
};

}  // namespace qx
