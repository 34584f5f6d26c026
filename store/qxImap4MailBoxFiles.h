#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "imap/qxImap4Records.h"

namespace qx {

// The two info files and the message files of one mailbox directory as
// one handler of the file store sees them, under the store's lock: read,
// brought into agreement, changed by the handler, written back.
//
// A record names its message file by the bare file name, so a renamed
// mailbox or a moved root keeps its UIDs and flags; a record of an earlier
// version naming a full path (either separator) is matched by its last
// level. A file takes the record of its exact name, else one whose name
// matches ignoring ASCII case; among several, the one naming the file's
// full path, else the last one written. No record serves two files.
class TqxImap4MailBoxFiles {
public:
  using TqxLogProc = std::function<void(const std::string& AText)>;

  // A message file of the mailbox: the name as on disk, and its record.
  struct TqxMessageFile {
    std::string Name;
    TqxImap4MessageItem* Record = nullptr;
  };

  // ADir ends with "/". The info files are found in it ignoring case under
  // the configured names. ALogName names the mailbox in log lines
  // ("user/mailbox"); ALog takes them.
  TqxImap4MailBoxFiles(std::string ADir, std::string AInfoFile, std::string AMessagesFile, std::string ALogName,
                       TqxLogProc ALog);

  // The mailbox info file alone, as a listing needs it. A missing one is
  // made anew: a new UIDVALIDITY, UIDNEXT above every recorded UID, the
  // last message number of the files there. A damaged one (cut short, a
  // wrong tag or version, no valid UIDNEXT) is rebuilt the same way and
  // logged. A UIDVALIDITY that is no 32-bit number (an earlier version's
  // stamp) becomes its stable 32-bit form, logged. Errors of the files
  // themselves (open, read) are raised.
  void LoadInfo(bool ADefaultSubscribed);
  // The mailbox info file as LoadInfo reads it (unsubscribed when made),
  // then the records and the message files, brought into agreement:
  // - a damaged messages info file: no UID can be trusted; every file gets
  //   a fresh UID, flags are lost, new UIDVALIDITY; logged;
  // - records whose file is gone are dropped, the others named as their
  //   files are;
  // - UIDNEXT ends above every UID ever recorded;
  // - duplicate UIDs among the files, or UIDs at or above UIDNEXT (clients
  //   may have seen them reused): new UIDVALIDITY, later duplicates in
  //   file order get new UIDs; logged;
  // - a file without a usable record (none, or one without a UID) gets the
  //   next UID and \Recent, keeping the record's flags.
  void Load();

  const std::string& Dir() const noexcept { return FDir; }
  TqxImap4MailBoxItem& Info() noexcept { return FInfo; }
  void InfoChanged() noexcept { FInfoChanged = true; }

  // After Load: the message files in ascending name order.
  const std::vector<TqxMessageFile>& Files() const noexcept { return FFiles; }
  // The record of the message file named AName (bare): exact, else
  // ignoring ASCII case; null when there is no such file.
  TqxImap4MessageItem* FindRecord(std::string_view AName) const;
  // Some entry of the directory has the name, ignoring ASCII case.
  bool IsNameTaken(std::string_view AName) const;
  // The record of a file just made, with the next UID; replaces whatever
  // the name had.
  TqxImap4MessageItem& AddFile(const std::string& AName, TqxMailMessageFlags AFlags,
                               const TqxKeywordList& AKeywords);
  void RemoveFile(std::string_view AName);
  void RecordsChanged() noexcept { FRecordsChanged = true; }

  bool Changed() const noexcept { return FInfoChanged || FRecordsChanged; }
  // Writes what changed, the mailbox info file first: a crash between the
  // two writes skips a UID but never hands one out twice.
  void Save();

private:
  enum class TqxFileState { fsMissing, fsLoaded, fsDamaged };

  TqxFileState ReadInfo();
  TqxFileState ReadRecords(TqxImap4MessageList& ARecords);
  void RebuildInfo(TqxFileState AState, bool ADefaultSubscribed, const TqxImap4MessageList& ARecords,
                   const std::vector<std::string>& AFileNames);
  void CheckUIDValidity();
  void RenewUIDValidity(const std::string& ALogLine);
  uint32_t NextUID();
  void IndexFile(size_t AIndex);
  void Log(const std::string& AText) const;

  std::string FDir;
  std::string FInfoFile;
  std::string FMessagesFile;
  std::string FLogName;
  TqxLogProc FLog;
  TqxImap4MailBoxItem FInfo;
  bool FInfoChanged = false;
  bool FUIDValidityRenewed = false;
  // Live records in UID order, named as their files are on disk.
  TqxImap4MessageList FRecords{true};
  bool FRecordsChanged = false;
  std::vector<TqxMessageFile> FFiles;
  std::unordered_map<std::string, size_t> FByName;
  std::unordered_map<std::string, size_t> FByFoldedName;
  std::set<std::string> FTakenNames;  // upper-cased
};

}  // namespace qx
