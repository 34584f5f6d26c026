#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/qxDateTime.h"
#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "imap/qxImap4Records.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"
#include "store/qxImap4IndexCache.h"
#include "store/qxImap4PathCache.h"

// A mail store kept in a directory tree, answering the storage events of an
// IMAP server: one directory per mailbox, a mailbox info file and a messages
// info file in each, one text file per message.
namespace qx {

// The tags of the info files' value encoding. The files are read by other
// builds of this store, so the numbers are fixed.
enum class TqxValueTag : uint8_t {
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaFalse = 8,
  vaTrue = 9,
  vaLString = 12,
  vaWString = 18,
  vaUTF8String = 20,
};

// The 80-bit extended number of tag 5: a 64-bit significand with explicit
// leading bit, then the 15-bit exponent (bias 16383) with the sign in the
// top bit, little-endian. Converted by hand, whatever long double is here.
using TqxExtended80 = std::array<uint8_t, 10>;
// Exact: every double has an extended form.
TqxExtended80 DoubleToExtended(double AValue) noexcept;
// Rounded to the nearest double; out-of-range values become infinities or
// zeros, never an error.
double ExtendedToDouble(const TqxExtended80& AValue) noexcept;

// Writes tagged values to a stream it does not own.
class TqxInfoWriter {
public:
  explicit TqxInfoWriter(TqxStream& AStream) : FStream(AStream) {}

  // The smallest of tags 2, 3, 4 that holds the value.
  void WriteInteger(int32_t AValue);
  void WriteBoolean(bool AValue);
  // Always tag 5.
  void WriteFloat(double AValue);
  // Pure ASCII: tag 6 up to 255 bytes, else tag 12. Anything else: tag 20
  // with the bytes as they are, native text being UTF-8.
  void WriteString(std::string_view AValue);

private:
  void WriteTag(TqxValueTag ATag);

  TqxStream& FStream;
};

// Reads tagged values from a stream it does not own. Every failure is an
// EqxStreamError: "Invalid property value" for a tag the value cannot have,
// "Stream read error" for a value cut short. A length field is checked
// against what the stream still holds before anything is allocated.
class TqxInfoReader {
public:
  explicit TqxInfoReader(TqxStream& AStream) : FStream(AStream) {}

  // Tags 2, 3 and 4, sign-extended.
  int32_t ReadInteger();
  // True for tag 9, false for any other tag.
  bool ReadBoolean();
  // Tag 5, or an integer tag read as an integer.
  double ReadFloat();
  // Tags 6, 12, 18 (UTF-16LE) and 20 (UTF-8), in native text.
  std::string ReadString();

private:
  TqxValueTag ReadTag();
  int32_t ReadIntegerValue(TqxValueTag ATag);
  // ACount bytes after checking that the stream holds them.
  std::string ReadBytes(uint64_t ACount);

  TqxStream& FStream;
};

// A record kept in an info file: a version number, then the record's
// fields as tagged values.
class TqxImap4InfoStore {
public:
  virtual ~TqxImap4InfoStore() = default;

  virtual int GetVersion() const = 0;
  virtual void LoadFromStream(TqxStream& AStream) = 0;
  virtual void SaveToStream(TqxStream& AStream) = 0;

  // Raises 'Cannot open file "<name>". <reason>' when the file cannot be
  // opened, and whatever LoadFromStream raises.
  void LoadFromFile(const std::string& AFileName);
  // Written to a temporary file beside AFileName, flushed, then renamed
  // over it, so the file is either the old one or the whole new one.
  // Raises 'Cannot create file "<name>". <reason>' or a write error.
  void SaveToFile(const std::string& AFileName);
  // Written over the existing file in place and not waited for (see
  // OverwriteFile); false, nothing written, when there is no such file.
  bool OverwriteFile(const std::string& AFileName);
};

// The mailbox info file over one mailbox item, which it does not own:
// version 1, Subscribed, UIDNext, UIDValidity, LastMessageNumber, then
// SpecialUse when it is not empty (earlier readers ignore it).
class TqxImap4MailBoxStore : public TqxImap4InfoStore {
public:
  explicit TqxImap4MailBoxStore(TqxImap4MailBoxItem& AItem) : FItem(AItem) {}

  int GetVersion() const override { return 1; }
  // "Cannot load mailbox settings" for another version. A last message
  // number of zero or below reads as 0.
  void LoadFromStream(TqxStream& AStream) override;
  void SaveToStream(TqxStream& AStream) override;

private:
  TqxImap4MailBoxItem& FItem;
};

// The messages info file over one owning message list, which it does not
// own: version 2, the count, then name, UID, flags text and creation date
// of each record. The flags text is FlagListToString of the flags and
// keywords; readers that know only the six flag names still find them.
//
// After the records, a trailer earlier readers stop before: one string
// "QXMODSEQ1 <generation> <highest modseq> <modseq of each record>". The
// generation names this writing of the file, so that a change journal
// knows whether it continues it. Files without the trailer load with
// MODSEQ 1, HIGHESTMODSEQ 1 and generation 0.
class TqxImap4MessageStore : public TqxImap4InfoStore {
public:
  explicit TqxImap4MessageStore(TqxImap4MessageList& AList) : FList(AList) {}

  int GetVersion() const override { return 2; }
  // "Cannot load messages" for another version. Clears the list, then
  // appends one item per record in file order (not UID order), so that
  // saving again keeps the records in the order they were first written.
  // The flags text is read leniently: every flag and keyword it holds. A
  // trailer that does not read is ignored, as earlier readers ignore it.
  void LoadFromStream(TqxStream& AStream) override;
  void SaveToStream(TqxStream& AStream) override;

  uint64_t Generation() const noexcept { return FGeneration; }
  void SetGeneration(uint64_t AValue) noexcept { FGeneration = AValue; }
  uint64_t HighestModSeq() const noexcept { return FHighestModSeq; }
  void SetHighestModSeq(uint64_t AValue) noexcept { FHighestModSeq = AValue; }

private:
  void ReadTrailer(TqxInfoReader& AReader);

  TqxImap4MessageList& FList;
  uint64_t FGeneration = 0;
  uint64_t FHighestModSeq = 1;
};

class TqxImap4MailBoxFiles;

// The file store. Attached to a server through Server, it answers the
// server's storage events (mailboxes, messages, message text, APPEND,
// mailbox versions, \Recent claims) from the directory tree below
// MailBoxDir. It keeps the index of each mailbox in use in memory (see
// TqxImap4MailBoxFiles: UIDs, flags, \Recent, file names, sizes and dates),
// loaded again when the directory or an info file changed behind its back,
// and a version counter per mailbox directory.
//
// Layout: MailBoxDir/<user>/ is the user's INBOX and holds its info files
// and message files "MAIL%.8d.MSG"; every other mailbox is a subdirectory,
// its levels split at the server's MailBoxSeparator. Every directory below
// SharedFolders (when set and present) is a mailbox that every user sees.
// Existing names are found ignoring ASCII case, as on the file system this
// store was first written for ("sent" finds Sent).
//
// UIDs are the store's: given under the lock from the mailbox info file's
// UIDNEXT, strictly ascending, never handed out twice within a UIDVALIDITY.
// Records name their files relative to the mailbox (see
// TqxImap4MailBoxFiles), so RENAME and a moved root keep UIDs and flags.
//
// Client names never leave the tree: a mailbox name with an empty level or
// a level ".", ".." or one holding ":" or NUL, and a user name that is
// empty, ".", ".." or holds "/" or NUL, name no directory; lookups find
// nothing and nothing is created. Mailboxes below the user directory are
// real directories: a symbolic link is neither listed nor entered, and
// message files are regular files. The storage root, the shared root and
// the user directories are the host's and may be links.
//
// Failures: the bound events raise nothing but EqxImap4StorageError, whose
// text names no path; the original error goes to OnLog.
//
// Threads: each mailbox has its own lock, held by a handler from its
// first step to its last, so sessions on different mailboxes and users run
// in parallel. Creating, deleting and renaming mailboxes takes the tree
// lock alone, with every mailbox lock free. Message files are read under
// no lock (they are written once, under a new name). The property setters
// take a short lock; the getters return copies.
//
// Lifetime: the store does not own the server. Attach, detach and destroy
// the store only while the server is stopped (the events are read by the
// server's workers without a lock). Destroying an attached store detaches
// it; destroying the server detaches the store (Server becomes null).
class TqxImap4FileHandler {
public:
  // A repair the store made, or a storage error it turned into a failure
  // of the command: one line naming the mailbox as user/mailbox, never an
  // absolute path. From the server's workers, for many connections at
  // once, sometimes under a mailbox's lock: thread-safe, quick, and never
  // calling back into the store. Set it while the servers are stopped.
  using TqxImap4FileHandlerLogEvent = std::function<void(TqxImap4FileHandler& Sender, const std::string& AText)>;

  static constexpr char cDefaultMailBoxInfoFile[] = "imap.dat";
  static constexpr char cDefaultMessagesInfoFile[] = "messages.dat";

  TqxImap4FileHandler();
  virtual ~TqxImap4FileHandler();
  TqxImap4FileHandler(const TqxImap4FileHandler&) = delete;
  TqxImap4FileHandler& operator=(const TqxImap4FileHandler&) = delete;

  TqxImap4Server* Server() const noexcept { return FServer.load(); }
  // Detaches from the old server (clearing its storage events), then
  // attaches to the new one (replacing whatever the host had set there).
  // Nothing happens when AValue is the current server.
  void SetServer(TqxImap4Server* AValue);
  // Answers AServer's storage events too, with the same handlers under the
  // same lock: two servers over one tree (a plain port and an implicit-TLS
  // port) must share one store, since two stores over the same files would
  // each write them without regard to the other. Destroying AServer
  // removes it. Call while the servers are stopped.
  void AddServer(TqxImap4Server& AServer);
  void RemoveServer(TqxImap4Server& AServer);

  // Root of the storage tree; empty: the current directory.
  std::string MailBoxDir() const;
  void SetMailBoxDir(std::string AValue);
  std::string MailBoxInfoFile() const;
  void SetMailBoxInfoFile(std::string AValue);
  std::string MessagesInfoFile() const;
  void SetMessagesInfoFile(std::string AValue);
  // Directory whose subdirectories every user sees; in use while it is
  // non-empty and exists.
  std::string SharedFolders() const;
  void SetSharedFolders(std::string AValue);

  TqxImap4FileHandlerLogEvent OnLog;

  // A mailbox of the user, with its info file, subscribed and marked
  // ASpecialUse; nothing when one of that name exists or the name is bad.
  // For the host making a new account's mailboxes; false when nothing was
  // made.
  bool CreateSpecialMailBox(const std::string& AUserName, const std::string& AName, const std::string& ASpecialUse,
                            char ASeparator);
  // Memory (bytes, estimated) the indexes of mailboxes no session uses may
  // take together before the least recently used are dropped; they are
  // kept so that selecting a mailbox again reads no file. Default
  // TqxImap4IndexCache::cDefaultBudget; 0 keeps none.
  size_t IndexMemoryBudget() const;
  void SetIndexMemoryBudget(size_t AValue);
  // Writes the messages info file of every mailbox in memory whole, its
  // journal folded in, so that a reader of the info files alone (an
  // earlier version, a backup) finds every change. Destruction does it too.
  void Flush();

protected:
  virtual void DetachServer();
  virtual void AttachServer();

  // The event handlers, with the events' own parameters. Every one but
  // GetMailBoxes, UpdateMailBox and GetMailBoxVersion presets Success to
  // false and sets it only on success. Called directly they raise the
  // files' own errors; the bound events turn those into
  // EqxImap4StorageError.
  //
  // With a name, the one mailbox of that name; with none, INBOX, the
  // user's tree and the shared one. Missing mailbox info files are made; a
  // mailbox whose info cannot be read or written is listed all the same in
  // a full listing, the error logged.
  void HandleGetMailBoxes(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                          const std::string& ASelectedMailBox, TqxImap4MailBoxList& AMailBoxes);
  // Only an existing mailbox info file is written: Subscribed and SpecialUse from the
  // item; UIDNEXT and the last message number never below what the file
  // holds; UIDVALIDITY never from the item. AMailBox gets the merged values.
  void HandleUpdateMailBox(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                           TqxImap4MailBoxItem& AMailBox, bool& Success);
  void HandleCreateMailBox(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                           const std::string& AMailBox, bool& Success);
  void HandleDeleteMailBox(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                           const std::string& AMailBox, bool& Success);
  void HandleRenameMailBox(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                           const std::string& ACurrentName, const std::string& ANewName, bool& Success);
  // Every message file, in UID order, each with its UID, flags (\Recent
  // included while no session has claimed it), keywords, the file's date
  // and its full path as Name. Files new to the store get their UIDs here
  // (see TqxImap4MailBoxFiles::Load), temporary files a crash left are
  // removed. A missing mailbox: Success false.
  void HandleGetMessages(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         TqxImap4MessageList& AMessages, const std::string& AMailBox, bool& Success);
  // Flags and keywords of the listed messages of AMailBox, and their file
  // dates where those differ. A record's UID and \Recent stay as they
  // are; a message whose file is gone, lies in another directory or whose
  // UID (when it has one) is no longer its file's, is skipped. A missing
  // mailbox: sfNonExistent.
  void HandleUpdateMessages(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                            TqxImap4MessageList& AMessages, const std::string& AMailBox, bool& Success);
  // The file and its record. Success false when the file is not there or
  // no longer has the message's UID (when it has one); sfNonExistent when
  // its mailbox directory is gone.
  void HandleDeleteMessage(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                           TqxImap4MessageItem& AMessage, const std::string& AMailBox, bool& Success);
  void HandleGetMessageSource(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                              TqxStringList& AMessageSource, const std::string& AMessageName,
                              const std::string& AMailBox, bool& Success);
  // The file read up to its first empty line only.
  void HandleGetMessageHeader(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                              TqxStringList& AMessageHeader, const std::string& AMessageName,
                              const std::string& AMailBox, bool& Success);
  // The message file itself, opened for FETCH to send from, when its bytes
  // are the text as sent (every line break CR LF, as this store writes
  // them); nothing for a file put there by hand in another form, which
  // goes through HandleGetMessageSource.
  void HandleGetMessageFile(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                            const std::string& AMessageName, const std::string& AMailBox,
                            std::unique_ptr<TqxImap4MessageReader>& AReader);
  // An empty file in AMailBox's directory (".qxincoming-*", never listed)
  // for an APPEND to write its message into as it arrives. sfTryCreate
  // when the mailbox is gone; nothing for a name that names none.
  void HandleCreateMessageFile(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                               const std::string& AMailBox, std::string& AFileName);
  // HandleAppendMessageEx for a message in a file HandleCreateMessageFile
  // made: the file is renamed to the new message's name, not copied.
  // Unhandled for any other file.
  void HandleAppendMessageFile(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                               TqxImap4MessageItem& AMessage, const std::string& AFileName,
                               const std::string& AMailBox, bool& Success, bool& Handled);
  // The old form of HandleAppendMessageEx, for hosts that call it; the
  // message is stored with \Recent whatever AFlags say.
  void HandleAppendMessage(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                           TqxMailMessageFlags AFlags, TDateTime ADate, const TqxStringList& AMessageSource,
                           const std::string& AMailBox, bool& Success);
  // A new file "MAIL%.8d.MSG" (numbers whose names are taken skipped; a
  // no-replace create), the next UID, AMessage's flags (\Recent as given)
  // and keywords, its date as the file's; AMessage gets UID and Name (the
  // full path). A missing mailbox: sfTryCreate; a full disk: sfUnavailable;
  // "Cannot save new message" (sfUnavailable) when 1001 numbers in a row
  // are taken or cannot be written.
  void HandleAppendMessageEx(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                             TqxImap4MessageItem& AMessage, const TqxStringList& AMessageSource,
                             const std::string& AMailBox, bool& Success);
  // The mailbox directory's counter (from a start of its own, never 0),
  // raised by every change of its messages or flags through this store; 0
  // when the name names no directory. Reads no file.
  void HandleGetMailBoxVersion(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                               const std::string& AMailBox, uint64_t& Version);
  // The listed form (as HandleGetMessages gives it) of the messages that
  // came or changed since version ASince, and the UIDs of those that went,
  // from the mailbox index's change log; "not known" when the index was
  // loaded after ASince (a restart, a change behind the store's back) or
  // the log no longer reaches back so far. A missing mailbox: not known.
  void HandleGetMessageChanges(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                               const std::string& AMailBox, uint64_t ASince, TqxImap4MessageChanges& AChanges);
  // Per listed message: if it is still recent, it stops being so and the
  // item keeps (gets) \Recent; otherwise the item loses it. So of sessions
  // claiming at once exactly one keeps \Recent. Writes nothing, and does
  // not change the mailbox version. A missing mailbox: sfNonExistent.
  void HandleClaimRecent(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         TqxImap4MessageList& AMessages, const std::string& AMailBox, bool& Success);
  // QRESYNC: the UIDs the mailbox's expunge records hold after AModSeq;
  // Known when they reach back that far. A missing mailbox: sfNonExistent.
  void HandleGetExpungedSince(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                              const std::string& AMailBox, uint64_t AModSeq, std::vector<uint32_t>& AUIDs,
                              bool& Known);
  // Between them, UpdateMessages and DeleteMessage of the connection write
  // their journal lines without waiting for the disk; the end waits once.
  // Nested pairs count.
  void Flush(bool ALogFailures);
  void HandleBeginUpdateMessages(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                 const std::string& AMailBox);
  void HandleEndUpdateMessages(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                               const std::string& AMailBox, bool& Success);

  // The levels of a mailbox name below the user directory: none for INBOX
  // (any case) and the empty name; nullopt for a name that names no
  // mailbox. Split at ASeparator and at "/".
  static std::optional<std::vector<std::string>> SplitMailBoxName(std::string_view AName, char ASeparator);
  // The levels joined by "/", without a trailing one.
  static std::optional<std::string> MailBoxNameToPath(std::string_view AName, char ASeparator);
  // MailBoxDir + the user's directory + "/", the user level found ignoring
  // case; nullopt for a user name that names no directory.
  // AIsDirectory, when given, tells whether the directory was seen to be
  // there (through links) during this call, so that no caller stats it again.
  std::optional<std::string> GetUserDir(const std::string& AUserName, bool* AIsDirectory = nullptr) const;
  // The mailbox directory with a trailing "/": the user's tree first, then,
  // for a name missing there while shared folders are in use, the shared
  // tree. INBOX is never looked up in the shared tree. nullopt when the
  // name or the user names no directory, or a level is taken by something
  // that is not a directory. AIsDirectory as for GetUserDir.
  std::optional<std::string> GetMailBoxPath(const std::string& AUserName, const std::string& AName,
                                            char ASeparator, bool* AIsDirectory = nullptr) const;
  bool HasSharedFolders() const;
  // APath lies in the shared tree (compared ignoring case).
  bool IsSharedPath(const std::string& APath) const;
  // ADir's mailbox info into AItem (all but Name), made or repaired as
  // TqxImap4MailBoxFiles::LoadInfo does; ALogName names it in log lines.
  void LoadMailBoxInfo(TqxImap4MailBoxItem& AItem, const std::string& ADir, bool ADefaultSubscribed,
                       const std::string& ALogName);
  // Adds every mailbox below ADir, depth first, in ascending name order.
  void CollectMailBoxes(TqxImap4MailBoxList& AList, const std::string& ADir, const std::string& APrefix,
                        char ASeparator, const std::string& AUserName);
  // Full paths of the regular files of ADir matching AMask ("*" and "?",
  // ignoring ASCII case), in ascending name order.
  static std::vector<std::string> ListFiles(const std::string& ADir, std::string_view AMask);
  static bool HasSubfolders(const std::string& ADir);
  // A message path the server hands back lies in the user's or the shared
  // tree; the store never touches a file elsewhere on a host's word.
  bool IsMessagePath(const std::string& AUserName, const std::string& APath) const;

  // "user/mailbox" for log lines; INBOX for the user directory itself.
  static std::string LogName(const std::string& AUserName, const std::string& AMailBox);
  // The files of the mailbox directory ADir, logging through OnLog.
  TqxImap4MailBoxFiles OpenMailBox(const std::string& ADir, const std::string& ALogName);
  using TqxMailBoxState = TqxImap4MailBoxState;
  // A mailbox's index held under its lock for one handler. Letting it go
  // records what the index takes in memory, for the index cache's budget.
  class TqxOpenMailBox {
  public:
    explicit TqxOpenMailBox(std::shared_ptr<TqxMailBoxState> AState)
        : FState(std::move(AState)), FGuard(FState->Lock) {}
    TqxOpenMailBox(TqxOpenMailBox&&) noexcept = default;
    TqxOpenMailBox& operator=(TqxOpenMailBox&&) noexcept = default;
    ~TqxOpenMailBox();
    TqxImap4MailBoxFiles& Files() { return *FState->Files; }
    bool Loaded() const { return FState->Files != nullptr; }
    void SetFiles(std::unique_ptr<TqxImap4MailBoxFiles> AFiles);
    std::unique_ptr<TqxImap4MailBoxFiles> TakeFiles();
    // The index is loaded afresh at the next look.
    void Forget();

  private:
    std::shared_ptr<TqxMailBoxState> FState;
    std::unique_lock<std::mutex> FGuard;
  };
  // The mailbox ADir under its lock, its index as it may be (not loaded).
  TqxOpenMailBox LockMailBox(const std::string& ADir);
  // The same with its index loaded and current: loaded (temporary files a
  // crash left removed first, repairs written) when it was not, or when
  // something changed it behind the store's back.
  TqxOpenMailBox OpenLoadedMailBox(const std::string& ADir, const std::string& ALogName);
  // A new message file of AMailBox made by ACreate (given the path, false
  // when the name is taken) under the next free number, with its record
  // (ASize bytes); AMessage gets UID and Name. False for a name that names
  // no mailbox.
  bool AddMessageFile(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection, TqxImap4MessageItem& AMessage,
                      const std::string& AMailBox, uint64_t ASize,
                      const std::function<bool(const std::string&)>& ACreate);
  // Writes what changed, raising the mailbox's version first (the index's
  // new changes are stamped with it): a failure halfway must not leave
  // sessions blind to what was written. Without
  // ASync the journal waits for SyncMailBox.
  void Commit(TqxImap4MailBoxFiles& AFiles, bool ASync = true);
  void SyncMailBox(const std::string& ADir);
  bool IsInBatch(const TqxImap4CommandConnection& AConnection);
  // The indexes of ADir and every mailbox below it are dropped; under the
  // tree lock.
  void ForgetMailBoxTree(const std::string& ADir);
  // Raise the counter of ADir (returning its new value), or of ADir and
  // every directory below it.
  uint64_t TouchMailBox(const std::string& ADir);
  // The counter of ADir as it stands.
  uint64_t MailBoxVersion(const std::string& ADir);
  // The same under FLock, made when there is none.
  uint64_t& VersionOf(const std::string& ADir);
  void TouchMailBoxTree(const std::string& ADir);
  // Tells every server the store answers that something changed.
  void NotifyServers();
  // Tells every server that a mailbox of AUserName was created, deleted,
  // renamed or (un)subscribed, for their NOTIFY sessions (RFC 5465).
  void NotifyServersOfMailBox(const TqxImap4CommandConnection* AOrigin, const std::string& AUserName,
                              TqxImap4MailBoxChange AChange, const std::string& AMailBox,
                              const std::string& AOldName = {});
  void Log(const std::string& AText);
  // AText with the storage roots dropped from its paths and every other
  // absolute path cut to its last level: fit for a log line.
  std::string WithoutStorePaths(std::string_view AText) const;

private:
  void BindEvents(TqxImap4Server& AServer);
  void UnbindEvents(TqxImap4Server& AServer);
  // The handler bound to an event: AHandler under the guard, the mailbox
  // name taken from argument AMailBoxArg (after the connection).
  template <auto AHandler, size_t AMailBoxArg,
            TqxImap4StorageFailure AMissing = TqxImap4StorageFailure::sfNonExistent>
  auto Guarded();
  // Logs E and raises it as the EqxImap4StorageError the client is to see.
  [[noreturn]] void RaiseStorageError(const std::exception& E, TqxImap4Server& Sender,
                                      TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                      TqxImap4StorageFailure AMissing);

  // Order: FTreeLock, then a mailbox lock, then FLock (held briefly).
  mutable std::shared_mutex FTreeLock;
  mutable std::recursive_mutex FLock;
  std::atomic<TqxImap4Server*> FServer{nullptr};
  std::mutex FMoreServersLock;
  std::vector<TqxImap4Server*> FMoreServers;  // guarded by FMoreServersLock
  std::string FMailBoxDir;                                  // guarded by FLock
  std::string FMailBoxInfoFile = cDefaultMailBoxInfoFile;   // guarded by FLock
  std::string FMessagesInfoFile = cDefaultMessagesInfoFile; // guarded by FLock
  std::string FSharedFolders;                               // guarded by FLock
  // User and mailbox directories as GetUserDir and GetMailBoxPath found them.
  mutable TqxImap4PathCache FPaths;
  std::unordered_map<std::string, uint64_t> FVersions;      // guarded by FLock
  TqxImap4IndexCache FIndexes;                                                // guarded by FLock
  std::unordered_map<const TqxImap4CommandConnection*, int> FBatches;         // guarded by FLock
};

}  // namespace qx
