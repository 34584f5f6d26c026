#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace qx {

// The recent changes of one mailbox in memory, each under the store's
// mailbox version that made it known, so that a session at version v can be
// told what changed since without a listing. Kept beside the mailbox's
// index and begun afresh whenever the index is loaded: what happened before
// is "too old" and answered by a listing. Bounded: the oldest changes are
// dropped, and with them the versions they could answer.
//
// One caller at a time (the mailbox's lock): no lock of its own.
class TqxImap4ChangeLog {
public:
  static constexpr size_t cDefaultCapacity = 4096;

  explicit TqxImap4ChangeLog(size_t ACapacity = cDefaultCapacity) : FCapacity(ACapacity == 0 ? 1 : ACapacity) {}

  // Forgets every change: a session is answered only from AVersion on.
  void Restart(uint64_t AVersion);
  // A message came or changed flags (AExpunged false), or went. Belongs to
  // the version the next Stamp gives.
  void Note(uint32_t AUID, bool AExpunged);
  // The changes noted since the last stamp were made known as AVersion.
  void Stamp(uint64_t AVersion);

  struct TqxChanges {
    std::vector<uint32_t> Changed;   // came or changed, and still there
    std::vector<uint32_t> Expunged;  // gone
  };
  // Every UID changed after AVersion, once, by its last change (changes not
  // stamped yet included); nullopt when AVersion is before what the log
  // still answers for.
  std::optional<TqxChanges> Since(uint64_t AVersion) const;

  // The earliest version the log answers for.
  uint64_t Floor() const noexcept { return FFloor; }
  size_t Size() const noexcept { return FEntries.size(); }

private:
  struct TqxEntry {
    uint64_t Version;  // 0: not stamped yet
    uint32_t UID;
    bool Expunged;
  };

  size_t FCapacity;
  std::deque<TqxEntry> FEntries;
  uint64_t FFloor = 0;
  // An unstamped change was dropped: the next stamp becomes the floor.
  bool FLostUnstamped = false;
};

}  // namespace qx
