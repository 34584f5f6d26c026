#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qx {

// The recent changes of one mailbox in memory, so that a session at
// version v can be told what changed since without a listing. Kept beside
// the mailbox's index and begun afresh whenever the index is loaded: what
// happened before is "too old" and answered by a listing.
//
// Only the last change of each UID is kept, under the store's mailbox
// version that made it known: a command that changes every message of a
// large mailbox leaves one entry per message, and a session at any version
// since the log began is still answered. Bounded by memory (Capacity UIDs,
// about cBytesPerUID each): past it the UIDs changed longest ago are
// dropped, and with them the versions they could answer.
//
// One caller at a time (the mailbox's lock): no lock of its own.
class TqxImap4ChangeLog {
public:
  // What one remembered UID takes: its node and bucket in the index.
  static constexpr size_t cBytesPerUID = 64;
  static constexpr size_t cDefaultMemory = size_t(8) * 1024 * 1024;
  static constexpr size_t cDefaultCapacity = cDefaultMemory / cBytesPerUID;

  // ACapacity: how many UIDs are remembered at most (0 reads as 1).
  explicit TqxImap4ChangeLog(size_t ACapacity = cDefaultCapacity) : FCapacity(ACapacity == 0 ? 1 : ACapacity) {}

  // Forgets every change: a session is answered only from AVersion on.
  void Restart(uint64_t AVersion);
  // A message came or changed flags (AExpunged false), or went. Belongs to
  // the version the next Stamp gives. Costs the same however many UIDs are
  // remembered.
  void Note(uint32_t AUID, bool AExpunged);
  // The changes noted since the last stamp were made known as AVersion.
  // Costs what they are.
  void Stamp(uint64_t AVersion);

  struct TqxChanges {
    std::vector<uint32_t> Changed;   // came or changed, and still there
    std::vector<uint32_t> Expunged;  // gone
  };
  // Every UID changed after AVersion, once, by its last change (changes not
  // stamped yet included), newest first; nullopt when AVersion is before
  // what the log still answers for. Costs what it answers.
  std::optional<TqxChanges> Since(uint64_t AVersion) const;

  // The earliest version the log answers for.
  uint64_t Floor() const noexcept { return FFloor; }
  // The UIDs remembered.
  size_t Size() const noexcept { return FByUID.size(); }
  size_t Capacity() const noexcept { return FCapacity; }
  // About what the log takes in memory.
  size_t MemoryBytes() const noexcept { return sizeof(*this) + Size() * cBytesPerUID; }

private:
  // UID 0 names no message: it marks the ends of the order.
  static constexpr uint32_t cNone = 0;
  // One UID's last change, linked by UID in the order of the changes, so
  // that a change moves its UID to the newest end without a search.
  struct TqxEntry {
    uint64_t Version = 0;  // 0: not stamped yet
    uint32_t Older = cNone;
    uint32_t Newer = cNone;
    bool Expunged = false;
  };

  void Unlink(TqxEntry& AEntry);
  void DropOldest();

  size_t FCapacity;
  std::unordered_map<uint32_t, TqxEntry> FByUID;
  // Stamps only grow from the oldest to the newest; the unstamped changes
  // are the newest.
  uint32_t FOldest = cNone;
  uint32_t FNewest = cNone;
  uint64_t FFloor = 0;
  // An unstamped change was dropped: the next stamp becomes the floor.
  bool FLostUnstamped = false;
};

}  // namespace qx
