#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/qxDateTime.h"

namespace qx {

// The change journal beside a mailbox's messages info file: one line per
// change since the info file was last written whole, so that a flag change,
// an APPEND or an EXPUNGE costs one short append however large the mailbox.
//
// A line is "<kind>\t<uid>\t<modseq>\t<date>\t<name>\t<flags>\t<check>\n",
// the name and flags with "%", tab and line breaks escaped, the check an
// FNV-1a hash of everything before it. Replaying a line twice does what
// replaying it once does, so a journal whose changes the info file already
// holds (a crash between writing the info file and removing the journal)
// does no harm.
class TqxImap4MessageJournal {
public:
  // jkBase comes first and names, as ModSeq, the generation of the
  // messages info file the journal goes on from.
  enum class TqxKind : char { jkBase = 'B', jkAppend = 'A', jkFlags = 'F', jkExpunge = 'X' };

  struct TqxEntry {
    TqxKind Kind = TqxKind::jkFlags;
    uint32_t UID = 0;
    uint64_t ModSeq = 0;
    // jkAppend: the message's bare file name and its record's date.
    std::string Name;
    TDateTime Date = 0;
    // jkAppend and jkFlags: FlagListToString of flags and keywords.
    std::string Flags;
  };

  struct TqxContents {
    std::vector<TqxEntry> Entries;
    // Where the last sound line ends; below the file's size when a crash
    // cut the last line short (or anything after it is damaged).
    uint64_t SoundSize = 0;
    uint64_t FileSize = 0;
    bool Damaged() const noexcept { return SoundSize != FileSize; }
  };

  static std::string FormatEntry(const TqxEntry& AEntry);
  // The sound lines of AText up to the first that is not.
  static TqxContents ParseText(const std::string& AText);
  // The journal AFileName; an empty one when there is no such file. Raises
  // what reading raises.
  static TqxContents Read(const std::string& AFileName);

  // The writer of the journal AFileName. It keeps its descriptor open
  // between appends (one per open index, so a change costs no open and
  // close), as long as fewer than cKeptDescriptors writers of the process
  // keep one; the others open the file for each append. The owner's lock
  // serialises the calls.
  explicit TqxImap4MessageJournal(std::string AFileName);
  // Closes the descriptor; waits for nothing (Sync does).
  ~TqxImap4MessageJournal();
  TqxImap4MessageJournal(const TqxImap4MessageJournal&) = delete;
  TqxImap4MessageJournal& operator=(const TqxImap4MessageJournal&) = delete;

  static constexpr int cKeptDescriptors = 256;
  // Journal descriptors the process keeps open now, for tests.
  static int KeptDescriptors() noexcept;

  const std::string& FileName() const noexcept { return FFileName; }
  // Appends the entries in one write and, with ASync, waits until they are
  // on disk. A file cut short by a crash is first cut back to ASoundSize,
  // so a new line never follows a broken one. Raises
  // EqxFileStreamError with the errno as ErrorCode. Returns the bytes
  // written.
  uint64_t Append(const std::vector<TqxEntry>& AEntries, bool ASync, uint64_t ASoundSize);
  // Waits until what was appended is on disk; nothing when there is no file.
  void Sync();
  // Lets the descriptor go, before the file is removed or replaced: the
  // next append opens whatever file has the name then.
  void Close() noexcept;
  bool IsOpen() const noexcept { return FFd >= 0; }

private:
  int OpenForAppend(uint64_t ASoundSize);

  std::string FFileName;
  int FFd = -1;
  // Where the file ends after this writer's last append; unknown (the
  // file is looked at) right after opening.
  uint64_t FKnownSize = 0;
  bool FSizeKnown = false;
};

}  // namespace qx
