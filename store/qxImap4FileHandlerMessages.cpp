// The message events: listing, flags, expunge, text, APPEND, \Recent.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "common/qxDateTime.h"
#include "common/qxError.h"
#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "store/qxImap4FileHandler.h"
#include "store/qxImap4FileSystem.h"
#include "store/qxImap4MailBoxFiles.h"
#include "store/qxImap4StorageErrors.h"

namespace qx {

namespace {

constexpr int cAppendTries = 1001;
// File times keep far less than a millisecond; closer dates are the same.
constexpr TDateTime cSameDate = 1.0 / (24 * 60 * 60 * 1000);

[[noreturn]] void RaiseMailBoxGone(TqxImap4StorageFailure AFailure) {
  throw EqxImap4StorageError(AFailure, "Mailbox does not exist");
}

// Whether the directory a look-up gave is there. AIsDirectory: the look-up
// has just seen it, and nothing is asked again.
bool MailBoxDirExists(const std::optional<std::string>& ADir, bool AIsDirectory) {
  return ADir && (AIsDirectory || EntryIs(*ADir, TqxEntryKind::ekLinkedDirectory));
}

// The directory of a mailbox a session works in; nullopt for a name that
// names none. Gone meanwhile: AFailure.
std::optional<std::string> RequireMailBox(std::optional<std::string> ADir, TqxImap4StorageFailure AFailure,
                                          bool AIsDirectory = false) {
  if (ADir && !MailBoxDirExists(ADir, AIsDirectory)) RaiseMailBoxGone(AFailure);
  return ADir;
}

// The file of a message the server hands back: it lies directly in the
// mailbox directory, and a message with a UID is still its file's (a file
// name may come again for a later message).
TqxImap4MailBoxFiles::TqxMessageFile* FileOf(TqxImap4MailBoxFiles& AFiles, const TqxImap4MessageItem& AMessage) {
  const std::string& Dir = AFiles.Dir();
  if (AMessage.Name.size() <= Dir.size() || AMessage.Name.compare(0, Dir.size(), Dir) != 0) return nullptr;
  const std::string_view FileName = std::string_view(AMessage.Name).substr(Dir.size());
  if (FileName.find('/') != std::string_view::npos) return nullptr;
  TqxImap4MailBoxFiles::TqxMessageFile* File = AFiles.FindFile(FileName);
  if (File == nullptr || File->Record == nullptr || (AMessage.HasUID() && AMessage.UID != File->Record->UID))
    return nullptr;
  return File;
}

// The keywords as the flags text can keep them: atoms, each once.
TqxKeywordList StorableKeywords(const TqxKeywordList& AKeywords) {
  TqxKeywordList Result;
  for (const std::string& Keyword : AKeywords)
    if (IsKeyword(Keyword)) AddKeyword(Result, Keyword);
  return Result;
}

// A message's date as its file keeps it.
struct timespec FileTimeOf(TDateTime ADate) { return FileTimeToTimespec(LocalDateTimeToFileTime(ADate)); }

std::string MessageText(const TqxStringList& ALines) {
  std::string Text;
  Text.reserve(size_t(GetStringsSize(ALines)));
  for (const std::string& Line : ALines) {
    Text += Line;
    Text += "\r\n";
  }
  return Text;
}

// The file the server's message name denotes: the exact path, else its last
// level matched ignoring case.
std::optional<std::string> FindMessageFile(const std::string& APath) {
  const size_t Slash = APath.rfind('/');
  const std::string Dir = Slash == std::string::npos ? std::string() : APath.substr(0, Slash + 1);
  const auto Found = FindEntry(Dir, std::string_view(APath).substr(Dir.size()), TqxEntryKind::ekFile);
  if (!Found) return std::nullopt;
  return Dir + *Found;
}

}  // namespace

namespace {

// A message as the listing gives it.
std::unique_ptr<TqxImap4MessageItem> ListedItem(const TqxImap4MailBoxFiles& AFiles, const std::string& ADir,
                                                const TqxImap4MailBoxFiles::TqxMessageFile& AFile) {
  auto Item = std::make_unique<TqxImap4MessageItem>();
  Item->Name = ADir + AFile.Name;
  Item->UID = AFile.Record->UID;
  Item->Flags = AFile.Record->Flags;
  if (AFiles.IsRecent(Item->UID)) Item->Flags.Include(TqxMailMessageFlag::mfRecent);
  Item->Keywords = AFile.Record->Keywords;
  Item->Date = AFile.FileDate;
  // The files hold CR LF lines: their size is RFC822.SIZE.
  Item->Size = AFile.Size;
  Item->ModSeq = AFile.Record->ModSeq;
  return Item;
}

}  // namespace

void TqxImap4FileHandler::HandleGetMessages(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                            TqxImap4MessageList& AMessages, const std::string& AMailBox,
                                            bool& Success) {
  std::shared_lock Tree(FTreeLock);
  Success = false;
  const std::string& User = AConnection.UserName();
  bool IsDirectory = false;
  const auto Dir = GetMailBoxPath(User, AMailBox, Sender.MailBoxSeparator(), &IsDirectory);
  if (!MailBoxDirExists(Dir, IsDirectory)) return;
  TqxOpenMailBox MailBox = OpenLoadedMailBox(*Dir, LogName(User, AMailBox));
  TqxImap4MailBoxFiles& Files = MailBox.Files();
  for (const TqxImap4MailBoxFiles::TqxMessageFile& File : Files.Files())
    if (File.Record != nullptr) AMessages.Add(ListedItem(Files, *Dir, File));
  Success = true;
}

void TqxImap4FileHandler::HandleGetMessageChanges(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                  const std::string& AMailBox, uint64_t ASince,
                                                  TqxImap4MessageChanges& AChanges) {
  std::shared_lock Tree(FTreeLock);
  AChanges.Known = false;
  const std::string& User = AConnection.UserName();
  bool IsDirectory = false;
  const auto Dir = GetMailBoxPath(User, AMailBox, Sender.MailBoxSeparator(), &IsDirectory);
  if (!MailBoxDirExists(Dir, IsDirectory)) return;
  TqxOpenMailBox MailBox = OpenLoadedMailBox(*Dir, LogName(User, AMailBox));
  TqxImap4MailBoxFiles& Files = MailBox.Files();
  const auto Since = Files.Changes().Since(ASince);
  if (!Since) return;
  // Every change of the mailbox is stamped under its lock, which we hold:
  // the version now is the one the answer brings the session to.
  AChanges.Version = MailBoxVersion(*Dir);
  for (const uint32_t UID : Since->Changed)
    if (const TqxImap4MailBoxFiles::TqxMessageFile* File = Files.FindFileByUID(UID))
      AChanges.Changed.Add(ListedItem(Files, *Dir, *File));
    else
      AChanges.Expunged.push_back(UID);
  AChanges.Expunged.insert(AChanges.Expunged.end(), Since->Expunged.begin(), Since->Expunged.end());
  AChanges.Known = true;
}

void TqxImap4FileHandler::HandleUpdateMessages(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                               TqxImap4MessageList& AMessages, const std::string& AMailBox,
                                               bool& Success) {
  std::shared_lock Tree(FTreeLock);
  Success = false;
  const std::string& User = AConnection.UserName();
  bool IsDirectory = false;
  const auto Dir = RequireMailBox(GetMailBoxPath(User, AMailBox, Sender.MailBoxSeparator(), &IsDirectory),
                                   TqxImap4StorageFailure::sfNonExistent, IsDirectory);
  if (!Dir) return;
  TqxOpenMailBox MailBox = OpenLoadedMailBox(*Dir, LogName(User, AMailBox));
  TqxImap4MailBoxFiles& Files = MailBox.Files();
  for (int I = 0; I < AMessages.Count(); ++I) {
    TqxImap4MessageItem& Message = AMessages.Items(I);
    TqxImap4MailBoxFiles::TqxMessageFile* File = FileOf(Files, Message);
    if (File == nullptr) continue;
    // \Recent belongs to the session that claimed it, never to a write-back.
    Files.SetFlags(*File->Record, Message.Flags, StorableKeywords(Message.Keywords));
    Message.ModSeq = File->Record->ModSeq;
    if (std::fabs(File->FileDate - Message.Date) > cSameDate) {
      SetFileDate(*Dir + File->Name, Message.Date);
      File->FileDate = Message.Date;
    }
  }
  Commit(Files, !IsInBatch(AConnection));
  Success = true;
}

void TqxImap4FileHandler::HandleDeleteMessage(TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                              TqxImap4MessageItem& AMessage, const std::string& AMailBox,
                                              bool& Success) {
  std::shared_lock Tree(FTreeLock);
  Success = false;
  const std::string& User = AConnection.UserName();
  if (!IsMessagePath(User, AMessage.Name)) return;
  const std::string Dir = AMessage.Name.substr(0, AMessage.Name.rfind('/') + 1);
  RequireMailBox(Dir, TqxImap4StorageFailure::sfNonExistent);
  TqxOpenMailBox MailBox = OpenLoadedMailBox(Dir, LogName(User, AMailBox));
  TqxImap4MailBoxFiles& Files = MailBox.Files();
  const TqxImap4MailBoxFiles::TqxMessageFile* File = FileOf(Files, AMessage);
  if (File == nullptr) return;
  const std::string FileName = File->Name;
  TouchMailBox(Dir);
  // The file first: should the record stay, the next listing drops it; a
  // record gone before its file would bring the message back under a new UID.
  if (::unlink((Dir + FileName).c_str()) != 0) {
    const int Code = errno;
    if (Code == ENOENT) {
      // Gone by hand: the next look at the directory drops the record.
      MailBox.Forget();
      return;
    }
    throw EqxFileStreamError("Cannot delete file \"" + Dir + FileName + "\". " + SysErrorText(Code), Code);
  }
  Files.RemoveFile(FileName);
  Commit(Files, !IsInBatch(AConnection));
  Success = true;
}

namespace {

// Where the text's first empty line ends (CR LF, LF or a lone CR as line
// breaks), npos when it may lie beyond what was read: a break at the very
// end could still be the CR of a CR LF.
size_t HeaderEnd(std::string_view AText) {
  size_t LineStart = 0;
  for (size_t I = 0; I + 1 < AText.size(); ++I) {
    const char C = AText[I];
    if (C != '\r' && C != '\n') continue;
    const size_t Next = C == '\r' && AText[I + 1] == '\n' ? I + 2 : I + 1;
    if (I == LineStart) return Next;
    LineStart = Next;
    I = Next - 1;
  }
  return std::string_view::npos;
}

}  // namespace

void TqxImap4FileHandler::HandleGetMessageHeader(TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                                 TqxStringList& AMessageHeader, const std::string& AMessageName,
                                                 const std::string&, bool& Success) {
  // Message files are written once and never changed: read without a lock.
  Success = false;
  if (!IsMessagePath(AConnection.UserName(), AMessageName)) return;
  const auto FileName = FindMessageFile(AMessageName);
  if (!FileName) return;
  std::FILE* File = std::fopen(FileName->c_str(), "rb");
  if (File == nullptr) return;
  std::string Text;
  char Block[8192];
  size_t End = std::string::npos;
  while (End == std::string::npos) {
    const size_t Read = std::fread(Block, 1, sizeof Block, File);
    if (Read == 0) break;
    Text.append(Block, Read);
    End = HeaderEnd(Text);
  }
  const bool Failed = std::ferror(File) != 0;
  std::fclose(File);
  if (Failed) return;
  if (End != std::string::npos) Text.resize(End);
  AMessageHeader.SetText(Text);
  Success = true;
}

void TqxImap4FileHandler::HandleGetMessageSource(TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                                 TqxStringList& AMessageSource, const std::string& AMessageName,
                                                 const std::string&, bool& Success) {
  // Message files are written once and never changed: read without a lock.
  Success = false;
  if (!IsMessagePath(AConnection.UserName(), AMessageName)) return;
  const auto FileName = FindMessageFile(AMessageName);
  if (!FileName) return;
  try {
    LoadStringsFromFile(*FileName, AMessageSource);
    Success = true;
  } catch (const EqxStreamError&) {
  }
}

void TqxImap4FileHandler::HandleGetMessageFile(TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                               const std::string& AMessageName, const std::string&,
                                               std::unique_ptr<TqxImap4MessageReader>& AReader) {
  // Read without a lock, as the source is; the descriptor keeps the text
  // should the file be expunged while it is sent.
  if (!IsMessagePath(AConnection.UserName(), AMessageName)) return;
  const auto FileName = FindMessageFile(AMessageName);
  if (!FileName) return;
  AReader = TqxImap4MessageFile::OpenWireForm(*FileName);
}

void TqxImap4FileHandler::HandleAppendMessage(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                              TqxMailMessageFlags AFlags, TDateTime ADate,
                                              const TqxStringList& AMessageSource, const std::string& AMailBox,
                                              bool& Success) {
  // Its callers (a host delivering mail, an engine without the newer
  // event) never say \Recent, yet every new message is recent to the next
  // session, as one found without a record is.
  TqxImap4MessageItem Message;
  Message.Flags = AFlags;
  Message.Flags.Include(TqxMailMessageFlag::mfRecent);
  Message.Date = ADate;
  HandleAppendMessageEx(Sender, AConnection, Message, AMessageSource, AMailBox, Success);
}

void TqxImap4FileHandler::HandleAppendMessageEx(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                TqxImap4MessageItem& AMessage, const TqxStringList& AMessageSource,
                                                const std::string& AMailBox, bool& Success) {
  const std::string Text = MessageText(AMessageSource);
  const struct timespec Date = FileTimeOf(AMessage.Date);
  Success = AddMessageFile(Sender, AConnection, AMessage, AMailBox, Text.size(),
                           [&](const std::string& AFileName) { return CreateNewFile(AFileName, Text, &Date); });
}

void TqxImap4FileHandler::HandleCreateMessageFile(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                  const std::string& AMailBox, std::string& AFileName) {
  std::shared_lock Tree(FTreeLock);
  bool IsDirectory = false;
  const auto Dir =
      RequireMailBox(GetMailBoxPath(AConnection.UserName(), AMailBox, Sender.MailBoxSeparator(), &IsDirectory),
                     TqxImap4StorageFailure::sfTryCreate, IsDirectory);
  if (!Dir) return;
  AFileName = CreateIncomingFile(*Dir);
}

void TqxImap4FileHandler::HandleAppendMessageFile(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                  TqxImap4MessageItem& AMessage, const std::string& AFileName,
                                                  const std::string& AMailBox, bool& Success, bool& Handled) {
  // Only a file of ours, in the mailbox's own directory: a rename takes it
  // without a copy.
  const auto Dir = GetMailBoxPath(AConnection.UserName(), AMailBox, Sender.MailBoxSeparator());
  if (!Dir || !IsIncomingFile(*Dir, AFileName)) return;
  struct stat Info {};
  if (::stat(AFileName.c_str(), &Info) != 0 || !S_ISREG(Info.st_mode))
    throw EqxImap4StorageError(TqxImap4StorageFailure::sfUnavailable, "Cannot save new message");
  // The date goes with the file, not after it under its final name.
  const struct timespec Date = FileTimeOf(AMessage.Date);
  const struct timespec Times[2] = {Date, Date};
  // A file system that refuses dates still takes the message, as before.
  ::utimensat(AT_FDCWD, AFileName.c_str(), Times, 0);
  Handled = true;
  Success = AddMessageFile(Sender, AConnection, AMessage, AMailBox, uint64_t(Info.st_size),
                           [&](const std::string& ANewName) { return MoveNewFile(AFileName, ANewName); });
}

bool TqxImap4FileHandler::AddMessageFile(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                         TqxImap4MessageItem& AMessage, const std::string& AMailBox, uint64_t ASize,
                                         const std::function<bool(const std::string&)>& ACreate) {
  std::shared_lock Tree(FTreeLock);
  const std::string& User = AConnection.UserName();
  bool IsDirectory = false;
  const auto Dir = RequireMailBox(GetMailBoxPath(User, AMailBox, Sender.MailBoxSeparator(), &IsDirectory),
                                   TqxImap4StorageFailure::sfTryCreate, IsDirectory);
  if (!Dir) return false;
  TqxOpenMailBox MailBox = OpenLoadedMailBox(*Dir, LogName(User, AMailBox));
  TqxImap4MailBoxFiles& Files = MailBox.Files();

  // The name comes from the mailbox's counter; the mailbox lock keeps this
  // process's other connections out, and the no-replace create catches
  // everyone else.
  std::string FileName;
  int64_t Number = 0;
  for (int Try = 0; Try < cAppendTries && Number == 0; ++Try) {
    const int64_t Candidate = int64_t(Files.Info().LastMessageNumber) + 1 + Try;
    if (Candidate > std::numeric_limits<int32_t>::max()) break;
    char Name[32];
    std::snprintf(Name, sizeof(Name), "MAIL%.8lld.MSG", static_cast<long long>(Candidate));
    if (Files.IsNameTaken(Name)) continue;
    try {
      if (ACreate(*Dir + Name)) {
        FileName = Name;
        Number = Candidate;
      }
    } catch (const EqxStreamError& E) {
      // A refused create: the next number may still do; a full or failing
      // disk will not.
      if (IsUnavailableError(E.ErrorCode())) throw;
    }
  }
  if (Number == 0) throw EqxImap4StorageError(TqxImap4StorageFailure::sfUnavailable, "Cannot save new message");

  Files.Info().LastMessageNumber = int32_t(Number);
  Files.CountersChanged();
  const uint32_t UID =
      Files.AddFile(FileName, AMessage.Flags, StorableKeywords(AMessage.Keywords), ASize, AMessage.Date).UID;
  Commit(Files);
  AMessage.UID = UID;
  AMessage.Name = *Dir + FileName;
  return true;
}

void TqxImap4FileHandler::HandleClaimRecent(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                            TqxImap4MessageList& AMessages, const std::string& AMailBox,
                                            bool& Success) {
  std::shared_lock Tree(FTreeLock);
  Success = false;
  const std::string& User = AConnection.UserName();
  bool IsDirectory = false;
  const auto Dir = RequireMailBox(GetMailBoxPath(User, AMailBox, Sender.MailBoxSeparator(), &IsDirectory),
                                   TqxImap4StorageFailure::sfNonExistent, IsDirectory);
  if (!Dir) return;
  // \Recent lives in memory (RFC 3501 lets it): claiming writes nothing.
  TqxOpenMailBox MailBox = OpenLoadedMailBox(*Dir, LogName(User, AMailBox));
  TqxImap4MailBoxFiles& Files = MailBox.Files();
  for (int I = 0; I < AMessages.Count(); ++I) {
    TqxImap4MessageItem& Message = AMessages.Items(I);
    const TqxImap4MailBoxFiles::TqxMessageFile* File = FileOf(Files, Message);
    if (File != nullptr && Files.ClaimRecent(File->Record->UID))
      Message.Flags.Include(TqxMailMessageFlag::mfRecent);
    else
      Message.Flags.Exclude(TqxMailMessageFlag::mfRecent);
  }
  Success = true;
}

void TqxImap4FileHandler::HandleGetExpungedSince(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                 const std::string& AMailBox, uint64_t AModSeq,
                                                 std::vector<uint32_t>& AUIDs, bool& Known) {
  std::shared_lock Tree(FTreeLock);
  const std::string& User = AConnection.UserName();
  bool IsDirectory = false;
  const auto Dir = RequireMailBox(GetMailBoxPath(User, AMailBox, Sender.MailBoxSeparator(), &IsDirectory),
                                   TqxImap4StorageFailure::sfNonExistent, IsDirectory);
  if (!Dir) return;
  TqxOpenMailBox MailBox = OpenLoadedMailBox(*Dir, LogName(User, AMailBox));
  Known = MailBox.Files().ExpungedSince(AModSeq, AUIDs);
}

void TqxImap4FileHandler::HandleBeginUpdateMessages(TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                                                    const std::string&) {
  std::lock_guard Guard(FLock);
  ++FBatches[&AConnection];
}

void TqxImap4FileHandler::HandleEndUpdateMessages(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                  const std::string& AMailBox, bool& Success) {
  {
    std::lock_guard Guard(FLock);
    const auto Found = FBatches.find(&AConnection);
    if (Found == FBatches.end()) return;
    if (--Found->second > 0) return;
    FBatches.erase(Found);
  }
  std::shared_lock Tree(FTreeLock);
  Success = false;
  const auto Dir = GetMailBoxPath(AConnection.UserName(), AMailBox, Sender.MailBoxSeparator());
  if (Dir) SyncMailBox(*Dir);
  Success = true;
}

}  // namespace qx
