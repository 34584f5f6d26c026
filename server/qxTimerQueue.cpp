#include "server/qxTimerQueue.h"

#include <time.h>

namespace qx {

uint64_t TqxTimerQueue::Now() noexcept {
  timespec Time{};
  ::clock_gettime(CLOCK_MONOTONIC, &Time);
  return uint64_t(Time.tv_sec) * 1000 + uint64_t(Time.tv_nsec) / 1000000;
}

bool TqxTimerQueue::Add(uint64_t ADue, TqxAction AAction) {
  const bool Earliest = FActions.empty() || ADue < FActions.begin()->first;
  // A multimap inserts after the entries of an equal key: ties keep their order.
  FActions.emplace(ADue, std::move(AAction));
  return Earliest;
}

std::vector<TqxTimerQueue::TqxAction> TqxTimerQueue::TakeDue(uint64_t ANow) {
  std::vector<TqxAction> Due;
  const auto End = FActions.upper_bound(ANow);
  for (auto It = FActions.begin(); It != End; ++It) Due.push_back(std::move(It->second));
  FActions.erase(FActions.begin(), End);
  return Due;
}

std::optional<uint64_t> TqxTimerQueue::NextDue() const {
  if (FActions.empty()) return std::nullopt;
  return FActions.begin()->first;
}

}  // namespace qx
