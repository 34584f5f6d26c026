#include "store/qxImap4ChangeLog.h"

#include <algorithm>
#include <unordered_set>

namespace qx {

void TqxImap4ChangeLog::Restart(uint64_t AVersion) {
  FEntries.clear();
  FFloor = AVersion;
  FLostUnstamped = false;
}

void TqxImap4ChangeLog::Note(uint32_t AUID, bool AExpunged) {
  FEntries.push_back({0, AUID, AExpunged});
  while (FEntries.size() > FCapacity) {
    const TqxEntry Dropped = FEntries.front();
    FEntries.pop_front();
    // A session at the dropped change's version knew it; one before did not.
    if (Dropped.Version == 0)
      FLostUnstamped = true;
    else
      FFloor = std::max(FFloor, Dropped.Version);
  }
}

void TqxImap4ChangeLog::Stamp(uint64_t AVersion) {
  for (auto It = FEntries.rbegin(); It != FEntries.rend() && It->Version == 0; ++It) It->Version = AVersion;
  if (FLostUnstamped) FFloor = std::max(FFloor, AVersion);
  FLostUnstamped = false;
}

std::optional<TqxImap4ChangeLog::TqxChanges> TqxImap4ChangeLog::Since(uint64_t AVersion) const {
  if (AVersion < FFloor || FLostUnstamped) return std::nullopt;
  TqxChanges Changes;
  std::unordered_set<uint32_t> Seen;
  // Newest first, so the first entry of a UID is its last change; stamps
  // only grow along the log.
  for (auto It = FEntries.rbegin(); It != FEntries.rend(); ++It) {
    if (It->Version != 0 && It->Version <= AVersion) break;
    if (!Seen.insert(It->UID).second) continue;
    (It->Expunged ? Changes.Expunged : Changes.Changed).push_back(It->UID);
  }
  return Changes;
}

}  // namespace qx
