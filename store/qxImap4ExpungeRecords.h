#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qx {

// The UIDs of a mailbox's expunged messages, each with the MODSEQ of its
// expunge, so that QRESYNC (RFC 7162 3.2.5) can tell a client which of the
// messages it knew went since it last looked.
//
// Kept in a file beside the change journal: "QXEXPUNGED1 <generation>
// <floor>" on the first line, then "<uid> <modseq>" lines, oldest first.
// It is written together with the messages info file, whose generation it
// names; the expunges after that are in the journal, which the load
// replays into it. A file of another generation (the messages info file
// was written meanwhile by a build that keeps no such file, or a crash
// came between the two writes) or none at all for a mailbox that has
// records is trusted no further than the MODSEQ the messages info file
// had reached: below it, the records may have gaps. Earlier builds ignore
// the file. One owner at a time, under the mailbox's lock.
class TqxImap4ExpungeRecords {
public:
  // More are dropped oldest first, the floor rising with them.
  static constexpr size_t cMaxRecords = 20000;

  // AGeneration and ABaseModSeq are those of the messages info file as
  // loaded; ANew: the mailbox has neither that file nor a journal, so
  // nothing of it can have gone unrecorded. A damaged or unreadable file
  // counts as none.
  void Load(const std::string& AFileName, uint64_t AGeneration, uint64_t ABaseModSeq, bool ANew);
  void Add(uint32_t AUID, uint64_t AModSeq);
  // The whole file, for the messages info file of AGeneration.
  void Save(const std::string& AFileName, uint64_t AGeneration);
  // The UIDs expunged with a MODSEQ above AModSeq; false when some of them
  // may be missing (AModSeq is below the floor).
  bool Since(uint64_t AModSeq, std::vector<uint32_t>& AUIDs) const;
  // Expunges with a MODSEQ at or below it may be missing.
  uint64_t Floor() const noexcept { return FFloor; }
  // The highest UID the records or the file as loaded named, a file of
  // another generation included: each was handed out once and never again.
  uint32_t HighestUID() const noexcept { return FHighestUID; }

  // The file's text and its reading, apart from the disk.
  std::string Format(uint64_t AGeneration) const;
  // False for text that is no such file; the records then stay as they were.
  bool Parse(const std::string& AText, uint64_t& AGeneration);

private:
  std::vector<std::pair<uint32_t, uint64_t>> FRecords;
  uint64_t FFloor = 0;
  uint32_t FHighestUID = 0;
};

}  // namespace qx
