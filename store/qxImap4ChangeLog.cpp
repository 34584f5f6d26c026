#include "store/qxImap4ChangeLog.h"

#include <algorithm>

namespace qx {

void TqxImap4ChangeLog::Restart(uint64_t AVersion) {
  FByUID.clear();
  FOldest = FNewest = cNone;
  FFloor = AVersion;
  FLostUnstamped = false;
}

void TqxImap4ChangeLog::Unlink(TqxEntry& AEntry) {
  (AEntry.Older == cNone ? FOldest : FByUID.at(AEntry.Older).Newer) = AEntry.Newer;
  (AEntry.Newer == cNone ? FNewest : FByUID.at(AEntry.Newer).Older) = AEntry.Older;
  AEntry.Older = AEntry.Newer = cNone;
}

void TqxImap4ChangeLog::DropOldest() {
  const auto Oldest = FByUID.find(FOldest);
  // A session at the dropped change's version knew it; one before did not.
  if (Oldest->second.Version == 0)
    FLostUnstamped = true;
  else
    FFloor = std::max(FFloor, Oldest->second.Version);
  Unlink(Oldest->second);
  FByUID.erase(Oldest);
}

void TqxImap4ChangeLog::Note(uint32_t AUID, bool AExpunged) {
  if (AUID == cNone) {
    // Not a message a session can know; vouch for nothing before it.
    FLostUnstamped = true;
    return;
  }
  const auto [Found, Added] = FByUID.try_emplace(AUID);
  TqxEntry& Entry = Found->second;
  if (!Added) Unlink(Entry);
  Entry.Version = 0;
  Entry.Expunged = AExpunged;
  Entry.Older = FNewest;
  if (FNewest != cNone) FByUID.at(FNewest).Newer = AUID;
  FNewest = AUID;
  if (FOldest == cNone) FOldest = AUID;
  while (FByUID.size() > FCapacity) DropOldest();
}

void TqxImap4ChangeLog::Stamp(uint64_t AVersion) {
  for (uint32_t UID = FNewest; UID != cNone;) {
    TqxEntry& Entry = FByUID.at(UID);
    if (Entry.Version != 0) break;
    Entry.Version = AVersion;
    UID = Entry.Older;
  }
  if (FLostUnstamped) FFloor = std::max(FFloor, AVersion);
  FLostUnstamped = false;
}

std::optional<TqxImap4ChangeLog::TqxChanges> TqxImap4ChangeLog::Since(uint64_t AVersion) const {
  if (AVersion < FFloor || FLostUnstamped) return std::nullopt;
  TqxChanges Changes;
  for (uint32_t UID = FNewest; UID != cNone;) {
    const TqxEntry& Entry = FByUID.at(UID);
    if (Entry.Version != 0 && Entry.Version <= AVersion) break;
    (Entry.Expunged ? Changes.Expunged : Changes.Changed).push_back(UID);
    UID = Entry.Older;
  }
  return Changes;
}

}  // namespace qx
