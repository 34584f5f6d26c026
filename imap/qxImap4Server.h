#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/qxDateTime.h"
#include "common/qxStringList.h"
#include "imap/qxImap4Arguments.h"
#include "imap/qxImap4CommandConnection.h"
#include "imap/qxImap4CommandInfo.h"
#include "imap/qxImap4CommandParams.h"
#include "imap/qxImap4CondStore.h"
#include "imap/qxImap4Extensions.h"
#include "imap/qxImap4LoginSteps.h"
#include "imap/qxImap4MailBoxView.h"
#include "imap/qxImap4MessageChanges.h"
#include "imap/qxImap4NotifySession.h"
#include "imap/qxImap4Records.h"
#include "imap/qxImap4StorageSteps.h"
#include "imap/qxImap4FetchCache.h"
#include "imap/qxImap4MessageFile.h"
#include "imap/qxImapUtils.h"
#include "server/qxMailUserMgr.h"
#include "server/qxTcpCommandServer.h"

namespace qx {

class TqxImap4Server;
class TqxImap4FetchList;
struct TqxImap4SearchReturn;
struct TqxImap4SearchContext;
struct TqxImap4FetchProgress;
class TqxImap4AppendFile;
// The accounts AUTHENTICATE NTLM checks; the type comes with the NTLM acceptor.
class TqxNtlmAccountDatabase;

// Which login commands are accepted: LOGIN, AUTHENTICATE, or both.
enum TqxImap4AuthMode : uint8_t { imUseIMAPLogin, imUseSASL, imUseBoth };

// SASL mechanisms of AUTHENTICATE: ssUsePlain PLAIN (RFC 4616),
// ssUseCramMD5 CRAM-MD5, ssUseNTLM NTLM. ssUseLogin is a member of the set,
// but no command reads it.
enum TqxServerSaslFlag : uint8_t { ssUseLogin, ssUseCramMD5, ssUseNTLM, ssUsePlain };
using TqxServerSaslFlags = TqxByteSet<TqxServerSaslFlag, 4>;

inline constexpr int cImap4ServerErrorCode = -1;

// Raised by a command handler to answer its command with BAD or NO. The
// message is the whole response line (tag, "BAD" or "NO", text); the
// connection stays open.
class EqxImap4ServerError : public EqxTcpCommandServerError {
public:
  EqxImap4ServerError(const std::string& AResponse, std::string ACommand, std::string ATag)
      : EqxTcpCommandServerError(AResponse, cImap4ServerErrorCode, std::move(ACommand), false),
        FTag(std::move(ATag)) {}

  const std::string& Tag() const noexcept { return FTag; }

private:
  std::string FTag;
};

// A unique message identifier, also the CRAM-MD5 challenge:
// "<NEXORVA-F" year month day hour minute (decimal) "." minute second
// millisecond (hex, 3 digits or more) number (hex, 5 digits or more) "@"
// host ">". The first form takes the local time now and the next value of
// a process-wide 64-bit counter that starts at a random value: no two
// identifiers of one process are the same, and the next one cannot be
// told from the last. Any thread.
std::string GenerateMessageId(const std::string& AHost);
std::string GenerateMessageId(const std::string& AHost, TDateTime ALocalTime, uint64_t ANumber);

// The IMAP4rev1 protocol engine. It keeps the session of every connection
// and owns no mail: mailboxes, messages and their text come from the host
// through the storage events, and every change goes back through them.
//
// Threads: the events fire on pool workers, for many connections at once
// (one command at a time per connection, under its command lock); a host
// or store that answers them serialises its own work. Configure the
// properties while the server is stopped: workers read them without a lock.
// Start and Stop as for TqxTcpServer.
//
// By-reference answers come preset: Success true, Handled false, Matches
// false; an unassigned event leaves that default decision. Objects handed
// to an event live only for the call.
class TqxImap4Server : public TqxTcpCommandServer {
public:
  // Account is preset to none; an account given becomes the server's,
  // which frees it when the login step ends.
  using TqxImap4CreateUserAccountEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection, const std::string& AUserName,
                         std::unique_ptr<TqxMailUserAccountItem>& Account)>;
  // Account comes preset with the account found (or none); a replacement
  // stays the handler's and must outlive the call. With Handled set,
  // IsAuthorized is the result.
  using TqxImap4AuthenticateEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         TqxMailUserAccountItem*& Account, const std::string& AUserName, bool& IsAuthorized,
                         bool& Handled)>;
  using TqxImap4ConnectionEvent = std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection)>;
  // With a name: the one mailbox of that name, if it exists, and nothing
  // else. With an empty name: all mailboxes of the connection's user.
  using TqxImap4GetMailBoxesEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         const std::string& ASelectedMailBox, TqxImap4MailBoxList& AMailBoxes)>;
  using TqxImap4UpdateMailBoxEvent = std::function<void(
      TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection, TqxImap4MailBoxItem& AMailBox, bool& Success)>;
  using TqxImap4MailBoxEvent = std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                  const std::string& AMailBox, bool& Success)>;
  using TqxImap4RenameMailBoxEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         const std::string& ACurrentName, const std::string& ANewName, bool& Success)>;
  using TqxImap4MessagesEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         TqxImap4MessageList& AMessages, const std::string& AMailBox, bool& Success)>;
  // With Handled set, AMessages is the final selection for AFilter.
  using TqxImap4MessagesExEvent = std::function<void(
      TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection, TqxImap4MessageList& AMessages,
      const std::string& AMailBox, const TqxImap4MessageFilter& AFilter, bool& Success, bool& Handled)>;
  using TqxImap4MessageEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         TqxImap4MessageItem& AMessage, const std::string& AMailBox, bool& Success)>;
  // AMessageSource comes empty; the handler adds the lines without CR LF.
  using TqxImap4GetMessageSourceEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         TqxStringList& AMessageSource, const std::string& AMessageName, const std::string& AMailBox,
                         bool& Success)>;
  // Optional: the message's text as bytes to send from (a file, a stream),
  // for FETCH of a whole message, its header or text, so that a large one
  // is never held in memory. AReader comes empty; left so, or without the
  // event, the text comes from OnGetMessageSource.
  using TqxImap4GetMessageFileEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         const std::string& AMessageName, const std::string& AMailBox,
                         std::unique_ptr<TqxImap4MessageReader>& AReader)>;
  using TqxImap4SearchMessageEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         TqxImap4MessageItem& AMessage, const TqxStringList& AMessageSource, bool& Matches,
                         bool& Handled)>;
  using TqxImap4AppendMessageEvent = std::function<void(
      TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection, TqxMailMessageFlags AFlags, TDateTime ADate,
      const TqxStringList& AMessageSource, const std::string& AMailBox, bool& Success)>;
  // AMessage comes with the flags, keywords and internal date of the new
  // message; the store keeps them with the text and sets AMessage's UID
  // (and Name) to what it gave the message.
  using TqxImap4AppendMessageExEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         TqxImap4MessageItem& AMessage, const TqxStringList& AMessageSource,
                         const std::string& AMailBox, bool& Success)>;
  // Optional, for an APPEND literal of at least AppendFileThreshold bytes:
  // a new, empty file, named in AFileName (which comes empty), in the
  // storage of AMailBox, for the server to write the message into as it
  // arrives; the store takes it by OnAppendMessageFile. Left empty, or
  // without the event, the message is held in memory.
  using TqxImap4CreateMessageFileEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         const std::string& AMailBox, std::string& AFileName)>;
  // The message of an APPEND, written to AFileName (one OnCreateMessageFile
  // named) in the form OnAppendMessageEx would have it, becomes a new
  // message of AMailBox as OnAppendMessageEx says; the store takes the file
  // (a rename) and sets Handled. Unhandled, the server reads the file into
  // lines for OnAppendMessageEx and removes it.
  using TqxImap4AppendMessageFileEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         TqxImap4MessageItem& AMessage, const std::string& AFileName, const std::string& AMailBox,
                         bool& Success, bool& Handled)>;
  // Version comes preset to 0, which means the store keeps no version:
  // the server then reads the mailbox again whenever it looks for changes.
  // A store that keeps one answers a non-zero number that changes whenever
  // a message of the mailbox comes, goes or has its flags changed.
  using TqxImap4MailBoxVersionEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                         const std::string& AMailBox, uint64_t& Version)>;
  // What changed in AMailBox since the store's version ASince (a version
  // this store answered before); AChanges comes preset as "not known".
  using TqxImap4MessageChangesEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                         uint64_t ASince, TqxImap4MessageChanges& AChanges)>;
  // QRESYNC (RFC 7162 3.2.5): the UIDs of AMailBox's messages expunged
  // with a MODSEQ above AModSeq. Known comes preset to false: the store
  // keeps no record reaching back that far, and the server names every UID
  // the client knows that no longer exists, as RFC 7162 allows. A UID
  // listed that still exists is left out.
  using TqxImap4ExpungedSinceEvent =
      std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                         uint64_t AModSeq, std::vector<uint32_t>& AUIDs, bool& Known)>;
  using TqxImap4BeginUpdateEvent = std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                      const std::string& AMailBox)>;
  // Success comes preset to true; false (or a storage error) makes the
  // command that changed the messages fail.
  using TqxImap4EndUpdateEvent = std::function<void(TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                    const std::string& AMailBox, bool& Success)>;

  static constexpr int cDefaultPort = 143;
  static constexpr char cDefaultServerName[] = "Trelvan Suite IMAP4 service";
  // A logged-in client may send command lines this long (RFC 7162 section
  // 4 asks servers to take at least 8192 octets); MaxLineLength starts at
  // cDefaultMaxLineLength and counts as at least cMinLineLength.
  static constexpr int64_t cMinLineLength = 8192;
  static constexpr int64_t cDefaultMaxLineLength = 64 * 1024;
  static constexpr int64_t cDefaultMaxLineLengthBeforeLogin = 4096;
  static constexpr int64_t cMinLineLengthBeforeLogin = 1024;

  TqxImap4Server();
  ~TqxImap4Server() override;

  TqxImap4AuthMode UseAuth() const noexcept { return FUseAuth.load(); }
  // Values outside the three modes are ignored.
  void SetUseAuth(TqxImap4AuthMode AValue) noexcept;
  TqxServerSaslFlags SaslFlags() const noexcept { return TqxServerSaslFlags::FromBits(FSaslFlags.load()); }
  void SetSaslFlags(TqxServerSaslFlags AValue) noexcept { FSaslFlags.store(AValue.Bits()); }
  // Owned by the server; assigning copies the given list (and its
  // CaseInsensitive switch). Not changed while the server runs.
  TqxMailUserAccountList& UserAccounts() noexcept { return FUserAccounts; }
  void SetUserAccounts(const TqxMailUserAccountList& AValue) { FUserAccounts.Assign(AValue); }
  // The case rule of UserAccounts; true for a new server.
  bool CaseInsensitive() const noexcept { return FUserAccounts.CaseInsensitive(); }
  void SetCaseInsensitive(bool AValue) noexcept { FUserAccounts.SetCaseInsensitive(AValue); }
  // Extra words of the CAPABILITY answer, one per line. Owned; assigning
  // copies the lines.
  TqxStringList& Capabilities() noexcept { return FCapabilities; }
  void SetCapabilities(const TqxStringList& AValue) { FCapabilities = AValue; }
  // The extensions offered on top of IMAP4rev1; none for a new server, so
  // that it answers as IMAP4rev1 alone until its host switches them on.
  TqxImap4Extensions Extensions() const noexcept { return TqxImap4Extensions::FromBits(FExtensions.load()); }
  void SetExtensions(TqxImap4Extensions AValue) noexcept { FExtensions.store(AValue.Bits()); }
  bool HasExtension(TqxImap4Extension AExtension) const noexcept { return Extensions().Contains(AExtension); }
  // IMAP4rev2 is offered (CAPABILITY, ENABLE) only while its switch and
  // every extension of ours that RFC 9051 folds in are on: a rev2 client
  // counts on all of them without looking.
  bool OffersImap4Rev2() const noexcept;
  // QRESYNC is offered only with CONDSTORE and ENABLE, which it needs.
  bool OffersQresync() const noexcept;
  // A sequence set argument: a valid set, or "$" while SEARCHRES is on.
  bool IsMessageSetArgument(std::string_view ASet) const noexcept;
  // STATUS=SIZE: the RFC822.SIZE of AMessages of mailbox AMailBox together;
  // a message whose Size the store left 0 is read.
  uint64_t MailBoxSize(TqxImap4CommandConnection& AConnection, const TqxImap4MessageList& AMessages,
                       const std::string& AMailBox);
  // APPENDLIMIT: the largest message APPEND takes, 0 for no limit. The data
  // limit bounds a whole command, so room is left for its text.
  uint64_t AppendLimit() const noexcept;
  // Whether a message of ASize bytes is over the advertised limit.
  bool OverAppendLimit(uint64_t ASize) const noexcept;
  // An APPEND message literal of at least this many bytes is written to a
  // file of the store's as it arrives (OnCreateMessageFile), when the store
  // offers one; smaller ones, and all with 0, are held in memory.
  static constexpr int64_t cDefaultAppendFileThreshold = 256 * 1024;
  int64_t AppendFileThreshold() const noexcept { return FAppendFileThreshold.load(); }
  void SetAppendFileThreshold(int64_t AValue) noexcept {
    if (AValue >= 0) FAppendFileThreshold.store(AValue);
  }
  // Before login a command (its lines and literals together) and a SASL
  // answer may be at most this long, so that peers nobody knows cannot
  // make the server hold much; values below cMinLineLengthBeforeLogin are
  // ignored. Any thread.
  int64_t MaxLineLengthBeforeLogin() const noexcept { return FMaxLineLengthBeforeLogin.load(); }
  void SetMaxLineLengthBeforeLogin(int64_t AValue) noexcept {
    if (AValue >= cMinLineLengthBeforeLogin) FMaxLineLengthBeforeLogin.store(AValue);
  }
  // The memory the kept ENVELOPE, BODY and BODYSTRUCTURE values of fetched
  // messages may take (TqxImap4FetchCache): lowering it drops the least
  // recently used at once; 0 keeps none. Any thread.
  size_t FetchCacheBudget() const { return FFetchCache.MaxBytes(); }
  void SetFetchCacheBudget(size_t AValue) { FFetchCache.SetMaxBytes(AValue); }
  // What they take now, and for how many messages.
  size_t FetchCacheBytes() const { return FFetchCache.Bytes(); }
  size_t FetchCacheCount() const { return FFetchCache.Count(); }
  // Hierarchy separator of LIST and LSUB; the store reads it too.
  char MailBoxSeparator() const noexcept { return FMailBoxSeparator.load(); }
  void SetMailBoxSeparator(char AValue) noexcept { FMailBoxSeparator.store(AValue); }
  // Host name placed in CRAM-MD5 and NTLM challenges; empty: the local
  // host's name.
  const std::string& HostName() const noexcept { return FHostName; }
  void SetHostName(std::string AValue) { FHostName = std::move(AValue); }

  // HostName, or the local host's name when it is empty. Any thread.
  std::string GetHostName() const;

  // Something in the store changed: every session in IDLE looks for news
  // of its mailbox on a pool worker, and a session that finds some is told
  // at once. For stores to call after each change; any thread, never
  // blocks on a session.
  void NotifyMailBoxChanged();
  // A mailbox of AUserName was created, deleted, renamed (AOldName is the
  // name it had) or subscribed or unsubscribed: sessions of that user with
  // NOTIFY set hear of it (RFC 5465 MailboxName, SubscriptionChange), all
  // but AOrigin, the session that made the change (none for the host's own
  // changes). For stores to call after each such change; any thread, never
  // blocks on a session.
  void NotifyMailBoxListChanged(const TqxImap4CommandConnection* AOrigin, const std::string& AUserName,
                                TqxImap4MailBoxChange AChange, const std::string& AMailBox,
                                const std::string& AOldName = {});

  // An IDLE that lasts longer is closed as idle (RFC 2177: clients renew
  // it well before).
  static constexpr uint32_t cIdleTimeOut = 30 * 60 * 1000;

  // The accounts AUTHENTICATE NTLM checks logins against, in place of the
  // system's accounts; none (the default): every NTLM login fails. Shared
  // with the host, which may keep changing the database itself (its reads
  // must be thread-safe); the property may be set at any time, from any
  // thread, and takes effect from the next AUTHENTICATE NTLM.
  std::shared_ptr<const TqxNtlmAccountDatabase> NtlmAccounts() const;
  void SetNtlmAccounts(std::shared_ptr<const TqxNtlmAccountDatabase> AValue);

  // All of them: the worker running the command, under the connection's
  // command lock, for many connections at once. An exception from a
  // handler answers the command with BAD and closes the connection.
  TqxImap4CreateUserAccountEvent OnCreateUserAccount;  // LOGIN, AUTHENTICATE
  TqxImap4AuthenticateEvent OnAuthenticate;            // LOGIN, AUTHENTICATE
  TqxImap4ConnectionEvent OnStateChanged;              // every change of State
  TqxImap4GetMailBoxesEvent OnGetMailBoxes;            // every mailbox lookup
  TqxImap4UpdateMailBoxEvent OnUpdateMailBox;
  TqxImap4MailBoxEvent OnCreateMailBox;
  TqxImap4MailBoxEvent OnDeleteMailBox;
  TqxImap4RenameMailBoxEvent OnRenameMailBox;
  TqxImap4MessagesEvent OnGetMessages;                 // asked when OnGetMessagesEx leaves Handled
  TqxImap4MessagesExEvent OnGetMessagesEx;             // asked first
  TqxImap4MessagesEvent OnUpdateMessages;
  TqxImap4MessageEvent OnDeleteMessage;
  TqxImap4GetMessageSourceEvent OnGetMessageSource;
  // Optional: a message's header alone, its lines up to the blank line that
  // ends it, for SEARCH keys that look at no body. Unset: the whole source.
  TqxImap4GetMessageSourceEvent OnGetMessageHeader;
  TqxImap4GetMessageFileEvent OnGetMessageFile;
  TqxImap4SearchMessageEvent OnSearchMessage;
  TqxImap4AppendMessageEvent OnAppendMessage;        // asked when OnAppendMessageEx is unassigned
  TqxImap4AppendMessageExEvent OnAppendMessageEx;    // APPEND, COPY; asked first
  TqxImap4CreateMessageFileEvent OnCreateMessageFile;    // a large APPEND literal's first bytes
  TqxImap4AppendMessageFileEvent OnAppendMessageFile;    // APPEND of such a literal
  TqxImap4MailBoxVersionEvent OnGetMailBoxVersion;   // before and after every command in the selected state
  // Optional: when a selected mailbox's version has moved, the changes
  // since the version the session last saw, applied to its view instead
  // of listing the mailbox again. Unassigned, or an answer left "not
  // known": OnGetMessages lists it.
  TqxImap4MessageChangesEvent OnGetMessageChanges;
  // SELECT, and a read-write session that sees new mail: the listed
  // messages carry \Recent in the store. The store takes it off their
  // records under its lock, and off every listed item whose record had
  // lost it already, so that each message is recent in one session only.
  // Unassigned: the server writes the flags back without \Recent.
  TqxImap4MessagesEvent OnClaimRecent;
  // Optional, around the OnUpdateMessages and OnDeleteMessage calls of one
  // command that may change many messages (STORE, EXPUNGE, CLOSE): a store
  // may keep its writes back until the end and make them durable once
  // there. The command is acknowledged only after the end. Unassigned:
  // each call stands alone.
  TqxImap4BeginUpdateEvent OnBeginUpdateMessages;
  TqxImap4EndUpdateEvent OnEndUpdateMessages;
  // Optional: SELECT (QRESYNC ...) and UID FETCH (VANISHED) ask which
  // messages went since a MODSEQ. Unassigned: none known.
  TqxImap4ExpungedSinceEvent OnGetExpungedSince;

protected:
  friend class TqxImap4AppendReader;
  friend class TqxImap4CommandInfo;
  friend class TqxImap4FetchSteps;
  friend class TqxImap4MailBoxLister;
  friend class TqxImap4SearchSteps;
  friend class TqxImap4ModSeqSteps;
  friend class TqxImap4NotifySteps;
  friend class TqxImap4LoginSteps;
  friend class TqxImap4StorageSteps;

  // The CRAM-MD5 challenge text of a new AUTHENTICATE.
  virtual std::string GenerateChallenge();
  // Each fires its event when one is assigned; the by-reference answers
  // keep what the caller put in them otherwise.
  virtual void DoCreateUserAccount(TqxImap4CommandConnection& AConnection, const std::string& AUserName,
                                   std::unique_ptr<TqxMailUserAccountItem>& Account);
  virtual void DoAuthenticate(TqxImap4CommandConnection& AConnection, TqxMailUserAccountItem*& Account,
                              const std::string& AUserName, bool& IsAuthorized, bool& Handled);
  virtual void DoStateChanged(TqxImap4CommandConnection& AConnection);
  virtual void DoGetMailBoxes(TqxImap4CommandConnection& AConnection, const std::string& ASelectedMailBox,
                              TqxImap4MailBoxList& AMailBoxes);
  virtual void DoUpdateMailBox(TqxImap4CommandConnection& AConnection, TqxImap4MailBoxItem& AMailBox, bool& Success);
  virtual void DoCreateMailBox(TqxImap4CommandConnection& AConnection, const std::string& AMailBox, bool& Success);
  virtual void DoDeleteMailBox(TqxImap4CommandConnection& AConnection, const std::string& AMailBox, bool& Success);
  virtual void DoRenameMailBox(TqxImap4CommandConnection& AConnection, const std::string& ACurrentName,
                               const std::string& ANewName, bool& Success);
  virtual void DoGetMessages(TqxImap4CommandConnection& AConnection, TqxImap4MessageList& AMessages,
                             const std::string& AMailBox, bool& Success);
  virtual void DoGetMessagesEx(TqxImap4CommandConnection& AConnection, TqxImap4MessageList& AMessages,
                               const std::string& AMailBox, const TqxImap4MessageFilter& AFilter, bool& Success,
                               bool& Handled);
  virtual void DoUpdateMessages(TqxImap4CommandConnection& AConnection, TqxImap4MessageList& AMessages,
                                const std::string& AMailBox, bool& Success);
  virtual void DoDeleteMessage(TqxImap4CommandConnection& AConnection, TqxImap4MessageItem& AMessage,
                               const std::string& AMailBox, bool& Success);
  virtual void DoGetMessageSource(TqxImap4CommandConnection& AConnection, TqxStringList& AMessageSource,
                                  const std::string& AMessageName, const std::string& AMailBox, bool& Success);
  virtual void DoGetMessageHeader(TqxImap4CommandConnection& AConnection, TqxStringList& AMessageHeader,
                                  const std::string& AMessageName, const std::string& AMailBox, bool& Success);
  virtual void DoGetMessageFile(TqxImap4CommandConnection& AConnection, const std::string& AMessageName,
                                const std::string& AMailBox, std::unique_ptr<TqxImap4MessageReader>& AReader);
  virtual void DoSearchMessage(TqxImap4CommandConnection& AConnection, TqxImap4MessageItem& AMessage,
                               const TqxStringList& AMessageSource, bool& Matches, bool& Handled);
  virtual void DoAppendMessage(TqxImap4CommandConnection& AConnection, TqxMailMessageFlags AFlags, TDateTime ADate,
                               const TqxStringList& AMessageSource, const std::string& AMailBox, bool& Success);
  virtual void DoAppendMessageEx(TqxImap4CommandConnection& AConnection, TqxImap4MessageItem& AMessage,
                                 const TqxStringList& AMessageSource, const std::string& AMailBox, bool& Success);
  virtual void DoCreateMessageFile(TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                   std::string& AFileName);
  virtual void DoAppendMessageFile(TqxImap4CommandConnection& AConnection, TqxImap4MessageItem& AMessage,
                                   const std::string& AFileName, const std::string& AMailBox, bool& Success,
                                   bool& Handled);
  virtual void DoGetMailBoxVersion(TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                   uint64_t& Version);
  virtual void DoGetMessageChanges(TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                   uint64_t ASince, TqxImap4MessageChanges& AChanges);
  virtual void DoClaimRecent(TqxImap4CommandConnection& AConnection, TqxImap4MessageList& AMessages,
                             const std::string& AMailBox, bool& Success);
  virtual void DoBeginUpdateMessages(TqxImap4CommandConnection& AConnection, const std::string& AMailBox);
  virtual void DoEndUpdateMessages(TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                   bool& Success);
  virtual void DoGetExpungedSince(TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                  uint64_t AModSeq, std::vector<uint32_t>& AUIDs, bool& Known);

  // A TqxImap4CommandConnection.
  std::shared_ptr<TqxUserConnection> CreateDefaultConnection() override;
  // Before login MaxLineLengthBeforeLogin bounds a whole command; after
  // it MaxLineLength (at least cMinLineLength) its lines and MaxDataSize
  // the whole.
  int64_t DataLimit(TqxCommandConnection& AConnection) override;
  int64_t LineLimit(TqxCommandConnection& AConnection) override;
  // Logged in: "tag BAD Command line too long", and the session goes on;
  // before login "* BYE Command line too long" and the connection closes.
  void DoLineTooLong(TqxCommandConnection& AConnection, const std::string& ATag, bool& ACloseConnection) override;
  // "* BYE" with the reason, on a connection that can carry it (not in
  // the middle of a TLS handshake).
  void SendFarewell(TqxUserConnection& AConnection, TqxFarewell AReason) override;
  // The inherited event, then the greeting unless the handler set Handled.
  // Network thread (plain streams) or the worker that ends a TLS
  // handshake, under the connection lock.
  void DoAcceptConnection(TqxUserConnection& AConnection, bool& Handled) override;
  // The command table, in the order clients have always seen it.
  void RegisterCommands(TqxTcpCommandList& ACommands) override;
  // The inherited event; when it supplies nothing, a TqxImap4CommandParams.
  void DoCreateCommandParams(TqxCommandConnection& AConnection,
                             std::unique_ptr<TqxTcpCommandParams>& AParams) override;
  // An entry named by the command that answers "Invalid command: ".
  std::unique_ptr<TqxTcpCommandInfo> CreateCustomCommandInfo(TqxTcpCommandParams& AParams) override;
  // The BAD line of an unexpected failure; the connection closes after it.
  void DoCommandError(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams,
                      const std::exception& E) override;
  // Empties Capabilities and UserAccounts, then the inherited clean-up.
  void CleanupServer() override;
  // A line that ends with "{n}" or "{n+}" goes on after n bytes.
  bool DoGetLineLiteral(TqxCommandConnection& AConnection, std::string_view ALine,
                        TqxLiteralAnnouncement& ALiteral) override;
  // A synchronising literal is refused, with the answer the command would
  // give, when the command is unknown, not allowed now, too large, or
  // malformed or doomed in its arguments so far (APPEND to a mailbox that
  // does not exist); otherwise "+ Ready for literal" ("+ Ready for append
  // literal" for the message of an APPEND).
  void DoAcceptLiteral(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams, int64_t ASize,
                       bool AOverLimit, bool& Accept, std::string& AResponse) override;
  // The file of the store's (OnCreateMessageFile) for an APPEND message
  // literal at least AppendFileThreshold long, given at the top level of
  // the arguments by a logged-in session: a TqxImap4AppendFile. Only while
  // no command of the connection runs (so that its session holds still);
  // otherwise, and for anything else, none.
  std::shared_ptr<TqxLiteralSink> CreateLiteralSink(TqxCommandConnection& AConnection, std::string_view ACommandText,
                                                    std::span<const std::string> AEarlierLiterals,
                                                    int64_t ASize) override;

  // Responses. The tag of every tagged form is the command's, or "*" when
  // it has none.
  void SendUntagged(TqxCommandConnection& AConnection, const std::string& AText, const std::string& ACommand);
  void SendTagged(TqxCommandConnection& AConnection, const TqxImap4CommandParams& AParams, const std::string& AText);
  // SendTagged; the connection closes once the line has been written.
  void SendTaggedAndClose(TqxCommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                          const std::string& AText);
  // The untagged lines (taken by the connection), then the tagged line, in
  // batches as the socket takes them; fires no OnSendResponse.
  void SendLinesAndTagged(TqxCommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                          std::unique_ptr<TqxStringList> ALines, const std::string& AText);

  // Each raises EqxImap4ServerError; nothing else of the command runs.
  [[noreturn]] static void RaiseBad(const TqxImap4CommandParams& AParams, const std::string& AText);
  [[noreturn]] static void RaiseNo(const TqxImap4CommandParams& AParams, const std::string& AText);
  [[noreturn]] static void RaiseParseError(const TqxImap4CommandParams& AParams);
  [[noreturn]] static void RaiseBadState(const TqxImap4CommandParams& AParams);
  // BAD "Must issue a STARTTLS command first" when UseTLS is
  // stExplicitRequire and the connection runs in clear.
  void CheckTlsRequired(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams);
  // BAD "Bad state for " + command when State is not among AAllowed.
  static void CheckState(const TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                         TqxImap4ConnectionStates AAllowed);
  // When AState differs from State: sets it, clears SelectedMailBox and
  // fires OnStateChanged.
  void SetConnectionState(TqxImap4CommandConnection& AConnection, TqxImap4ConnectionState AState);
  // "tag" or "*": what the tagged forms start with.
  static std::string ResponseTag(const TqxImap4CommandParams& AParams);

  // The storage steps of the connection's commands: the storage events
  // with their answers preset (TqxImap4StorageSteps).
  TqxImap4StorageSteps Storage(TqxImap4CommandConnection& AConnection) noexcept { return {*this, AConnection}; }

  // The session's view of its selected mailbox. Brought up to date with
  // the store when the mailbox's version has moved (every time when the
  // store keeps none); the client is told nothing yet. A selected mailbox
  // that no longer exists has lost all its messages.
  void RefreshMailBoxView(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams);
  // The refresh through OnGetMessageChanges, from the view's version to
  // AVersion (the store's, just read): false when the store could not say,
  // and the mailbox is to be listed.
  bool ApplyMessageChanges(TqxImap4CommandConnection& AConnection, uint64_t AVersion);
  // What the client is owed before a command's tagged OK, after a refresh:
  // EXPUNGE (not after FETCH, STORE or SEARCH, RFC 3501 7.4.1), EXISTS and
  // RECENT for new messages, FLAGS for new keywords, and FETCH FLAGS for
  // flags changed by others. A store failure here only puts it off.
  void ReportMailBoxChanges(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams);

  // The account decision every login mechanism shares (TqxImap4LoginSteps).
  TqxImap4LoginSteps LoginSteps(TqxImap4CommandConnection& AConnection) noexcept { return {*this, AConnection}; }
  // The guard's word on AAuthorized (AAuthorized itself without a guard).
  // A refusal resets the session and answers NO [AUTHENTICATIONFAILED]
  // "<command> failed" (RFC 5530): at once, or after the guard's wait, for
  // which no worker is held and the connection's further input waits
  // (SendResponseLater). True when the login may go on; false when the
  // refusal is answered (or on its way) and the caller must stop.
  bool CheckLogin(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams, bool AAuthorized);
  // PLAIN (RFC 4616): AResponse is the client's base64 message, from the
  // command line (SASL-IR) or the continuation line.
  void AuthenticatePlain(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                         const std::string& AResponse);
  // The continuation of AUTHENTICATE PLAIN without an initial response.
  void ProcessPlainResponse(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // AUTHENTICATE CRAM-MD5 up to its challenge.
  void StartCramMD5(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // The continuation of AUTHENTICATE CRAM-MD5: the client's one answer line.
  void ProcessCramMD5Response(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // AUTHENTICATE NTLM: a new conversation; AInitial, the first token given
  // on the command line (SASL-IR), or none.
  void StartNtlm(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                 const std::string* AInitial);
  // The continuation of AUTHENTICATE NTLM: each token line of the client,
  // until the connection's NtAuth completes or fails.
  void ProcessNtlmResponse(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // One token of the NTLM exchange. A proof the package refuses (a wrong
  // password, an unknown user, NTLMv1) is a failed login, through the
  // guard; a token that is no NTLM message aborts the exchange.
  void NtlmStep(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams, const std::string& ALine);

  // The command handlers, one per entry of the command table. Each runs
  // on a worker under the connection's command lock, after its entry's
  // TLS and state checks.
  void ProcessLogin(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessAuthenticate(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessLogout(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessCapability(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessList(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessCreate(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessDelete(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessRename(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessLsub(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessSubscribe(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessUnsubscribe(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessSelect(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessExamine(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessStatus(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessNoop(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessCheck(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessStartTls(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessSearch(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessCopy(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessStore(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessAppend(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessClose(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessExpunge(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessFetch(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessUidSearch(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessUidCopy(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessUidStore(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessUidFetch(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // IDLE (RFC 2177): "+ idling", then news as it comes, until DONE. The
  // session holds no worker meanwhile: DONE comes as a line of its own.
  void ProcessIdle(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessDone(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // Leaves the IDLE of AConnection with its tagged answer. Under the
  // connection's command lock.
  void EndIdle(TqxImap4CommandConnection& AConnection, const std::string& AAnswer);
  // Tells an idling session its news. Under the command lock.
  void ReportIdleChanges(TqxImap4CommandConnection& AConnection);
  // NOTIFY (RFC 5465): NOTIFY NONE and NOTIFY SET [STATUS] groups.
  void ProcessNotify(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // Replaces the session's NOTIFY state; with STATUS, the watched
  // mailboxes' STATUS lines go out.
  void StartNotify(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                   TqxImap4NotifySet ASet);
  void StopNotify(TqxImap4CommandConnection& AConnection);
  // News told with no command in progress. Under the command lock.
  void ReportNotifyPush(TqxImap4CommandConnection& AConnection);
  // Wakes a NOTIFY session on a pool worker, once however often asked
  // before it runs.
  void QueueNotifyReport(std::shared_ptr<TqxUserConnection> AConnection,
                         std::shared_ptr<TqxImap4NotifySession> ASession);
  // The queued look itself, on a pool worker: ReportNotifyPush under the
  // command lock, while ASession is still the connection's.
  void RunNotifyReport(TqxImap4CommandConnection& AConnection, const std::shared_ptr<TqxImap4NotifySession>& ASession);
  // How long a look waits for a client that is still reading a long answer.
  static constexpr uint32_t cNotifyRetryDelay = 250;
  // Wakes every NOTIFY session; with ANote, only AUserName's, after
  // queueing the change for each (marked as its own for AOrigin's).
  void WakeNotifySessions(const TqxImap4MailBoxChangeNote* ANote = nullptr, const std::string& AUserName = {},
                          const TqxImap4CommandConnection* AOrigin = nullptr);
  // MOVE and UID MOVE (RFC 6851).
  void ProcessMove(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessUidMove(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // UNSELECT (RFC 3691): CLOSE without removing anything.
  void ProcessUnselect(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // NAMESPACE (RFC 2342): one personal namespace.
  void ProcessNamespace(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // ID (RFC 2971): the server's name; what the client says of itself is
  // only checked for syntax.
  void ProcessId(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // ENABLE (RFC 5161): IMAP4rev2 is the one that changes the session.
  void ProcessEnable(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // UIDPLUS (RFC 4315): EXPUNGE of the \Deleted messages in a UID set.
  void ProcessUidExpunge(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // The handler of every command not in the table.
  void ProcessInvalidCommand(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  // BAD for a literal8 in a command other than APPEND (RFC 3516 4.2): the
  // one announced (before its bytes are asked for), or any the command
  // carries (a non-synchronising one came with the command).
  static void CheckLiteral8Command(const TqxImap4CommandParams& AParams);
  static void CheckLiteral8(const TqxImap4CommandParams& AParams);
  // The arguments of a command, all of them: BAD parse error when they
  // are malformed or when their count is not ACount (any count when 0).
  static TqxImap4Arguments CommandArguments(const TqxImap4CommandParams& AParams, size_t ACount = 0);
  // The native name of a mailbox argument (an astring in modified UTF-7,
  // or with AUtf8 in UTF-8); nothing for another kind of argument, raw
  // 8-bit bytes (invalid UTF-8 with AUtf8) or a name that decodes to
  // nothing. INBOX, in any case, is spelled "INBOX", also as the first
  // level of a longer name; with ACreate, separators at the end are
  // dropped (RFC 3501 6.3.3).
  std::optional<std::string> MailBoxName(const TqxImap4Argument& AArgument, bool ACreate = false,
                                         bool AUtf8 = false) const;
  // The same; BAD parse error instead of nothing.
  std::string MailBoxName(const TqxImap4CommandParams& AParams, const TqxImap4Argument& AArgument,
                          bool ACreate = false) const;
  // UTF8=ACCEPT: a native mailbox name as the command's answer spells it
  // (UTF-8 once enabled, modified UTF-7 before), and a name or pattern
  // from the client as the store spells it (nothing for bytes the
  // session may not send).
  static std::string WireMailBoxName(const TqxImap4CommandParams& AParams, const std::string& AName);
  static std::optional<std::string> NativeMailBoxText(const std::string& AText, bool AUtf8);
  // The shared body of SEARCH and UID SEARCH: every key of RFC 3501 6.4.4
  // over the session's view, read with the argument tokenizer (BAD with the
  // reason for malformed criteria, NO [BADCHARSET] for a charset other than
  // UTF-8 and US-ASCII). With OnSearchMessage set, the host sees every
  // message with its text first and its decision stands; criteria the
  // engine cannot read are refused only for a message the host leaves
  // undecided. Otherwise a message's text is read only when a key needs it.
  void ProcessSearchMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams, bool AUseUID);
  // SORT and UID SORT (RFC 5256), with RETURN (ESORT, RFC 5267) and
  // PARTIAL (RFC 9394).
  void ProcessSort(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessUidSort(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessSortMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams, bool AUseUID);
  // THREAD and UID THREAD (RFC 5256): ORDEREDSUBJECT and REFERENCES.
  void ProcessThread(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessUidThread(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);
  void ProcessThreadMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams, bool AUseUID);
  // CONTEXT=SEARCH and CONTEXT=SORT (RFC 5267 4). BAD for UPDATE or
  // CONTEXT in RETURN while the extension of the command (ASort: SORT) is
  // off, and for an UPDATE whose tag names a live context.
  void CheckSearchContextRequest(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                 const TqxImap4SearchReturn& AReturn, bool ASort);
  // Keeps the result of the command AParams as a live context, given its
  // result, "$" as the command saw it and, for SORT, the sort values;
  // "* NO [NOUPDATE tag]" instead when the session has too many, or when
  // the criteria name messages by sequence number, which would not stay
  // on the same messages.
  void KeepSearchContext(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                         TqxImap4SearchContext AContext);
  // Runs every context again whose mailbox view has moved and sends the
  // ESEARCH updates. For ReportMailBoxChanges where it may report
  // expunges: with ABeforeExpunges before the EXPUNGE lines, when there
  // are any, so that a removal is told by the number the client still
  // knows; then after the rest of the news, for arrivals and flags.
  void ReportSearchContextUpdates(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                  bool ABeforeExpunges);
  // The context's search over the view now: the result by UID in its
  // order; its sort values are brought up to date.
  std::vector<uint32_t> RunSearchContext(TqxImap4CommandConnection& AConnection, TqxImap4SearchContext& AContext);
  // CANCELUPDATE "tag" ... (RFC 5267 4.5): ends those contexts, all or
  // none; NO for a tag that names none.
  void ProcessCancelUpdate(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);

  // The summary of an opened mailbox, over its whole message list, after
  // AssignMissingUIDs. With AClaimRecent (SELECT) the messages recent in
  // the store become this session's recent ones (ClaimRecent); EXAMINE and
  // STATUS count them without taking them. UIDNext is never below the
  // highest UID + 1. Nothing else is written back.
  std::unique_ptr<TqxImap4ServerMailBoxInfo> BuildMailBoxInfo(TqxImap4CommandConnection& AConnection,
                                                              const TqxImap4CommandParams& AParams,
                                                              TqxImap4MessageList& AMessages,
                                                              TqxImap4MailBoxItem& AMailBox, bool AClaimRecent);
  // IMAP4rev2 (RFC 9051) differences, for sessions that enabled it.
  // BAD for CHECK in a rev2 session: RFC 9051 removed it (NOOP does its work).
  static void CheckImap4Rev2Check(const TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams);
  // BAD for the RECENT status item in a rev2 session (STATUS, LIST RETURN
  // (STATUS ...)): rev2 has none.
  static void CheckImap4Rev2StatusItem(const TqxImap4CommandConnection& AConnection,
                                       const TqxImap4CommandParams& AParams, const std::string& AItem);
  // LIST with selection options, several patterns or return options.
  void ProcessListExtended(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                           const TqxImap4Arguments& AArgs);
  // The shared bodies of SELECT/EXAMINE, LIST/LSUB and SUBSCRIBE/UNSUBSCRIBE.
  void ProcessSelectMailBox(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams, bool AReadOnly);
  void ProcessListMailBoxes(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams, bool AAll);
  void ProcessSubscription(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams, bool ASubscribe);
  // The shared bodies of FETCH, STORE and COPY (AUseUID for the UID forms)
  // and of EXPUNGE and CLOSE.
  void ProcessFetchMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams, bool AUseUID);
  // The FETCH answers from AProgress's next message on, until the set is
  // done (then the completion) or the client has not taken enough of its
  // output (OutputCeiling): then the rest waits, with no worker, for the
  // client to read (SuspendCommand).
  void ContinueFetch(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams,
                     std::shared_ptr<TqxImap4FetchProgress> AProgress);
  void ProcessStoreMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams, bool AUseUID);
  // AMove: MOVE (RFC 6851), the originals removed once copied.
  void ProcessCopyMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams, bool AUseUID,
                           bool AMove = false);
  // AUidSet, when given, limits the removal to the messages with those UIDs.
  void ProcessExpungeMessages(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams, bool AClose,
                              const std::string* AUidSet = nullptr);

public:
  // The regular expression of a LIST pattern: "%" is any run without
  // ASeparator, "*" any run at all, every other character itself. A run
  // of wildcards is one wildcard ("*" when it holds one): it matches the
  // same names with fewer states for the matcher to follow.
  static std::string MailBoxPatternToRegEx(std::string_view APattern, char ASeparator);
  // Longer than any name a client types, short enough that matching a
  // long name stays quick whatever the pattern holds.
  static constexpr size_t MaxMailBoxPatternLength = 512;

private:
  std::atomic<TqxImap4AuthMode> FUseAuth{imUseBoth};
  std::atomic<uint8_t> FSaslFlags{TqxServerSaslFlags{ssUsePlain, ssUseCramMD5, ssUseNTLM}.Bits()};
  TqxMailUserAccountList FUserAccounts;
  TqxStringList FCapabilities;
  std::atomic<char> FMailBoxSeparator{'/'};
  std::atomic<int64_t> FMaxLineLengthBeforeLogin{cDefaultMaxLineLengthBeforeLogin};
  std::atomic<uint64_t> FExtensions{0};
  std::atomic<int64_t> FAppendFileThreshold{cDefaultAppendFileThreshold};
  std::mutex FIdlersLock;
  // The sessions in IDLE, by address; an expired entry is a closed one.
  std::unordered_map<TqxImap4CommandConnection*, std::weak_ptr<TqxUserConnection>> FIdlers;  // guarded by FIdlersLock
  // The sessions with NOTIFY set, woken like those in IDLE.
  struct TqxNotifier {
    std::weak_ptr<TqxUserConnection> Connection;
    std::shared_ptr<TqxImap4NotifySession> Session;
  };
  std::unordered_map<TqxImap4CommandConnection*, TqxNotifier> FNotifiers;  // guarded by FIdlersLock
  // Counts NotifyMailBoxChanged calls; 0 while the store has made none, and
  // then every look asks every watched mailbox's version.
  std::atomic<uint64_t> FMessageChanges{0};
  std::string FHostName;
  mutable std::mutex FNtlmAccountsLock;
  std::shared_ptr<const TqxNtlmAccountDatabase> FNtlmAccounts;  // guarded by FNtlmAccountsLock
  TqxImap4FetchCache FFetchCache;
};

}  // namespace qx
