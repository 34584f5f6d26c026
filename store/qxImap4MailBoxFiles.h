#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "imap/qxImap4Records.h"
#include "store/qxImap4ChangeLog.h"
#include "store/qxImap4ExpungeRecords.h"
#include "store/qxImap4MessageJournal.h"

namespace qx {

// The two info files, the change journal and the message files of one
// mailbox directory, loaded once and kept by the file store while they stay
// current (see IsCurrent): the in-memory index of the mailbox. One handler
// at a time, under the mailbox's lock.
//
// A record names its message file by the bare file name, so a renamed
// mailbox or a moved root keeps its UIDs and flags; a record of an earlier
// version naming a full path (either separator) is matched by its last
// level. A file takes the record of its exact name, else one whose name
// matches ignoring ASCII case; among several, the one naming the file's
// full path, else the last one written. No record serves two files.
//
// Changes go to the journal (TqxImap4MessageJournal) as one line each; the
// messages info file is written whole only when the journal has grown
// past the mailbox's size, when a load repaired something, and once for a
// file of an earlier version (which has no generation a journal can name).
// \Recent lives here in memory: a record read with it keeps it until a
// session claims it; records written whole carry it for the unclaimed ones.
class TqxImap4MailBoxFiles {
public:
  using TqxLogProc = std::function<void(const std::string& AText)>;

  // A message file of the mailbox: the name as on disk, its record, and
  // the file's size and date as last seen.
  struct TqxMessageFile {
    std::string Name;
    TqxImap4MessageItem* Record = nullptr;
    uint64_t Size = 0;
    TDateTime FileDate = 0;
  };

  // ADir ends with "/". The info files are found in it ignoring case under
  // the configured names. ALogName names the mailbox in log lines
  // ("user/mailbox"); ALog takes them.
  TqxImap4MailBoxFiles(std::string ADir, std::string AInfoFile, std::string AMessagesFile, std::string ALogName,
                       TqxLogProc ALog);
  // Waits for journal lines still on their way to the disk: an index
  // dropped in the middle of a batch must not leave them unsynced.
  ~TqxImap4MailBoxFiles();
  TqxImap4MailBoxFiles(const TqxImap4MailBoxFiles&) = delete;
  TqxImap4MailBoxFiles& operator=(const TqxImap4MailBoxFiles&) = delete;

  // The mailbox info file alone, as a listing needs it. A missing one is
  // made anew: a new UIDVALIDITY, UIDNEXT above every recorded UID, the
  // last message number of the files there. A damaged one (cut short, a
  // wrong tag or version, no valid UIDNEXT) is rebuilt the same way and
  // logged. A UIDVALIDITY that is no 32-bit number (an earlier version's
  // stamp) becomes its stable 32-bit form, logged. Errors of the files
  // themselves (open, read) are raised.
  void LoadInfo(bool ADefaultSubscribed);
  // The records as a load finds them before it looks at the message files:
  // the messages info file with the journal replayed over it, \Recent as
  // written. For tools and tests that read a mailbox's files.
  static void ReadStoredRecords(const std::string& ADir, TqxImap4MessageList& ARecords,
                                const std::string& AMessagesFile = "messages.dat");
  // The mailbox info file as LoadInfo reads it (unsubscribed when made),
  // then the records (the messages info file, then the journal replayed
  // over it when it continues that file, or alone when there is no file)
  // and the message files, brought into agreement:
  // - a damaged messages info file: no UID can be trusted; every file gets
  //   a fresh UID, flags are lost, new UIDVALIDITY; logged;
  // - a journal cut short or continuing another writing of the info file:
  //   its sound lines kept or all of it ignored, and written whole; logged;
  // - records whose file is gone are dropped, the others named as their
  //   files are;
  // - UIDNEXT ends above every UID ever recorded;
  // - duplicate UIDs among the files, or UIDs at or above UIDNEXT (clients
  //   may have seen them reused): new UIDVALIDITY, later duplicates in
  //   file order get new UIDs; logged;
  // - a file without a usable record (none, or one without a UID) gets the
  //   next UID and \Recent, keeping the record's flags.
  void Load();
  // Nothing changed on disk since the load or this object's last write:
  // the directory, the info files and the journal have the same stamps
  // (inode, size, modification time).
  bool IsCurrent() const;

  const std::string& Dir() const noexcept { return FDir; }
  TqxImap4MailBoxItem& Info() noexcept { return FInfo; }
  void InfoChanged() noexcept { FInfoChanged = true; }
  // Only UIDNEXT or the last message number moved (an APPEND): the info
  // file is written in place without waiting, since the journal line that
  // comes with it is the durable record; it is written whole and synced
  // when the journal is folded into the messages info file.
  void CountersChanged() noexcept { FCountersChanged = true; }

  // After Load: the message files in ascending name order (new ones at the
  // end); a removed file leaves an entry whose Record is null.
  const std::vector<TqxMessageFile>& Files() const noexcept { return FFiles; }
  size_t FileCount() const noexcept { return FByName.size(); }
  // The file named AName (bare): exact, else ignoring ASCII case; null
  // when there is no such file.
  TqxMessageFile* FindFile(std::string_view AName);
  TqxImap4MessageItem* FindRecord(std::string_view AName);
  // The live file whose record has AUID; null when none.
  TqxMessageFile* FindFileByUID(uint32_t AUID);
  // Some entry of the directory has the name, ignoring ASCII case.
  bool IsNameTaken(std::string_view AName) const;
  // The record of a file just made, with the next UID and MODSEQ; \Recent
  // in AFlags makes it recent. Replaces whatever the name had.
  TqxImap4MessageItem& AddFile(const std::string& AName, TqxMailMessageFlags AFlags,
                               const TqxKeywordList& AKeywords, uint64_t ASize, TDateTime AFileDate);
  void RemoveFile(std::string_view AName);
  // New flags and keywords for ARecord (\Recent in AFlags ignored): a new
  // MODSEQ and a journal line when they differ.
  void SetFlags(TqxImap4MessageItem& ARecord, TqxMailMessageFlags AFlags, TqxKeywordList AKeywords);

  // Every AddFile, RemoveFile and SetFlags that changed something, for the
  // store to stamp with its mailbox version; empty after a load.
  TqxImap4ChangeLog& Changes() noexcept { return FChanges; }
  const TqxImap4ChangeLog& Changes() const noexcept { return FChanges; }
  // QRESYNC: the UIDs expunged after AModSeq; false when the records do
  // not reach back that far (see TqxImap4ExpungeRecords).
  bool ExpungedSince(uint64_t AModSeq, std::vector<uint32_t>& AUIDs) const { return FExpunges.Since(AModSeq, AUIDs); }

  bool IsRecent(uint32_t AUID) const { return FRecent.contains(AUID); }
  // True for the one caller that takes the message's \Recent.
  bool ClaimRecent(uint32_t AUID) { return FRecent.erase(AUID) > 0; }

  bool Changed() const noexcept {
    return FInfoChanged || FCountersChanged || FRecordsChanged || !FPending.empty();
  }
  // Writes what changed, the mailbox info file first: a crash between the
  // two writes skips a UID but never hands one out twice. With ASync the
  // changes are on disk on return; without, Sync does it later.
  void Save(bool ASync = true);
  void Sync();
  // The messages info file written whole when the journal holds anything.
  void Flush();

private:
  enum class TqxFileState { fsMissing, fsLoaded, fsDamaged };
  struct TqxStamp {
    uint64_t Inode = 0;
    int64_t Size = -1;
    int64_t Time = 0;
    bool operator==(const TqxStamp&) const = default;
  };
  static TqxStamp StampOf(const std::string& APath);

  TqxFileState ReadInfo();
  TqxFileState ReadRecords(TqxImap4MessageList& ARecords);
  void ReplayJournal(TqxImap4MessageList& ARecords, bool ABaseExists);
  void RebuildInfo(TqxFileState AState, bool ADefaultSubscribed, const TqxImap4MessageList& ARecords,
                   const std::vector<std::string>& AFileNames);
  void CheckUIDValidity();
  void RenewUIDValidity(const std::string& ALogLine);
  uint32_t NextUID();
  uint64_t NextModSeq();
  void IndexFile(size_t AIndex);
  void Journal(TqxImap4MessageJournal::TqxKind AKind, const TqxImap4MessageItem& ARecord);
  std::string RecordFlags(const TqxImap4MessageItem& ARecord) const;
  void Compact();
  void SaveInfo();
  // UIDNEXT raised above every UID the journal and the expunge records
  // name (the info file may lag behind them after a power cut).
  void RaiseUIDNext();
  // Which stamps TakeStamps takes again.
  static constexpr unsigned cDirStamp = 1, cInfoStamp = 2, cMessagesStamp = 4, cJournalStamp = 8,
                            cAllStamps = 15;
  void TakeStamps(unsigned AWhich = cAllStamps);
  std::string JournalFile() const { return FDir + FMessagesFile + ".journal"; }
  std::string ExpungesFile() const { return FDir + FMessagesFile + ".expunged"; }
  void Log(const std::string& AText) const;

  std::string FDir;
  std::string FInfoFile;
  std::string FMessagesFile;
  std::string FLogName;
  TqxLogProc FLog;
  TqxImap4MailBoxItem FInfo;
  bool FInfoChanged = false;
  bool FCountersChanged = false;
  // The info file on disk was last written in place, not yet synced.
  bool FInfoUnsynced = false;
  // The highest UID any journal line named, the expunged included.
  uint32_t FJournalHighestUID = 0;
  bool FUIDValidityRenewed = false;
  // Live records in UID order, named as their files are on disk, without
  // \Recent (FRecent holds it).
  TqxImap4MessageList FRecords{true};
  // The messages info file must be written whole.
  bool FRecordsChanged = false;
  std::unordered_set<uint32_t> FRecent;
  TqxImap4ExpungeRecords FExpunges;
  std::vector<TqxMessageFile> FFiles;
  std::unordered_map<std::string, size_t> FByName;
  std::unordered_map<std::string, size_t> FByFoldedName;
  std::unordered_map<uint32_t, size_t> FByUID;  // live files only
  TqxImap4ChangeLog FChanges;
  std::set<std::string> FTakenNames;  // upper-cased
  // The generation of the messages info file on disk (0: none, or one of
  // an earlier version), the journal's sound size and line count.
  uint64_t FGeneration = 0;
  uint64_t FJournalSize = 0;
  size_t FJournalLines = 0;
  bool FUnsynced = false;
  std::vector<TqxImap4MessageJournal::TqxEntry> FPending;
  // After FDir and FMessagesFile, which name its file.
  TqxImap4MessageJournal FJournal;
  // Something of the directory or its info files this object wrote, so
  // that the stamps are taken again.
  unsigned FStampsMoved = 0;
  std::string FInfoPath, FMessagesPath;
  TqxStamp FDirStamp, FInfoStamp, FMessagesStamp, FJournalStamp;
};

}  // namespace qx
