#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "imap/qxImap4MailBoxView.h"
#include "imap/qxImap4NotifySession.h"
#include "imap/qxImap4Records.h"
#include "imap/qxImapUtils.h"
#include "server/qxCommandConnection.h"

namespace qx {

class TqxImap4Server;
class TqxImap4SearchContexts;

// The NTLM server side of AUTHENTICATE NTLM. Only its owner here needs to
// know it exists; the type comes with the NTLM acceptor.
class TqxNtAuthServerSspi;
struct TqxNtAuthServerSspiDeleter {
  void operator()(TqxNtAuthServerSspi* AObject) const noexcept;
};
using TqxNtAuthServerSspiPtr = std::unique_ptr<TqxNtAuthServerSspi, TqxNtAuthServerSspiDeleter>;

// There is no logout state: LOGOUT closes the connection.
enum TqxImap4ConnectionState : uint8_t { csNotAuthenticated, csAuthenticated, csSelected };
using TqxImap4ConnectionStates = TqxByteSet<TqxImap4ConnectionState, 3>;

// One IMAP client connection and its session. The session fields are read
// and written by the commands of this connection, which run one at a time
// under its command lock; read them elsewhere only from the server's
// events, which run there too.
class TqxImap4CommandConnection : public TqxCommandConnection {
public:
  TqxImap4CommandConnection();
  ~TqxImap4CommandConnection() override;

  // Clears UserName, Challenge, SelectedMailBox, the mailbox view and the
  // search contexts and NOTIFY state, sets State to csNotAuthenticated,
  // ReadOnly and Imap4Rev2 to false. Fires no OnStateChanged.
  void ResetSession();

  // Changed by the server's SetConnectionState, which fires OnStateChanged.
  TqxImap4ConnectionState State() const noexcept { return FState; }
  // Given at login (or taken from NTLM); the store finds the user's
  // mailboxes by it.
  const std::string& UserName() const noexcept { return FUserName; }
  void SetUserName(std::string AValue) { FUserName = std::move(AValue); }
  // The CRAM-MD5 challenge of a pending AUTHENTICATE; cleared when its one
  // answer has come, so that no answer counts twice.
  const std::string& Challenge() const noexcept { return FChallenge; }
  void SetChallenge(std::string AValue) { FChallenge = std::move(AValue); }
  // Native name (not UTF-7) of the selected mailbox; empty when none.
  const std::string& SelectedMailBox() const noexcept { return FSelectedMailBox; }
  void SetSelectedMailBox(std::string AValue) { FSelectedMailBox = std::move(AValue); }
  // The selected mailbox as every session that may open it names it: the
  // user, the mailbox and the UIDVALIDITY it had when it was selected (which
  // tells a UID given again after a change from the message that had it
  // before), for what is kept across sessions. Empty when none.
  const std::string& SelectedMailBoxKey() const noexcept { return FSelectedMailBoxKey; }
  void SetSelectedMailBoxKey(const std::string& AUIDValidity) {
    // Neither a user nor a mailbox name holds a NUL.
    FSelectedMailBoxKey = FUserName + '\0' + FSelectedMailBox + '\0' + AUIDValidity;
  }
  // The mailbox was selected with EXAMINE.
  bool ReadOnly() const noexcept { return FReadOnly; }
  void SetReadOnly(bool AValue) noexcept { FReadOnly = AValue; }
  // The NTLM object of the last AUTHENTICATE NTLM, or none. Owned: a
  // replaced one is freed.
  TqxNtAuthServerSspi* NtAuth() const noexcept { return FNtAuth.get(); }
  void SetNtAuth(TqxNtAuthServerSspiPtr AValue) noexcept { FNtAuth = std::move(AValue); }
  // The pending APPEND. Owned, made with the connection.
  TqxAppendMessageInfo& AppendInfo() noexcept { return *FAppendInfo; }
  // The session's view of SelectedMailBox; empty while none is selected.
  TqxImap4MailBoxView& MailBoxView() noexcept { return FMailBoxView; }
  // The tag of the IDLE in progress; empty when the session is not idling.
  const std::string& IdleTag() const noexcept { return FIdleTag; }
  bool Idling() const noexcept { return !FIdleTag.empty(); }
  // ENABLE UTF8=ACCEPT (RFC 6855) was given; for the rest of the session.
  bool Utf8Enabled() const noexcept { return FUtf8Enabled; }
  // Mailbox names and quoted strings travel as UTF-8: after ENABLE
  // UTF8=ACCEPT, and for IMAP4rev2, whose names are UTF-8 (RFC 9051 5.1).
  bool Utf8Strings() const noexcept { return FUtf8Enabled || FImap4Rev2; }
  // The session sent ENABLE IMAP4rev2 (RFC 9051): from then on it is
  // answered as rev2, until the session ends.
  bool Imap4Rev2() const noexcept { return FImap4Rev2; }
  // The live results of SEARCH and SORT RETURN (UPDATE) (RFC 5267); they
  // end with the selected mailbox. Made on first use: most sessions keep
  // none, and an idle session should cost little.
  TqxImap4SearchContexts& SearchContexts();
  bool HasSearchContexts() const noexcept;
  void EndSearchContexts() noexcept;
  // The session's NOTIFY SET (RFC 5465); none before it and after NOTIFY
  // NONE.
  const std::shared_ptr<TqxImap4NotifySession>& Notify() const noexcept { return FNotify; }
  // RFC 7162 3.1: a CONDSTORE-enabling command has been seen (ENABLE
  // CONDSTORE or QRESYNC, SELECT (CONDSTORE), a MODSEQ item or modifier,
  // STATUS HIGHESTMODSEQ): from then on every FETCH of changed flags
  // carries the message's MODSEQ. For the rest of the session.
  bool CondStoreEnabled() const noexcept { return FCondStoreEnabled || FQresyncEnabled; }
  // ENABLE QRESYNC (RFC 7162 3.2.3): VANISHED replaces EXPUNGE.
  bool QresyncEnabled() const noexcept { return FQresyncEnabled; }
  // The selected mailbox keeps MODSEQs: SELECT answered HIGHESTMODSEQ, not
  // NOMODSEQ.
  bool SelectedHasModSeq() const noexcept { return FSelectedHasModSeq; }

private:
  friend class TqxImap4Server;
  // Switches CONDSTORE on and records whether the selected mailbox keeps MODSEQs.
  friend class TqxImap4ModSeqSteps;

  TqxImap4ConnectionState FState = csNotAuthenticated;
  std::string FUserName;
  std::string FChallenge;
  std::string FSelectedMailBox;
  std::string FSelectedMailBoxKey;
  bool FReadOnly = false;
  TqxNtAuthServerSspiPtr FNtAuth;
  std::unique_ptr<TqxAppendMessageInfo> FAppendInfo;
  TqxImap4MailBoxView FMailBoxView;
  std::string FIdleTag;
  bool FUtf8Enabled = false;
  bool FImap4Rev2 = false;
  std::unique_ptr<TqxImap4SearchContexts> FSearchContexts;
  std::shared_ptr<TqxImap4NotifySession> FNotify;
  bool FCondStoreEnabled = false;
  bool FQresyncEnabled = false;
  bool FSelectedHasModSeq = false;
  // A report for this idling session is queued and has not run yet: more
  // news before it runs needs no second one. Any thread.
  std::atomic<bool> FIdleReportQueued{false};
};

}  // namespace qx
