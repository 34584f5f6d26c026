/*
 * Serves the mailbox and message events of an IMAP server from a directory tree, with FLock held
 * for the whole of each event. A mailbox name is resolved to a directory, the messages are the
 * *.MSG files in it, and two info files hold the mailbox counters and the per-message UIDs and
 * flags. Reading starts from the files on disk and joins the records to them by name, so the
 * directory decides which messages exist. Appending goes the other way: message file first, then
 * the counter, then the record. Handlers that report Success clear it up front, so an early return
 * means failure.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <set>
#include <unordered_map>

#include "common/qxError.h"
#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "store/qxImap4FileHandler.h"
#include "store/qxImap4FileSystem.h"

namespace qx {

namespace {

// Upper bound on the numbers one append tries. With a last number of 41 the candidates run from 42
// to 1042.
constexpr int cAppendTries = 1001;
constexpr char cMessageMask[] = "*.MSG";

// ADir + the info file's name as it is spelt on disk, or as configured
// when the file is not there yet.
std::string InfoFileIn(const std::string& ADir, const std::string& AName, bool& AExists) {
  const auto Found = FindEntry(ADir, AName, TqxEntryKind::ekFile);
  // AExists tells the caller whether there is anything to load. The returned path is usable either
  // way, since a first save needs a name too.
  AExists = Found.has_value();
  return ADir + Found.value_or(AName);
}

// The records of the messages info file, in file order.
std::unique_ptr<TqxImap4MessageList> LoadRecords(const std::string& AFileName, bool AExists) {
  auto Records = std::make_unique<TqxImap4MessageList>(true);
  // A mailbox with no info file yet gives an empty list rather than an error.
  if (AExists) TqxImap4MessageStore(*Records).LoadFromFile(AFileName);
  return Records;
}

// The first record of each name, as FindByName would find it, without a
// walk over the whole list per message.
std::unordered_map<std::string, TqxImap4MessageItem*> IndexByName(const TqxImap4MessageList& ARecords) {
  // The values point into ARecords, so the list must outlive the index and its items must not be
  // removed while the index is in use.
  std::unordered_map<std::string, TqxImap4MessageItem*> Index;
  // emplace leaves an existing key alone, which is what makes the first of two records with the
  // same name win.
  for (int I = 0; I < ARecords.Count(); ++I) Index.emplace(ARecords.Items(I).Name, &ARecords.Items(I));
  return Index;
}

// The file the server's message name denotes: the exact path, else its last
// level matched ignoring case.
std::optional<std::string> FindMessageFile(const std::string& APath) {
  // For "/m/u/mail00000007.msg" the directory part is "/m/u/", slash included, and only
  // "mail00000007.msg" is looked up in it. A path without a slash gives an empty directory part
  // and is looked up whole.
  const size_t Slash = APath.rfind('/');
  const std::string Dir = Slash == std::string::npos ? std::string() : APath.substr(0, Slash + 1);
  const auto Found = FindEntry(Dir, std::string_view(APath).substr(Dir.size()), TqxEntryKind::ekFile);
  if (!Found) return std::nullopt;
  return Dir + *Found;
}

// "/m/u/a/" becomes "/m/u/a". A lone "/" is kept, because cutting it would leave an empty path.
std::string WithoutTrailingSlash(const std::string& APath) {
  return APath.size() > 1 && APath.back() == '/' ? APath.substr(0, APath.size() - 1) : APath;
}

// Every line gets its own CRLF, the last one included, so an empty list gives an empty text. The
// reserved size only saves reallocations; the result does not depend on it.
std::string MessageText(const TqxStringList& ALines) {
  std::string Text;
  Text.reserve(size_t(GetStringsSize(ALines)));
  for (const std::string& Line : ALines) {
    Text += Line;
    Text += "\r\n";
  }
  return Text;
}

}  // namespace

// With a name given, the list gains one item or none. With an empty name it gains INBOX, which is
// the user directory itself, then the folders below it, then the shared folders. Those start from
// an empty prefix, so they appear at the same level as the user's own.
void TqxImap4FileHandler::HandleGetMailBoxes(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                             const std::string& ASelectedMailBox, TqxImap4MailBoxList& AMailBoxes) {
  std::lock_guard Guard(FLock);
  const char Separator = Sender.MailBoxSeparator();
  const std::string& User = AConnection.UserName();
  if (!ASelectedMailBox.empty()) {
    const auto Dir = GetMailBoxPath(User, ASelectedMailBox, Separator);
    // Checked before Add, so that a mailbox that is not there leaves the caller's list untouched.
    if (!Dir || !EntryIs(*Dir, TqxEntryKind::ekLinkedDirectory)) return;
    TqxImap4MailBoxItem& Item = AMailBoxes.Add();
    Item.Name = ASelectedMailBox;
    LoadMailBoxInfo(Item, *Dir, false);
    return;
  }
  const auto UserDir = GetUserDir(User);
  if (!UserDir) return;
  // A missing user directory drops only the user's own mailboxes; the shared folders are still
  // listed below.
  if (EntryIs(*UserDir, TqxEntryKind::ekLinkedDirectory)) {
    TqxImap4MailBoxItem& Inbox = AMailBoxes.Add();
    Inbox.Name = "INBOX";
    LoadMailBoxInfo(Inbox, *UserDir, true);
    CollectMailBoxes(AMailBoxes, *UserDir, {}, Separator);
  }
  if (HasSharedFolders()) CollectMailBoxes(AMailBoxes, AddTrailingBackslash(SharedFolders()), {}, Separator);
}

// Writes the session's item over an info file that is already there. It does not create one, so a
// mailbox without the file stays without it and the update is dropped.
void TqxImap4FileHandler::HandleUpdateMailBox(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                              TqxImap4MailBoxItem& AMailBox, bool&) {
  std::lock_guard Guard(FLock);
  const auto Dir = GetMailBoxPath(AConnection.UserName(), AMailBox.Name, Sender.MailBoxSeparator());
  if (!Dir) return;
  bool Exists = false;
  const std::string FileName = InfoFileIn(*Dir, MailBoxInfoFile(), Exists);
  if (Exists) SaveMailBoxInfo(FileName, AMailBox);
}

void TqxImap4FileHandler::HandleCreateMailBox(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                              const std::string& AMailBox, bool& Success) {
  std::lock_guard Guard(FLock);
  Success = false;
  const char Separator = Sender.MailBoxSeparator();
  const auto Levels = SplitMailBoxName(AMailBox, Separator);
  // INBOX, and the empty name that maps to the same directory.
  if (!Levels || Levels->empty()) return;
  const auto Dir = GetMailBoxPath(AConnection.UserName(), AMailBox, Separator);
  // Anything at the path blocks the create, not just a directory, and nothing is created inside
  // the shared folders.
  if (!Dir || EntryExists(*Dir) || IsSharedPath(*Dir)) return;
  // The host makes the user directories; a login that has none gets none
  // from CREATE either.
  const auto UserDir = GetUserDir(AConnection.UserName());
  if (!UserDir || !EntryIs(*UserDir, TqxEntryKind::ekLinkedDirectory)) return;
  Success = CreateDirectoryPath(*Dir);
}

void TqxImap4FileHandler::HandleDeleteMailBox(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                              const std::string& AMailBox, bool& Success) {
  std::lock_guard Guard(FLock);
  Success = false;
  const char Separator = Sender.MailBoxSeparator();
  const auto Levels = SplitMailBoxName(AMailBox, Separator);
  if (!Levels || Levels->empty()) return;
  const auto Dir = GetMailBoxPath(AConnection.UserName(), AMailBox, Separator);
  // A mailbox with folders below it is refused, so the loop that follows has only the mailbox's
  // own entries to remove.
  if (!Dir || !EntryIs(*Dir, TqxEntryKind::ekDirectory) || IsSharedPath(*Dir) || HasSubfolders(*Dir)) return;
  // The info files go along with the messages. The unlink results are not looked at: an entry that
  // could not be removed makes the rmdir fail, and that result is the one reported.
  for (const TqxDirEntry& Entry : ReadDirectory(*Dir)) ::unlink((*Dir + Entry.Name).c_str());
  Success = ::rmdir(WithoutTrailingSlash(*Dir).c_str()) == 0;
}

void TqxImap4FileHandler::HandleRenameMailBox(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                              const std::string& ACurrentName, const std::string& ANewName,
                                              bool& Success) {
  std::lock_guard Guard(FLock);
  Success = false;
  const char Separator = Sender.MailBoxSeparator();
  const auto CurrentLevels = SplitMailBoxName(ACurrentName, Separator);
  const auto NewLevels = SplitMailBoxName(ANewName, Separator);
  // Neither name may be INBOX: it has no levels and stands for the user directory, which must not
  // be moved or replaced.
  if (!CurrentLevels || CurrentLevels->empty() || !NewLevels || NewLevels->empty()) return;
  const std::string& User = AConnection.UserName();
  const auto Current = GetMailBoxPath(User, ACurrentName, Separator);
  const auto New = GetMailBoxPath(User, ANewName, Separator);
  if (!Current || !New) return;
  if (!EntryIs(*Current, TqxEntryKind::ekDirectory) || IsSharedPath(*Current)) return;
  // Refuses a taken target early. The plain rename at the end has no protection of its own and
  // relies on this check.
  if (EntryExists(*New) || IsSharedPath(*New)) return;
  const std::string From = WithoutTrailingSlash(*Current);
  const std::string To = WithoutTrailingSlash(*New);
  // A plain rename would replace an empty directory made in the meantime.
  if (::renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) {
    Success = true;
    return;
  }
  // These errors can mean that the kernel or file system lacks the no-replace flag. Others, such
  // as EEXIST for a taken target or ENOENT for a missing upper level, leave Success false. Moving
  // a mailbox below itself also gives EINVAL, and the plain rename then fails the same way.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) Success = ::rename(From.c_str(), To.c_str()) == 0;
}

void TqxImap4FileHandler::HandleGetMessages(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                            TqxImap4MessageList& AMessages, const std::string& AMailBox,
                                            bool& Success) {
  std::lock_guard Guard(FLock);
  Success = false;
  const auto Dir = GetMailBoxPath(AConnection.UserName(), AMailBox, Sender.MailBoxSeparator());
  if (!Dir || !EntryIs(*Dir, TqxEntryKind::ekLinkedDirectory)) return;
  bool Exists = false;
  const std::string InfoFile = InfoFileIn(*Dir, MessagesInfoFile(), Exists);
  const auto Records = LoadRecords(InfoFile, Exists);
  const auto Index = IndexByName(*Records);
  // The files drive the loop. A record whose file is gone is therefore not reported, and a file
  // without a record is reported with the UID and flags a new item starts with.
  for (const std::string& FileName : ListFiles(*Dir, cMessageMask)) {
    auto Item = std::make_unique<TqxImap4MessageItem>(FileName);
    if (const auto Found = Index.find(FileName); Found != Index.end()) {
      Item->UID = Found->second->UID;
      Item->Flags = Found->second->Flags;
    }
    // The date comes from the file, not from the record; HandleUpdateMessages and
    // UpdateMessageInfo store it there with SetFileDate.
    Item->Date = GetFileDate(FileName);
    AMessages.Add(std::move(Item));
  }
  Success = true;
}

// Merges the session's messages into the stored records and writes the info file once at the end.
// Records of messages that are not in AMessages are kept as they are.
void TqxImap4FileHandler::HandleUpdateMessages(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                               TqxImap4MessageList& AMessages, const std::string& AMailBox,
                                               bool& Success) {
  std::lock_guard Guard(FLock);
  Success = false;
  const std::string& User = AConnection.UserName();
  const auto Dir = GetMailBoxPath(User, AMailBox, Sender.MailBoxSeparator());
  if (!Dir) return;
  bool Exists = false;
  const std::string InfoFile = InfoFileIn(*Dir, MessagesInfoFile(), Exists);
  const auto Records = LoadRecords(InfoFile, Exists);
  auto Index = IndexByName(*Records);
  for (int I = 0; I < AMessages.Count(); ++I) {
    const TqxImap4MessageItem& Message = AMessages.Items(I);
    // A message outside the user's reach, or whose file has gone, is skipped without failing the
    // rest; Success still becomes true.
    if (!IsMessagePath(User, Message.Name) || !EntryIs(Message.Name, TqxEntryKind::ekFile)) continue;
    // operator[] adds a null entry for an unknown name, and Record refers to that map slot.
    // Assigning it below also fills the index, so a second message with the same name finds the
    // new record instead of adding another.
    TqxImap4MessageItem*& Record = Index[Message.Name];
    if (Record == nullptr) {
      // Appended without a UID, so it stays last, in the order records are
      // first written.
      Record = &Records->Add(std::make_unique<TqxImap4MessageItem>(Message.Name));
      Record->UID = Message.UID;
    } else if (int32_t(Record->UID) < 0) {
      // A UID is filled in only while the stored one reads as negative in 32 bits. A stored -1
      // takes the message's UID, but a stored 57 stays 57 whatever the session sends.
      Record->UID = Message.UID;
    }
    Record->Flags = Message.Flags;
    SetFileDate(Message.Name, Message.Date);
  }
  TqxImap4MessageStore(*Records).SaveToFile(InfoFile);
  Success = true;
}

// Removes only the file. Its record stays in the messages info file, where HandleGetMessages
// passes over it because it starts from the files.
void TqxImap4FileHandler::HandleDeleteMessage(TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                              TqxImap4MessageItem& AMessage, const std::string&, bool& Success) {
  std::lock_guard Guard(FLock);
  Success = false;
  if (!IsMessagePath(AConnection.UserName(), AMessage.Name)) return;
  const auto FileName = FindMessageFile(AMessage.Name);
  if (FileName) Success = ::unlink(FileName->c_str()) == 0;
}

void TqxImap4FileHandler::HandleGetMessageSource(TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                                 TqxStringList& AMessageSource, const std::string& AMessageName,
                                                 const std::string&, bool& Success) {
  std::lock_guard Guard(FLock);
  Success = false;
  if (!IsMessagePath(AConnection.UserName(), AMessageName)) return;
  const auto FileName = FindMessageFile(AMessageName);
  if (!FileName) return;
  try {
    LoadStringsFromFile(*FileName, AMessageSource);
    // Reached only when the load did not throw, so a stream error ends as Success false and not as
    // an exception to the server.
    Success = true;
  } catch (const EqxStreamError&) {
  }
}

// Picks the next free message number, creates the file under it and then brings both info files up
// to date. Running out of numbers raises an exception instead of leaving Success false.
void TqxImap4FileHandler::HandleAppendMessage(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                              TqxMailMessageFlags AFlags, TDateTime ADate,
                                              const TqxStringList& AMessageSource, const std::string& AMailBox,
                                              bool& Success) {
  std::lock_guard Guard(FLock);
  Success = false;
  const auto Dir = GetMailBoxPath(AConnection.UserName(), AMailBox, Sender.MailBoxSeparator());
  if (!Dir) return;
  TqxImap4MailBoxItem Item;
  Item.Name = AMailBox;
  LoadMailBoxInfo(Item, *Dir, false);

  // One listing for all tries: the lock keeps this process's other
  // connections out, and the no-replace create catches everyone else.
  std::set<std::string> Taken;
  // Names are compared in upper case, so "mail00000042.msg" on disk also blocks number 42.
  for (const TqxDirEntry& Entry : ReadDirectory(*Dir)) Taken.insert(UpperCase(Entry.Name));
  const std::string Text = MessageText(AMessageSource);
  std::string FileName;
  // Zero means that no file has been created yet; it keeps the loop going and is tested again
  // after it.
  int64_t Number = 0;
  for (int Try = 0; Try < cAppendTries && Number == 0; ++Try) {
    // Computed in 64 bits so that adding to a counter near the 32-bit limit cannot overflow before
    // the range check.
    const int64_t Candidate = int64_t(Item.LastMessageNumber) + 1 + Try;
    if (Candidate > std::numeric_limits<int32_t>::max()) break;
    char Name[32];
    // Numbers are padded to at least eight digits: 42 gives MAIL00000042.MSG. The largest allowed
    // one, 2147483647, has ten digits and still fits the buffer.
    std::snprintf(Name, sizeof(Name), "MAIL%.8lld.MSG", static_cast<long long>(Candidate));
    if (Taken.contains(UpperCase(Name))) continue;
    try {
      if (CreateNewFile(*Dir + Name, Text)) {
        FileName = *Dir + Name;
        Number = Candidate;
      }
    } catch (const EqxStreamError&) {
      // A full disk or a refused create: the next number may still do.
    }
  }
  if (Number == 0) throw EqxError("Cannot save new message");

  // The counter takes the number really used, not the old one plus one: if 42 and 43 were taken,
  // it goes from 41 to 44. Should a save below fail, the file still exists, and the listing of the
  // next append finds its number taken.
  Item.LastMessageNumber = int32_t(Number);
  bool Exists = false;
  // Exists is not needed here. The mailbox info is written whether or not the file was there, and
  // UpdateMessageInfo checks for itself.
  SaveMailBoxInfo(InfoFileIn(*Dir, MailBoxInfoFile(), Exists), Item);
  UpdateMessageInfo(InfoFileIn(*Dir, MessagesInfoFile(), Exists), FileName, ADate, AFlags);
  Success = true;
}

void TqxImap4FileHandler::UpdateMessageInfo(const std::string& AInfoFile, const std::string& AFileName,
                                            TDateTime ADate, TqxMailMessageFlags AFlags) {
  // HandleAppendMessage calls this with FLock already held by the same thread, so FLock has to be
  // a recursive mutex.
  std::lock_guard Guard(FLock);
  const auto Records = LoadRecords(AInfoFile, EntryIs(AInfoFile, TqxEntryKind::ekFile));
  TqxImap4MessageItem* Record = Records->FindByName(AFileName);
  // A new record goes to the end of the list. No UID is set here; HandleUpdateMessages supplies
  // one when the stored value reads as negative.
  if (Record == nullptr) Record = &Records->Add(std::make_unique<TqxImap4MessageItem>(AFileName));
  Record->Flags = AFlags;
  SetFileDate(AFileName, ADate);
  TqxImap4MessageStore(*Records).SaveToFile(AInfoFile);
}

}  // namespace qx
