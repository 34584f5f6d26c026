#include "imap/qxImap4Server.h"

#include "common/qxTextUtils.h"
#include "imap/qxImap4StorageError.h"
#include "net/qxSocket.h"
#include "security/qxSspiAuth.h"
#include "security/qxTlsStream.h"

namespace qx {

TqxImap4Server::TqxImap4Server() {
  SetPort(cDefaultPort);
  SetServerName(cDefaultServerName);
  SetMaxLineLength(cDefaultMaxLineLength);
  FUserAccounts.SetCaseInsensitive(true);
}

TqxImap4Server::~TqxImap4Server() {
  try {
    Stop();
  } catch (...) {
  }
  // An attached store clears our events here, while they still exist.
  NotifyFree();
}

void TqxImap4Server::SetUseAuth(TqxImap4AuthMode AValue) noexcept {
  if (AValue == imUseIMAPLogin || AValue == imUseSASL || AValue == imUseBoth) FUseAuth.store(AValue);
}

std::string TqxImap4Server::GetHostName() const { return FHostName.empty() ? GetLocalHostName() : FHostName; }

std::shared_ptr<const TqxNtlmAccountDatabase> TqxImap4Server::NtlmAccounts() const {
  std::lock_guard Guard(FNtlmAccountsLock);
  return FNtlmAccounts;
}

void TqxImap4Server::SetNtlmAccounts(std::shared_ptr<const TqxNtlmAccountDatabase> AValue) {
  std::lock_guard Guard(FNtlmAccountsLock);
  FNtlmAccounts = std::move(AValue);
}

std::string TqxImap4Server::GenerateChallenge() { return GenerateMessageId(GetHostName()); }

void TqxImap4Server::DoCreateUserAccount(TqxImap4CommandConnection& AConnection, const std::string& AUserName,
                                         std::unique_ptr<TqxMailUserAccountItem>& Account) {
  if (OnCreateUserAccount) OnCreateUserAccount(*this, AConnection, AUserName, Account);
}

void TqxImap4Server::DoAuthenticate(TqxImap4CommandConnection& AConnection, TqxMailUserAccountItem*& Account,
                                    const std::string& AUserName, bool& IsAuthorized, bool& Handled) {
  if (OnAuthenticate) OnAuthenticate(*this, AConnection, Account, AUserName, IsAuthorized, Handled);
}

void TqxImap4Server::DoStateChanged(TqxImap4CommandConnection& AConnection) {
  if (OnStateChanged) OnStateChanged(*this, AConnection);
}

void TqxImap4Server::DoGetMailBoxes(TqxImap4CommandConnection& AConnection, const std::string& ASelectedMailBox,
                                    TqxImap4MailBoxList& AMailBoxes) {
  if (OnGetMailBoxes) OnGetMailBoxes(*this, AConnection, ASelectedMailBox, AMailBoxes);
}

void TqxImap4Server::DoUpdateMailBox(TqxImap4CommandConnection& AConnection, TqxImap4MailBoxItem& AMailBox,
                                     bool& Success) {
  if (OnUpdateMailBox) OnUpdateMailBox(*this, AConnection, AMailBox, Success);
}

void TqxImap4Server::DoCreateMailBox(TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                     bool& Success) {
  if (OnCreateMailBox) OnCreateMailBox(*this, AConnection, AMailBox, Success);
}

void TqxImap4Server::DoDeleteMailBox(TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                     bool& Success) {
  if (OnDeleteMailBox) OnDeleteMailBox(*this, AConnection, AMailBox, Success);
}

void TqxImap4Server::DoRenameMailBox(TqxImap4CommandConnection& AConnection, const std::string& ACurrentName,
                                     const std::string& ANewName, bool& Success) {
  if (OnRenameMailBox) OnRenameMailBox(*this, AConnection, ACurrentName, ANewName, Success);
}

void TqxImap4Server::DoGetMessages(TqxImap4CommandConnection& AConnection, TqxImap4MessageList& AMessages,
                                   const std::string& AMailBox, bool& Success) {
  if (OnGetMessages) OnGetMessages(*this, AConnection, AMessages, AMailBox, Success);
}

void TqxImap4Server::DoGetMessagesEx(TqxImap4CommandConnection& AConnection, TqxImap4MessageList& AMessages,
                                     const std::string& AMailBox, const TqxImap4MessageFilter& AFilter,
                                     bool& Success, bool& Handled) {
  if (OnGetMessagesEx) OnGetMessagesEx(*this, AConnection, AMessages, AMailBox, AFilter, Success, Handled);
}

void TqxImap4Server::DoUpdateMessages(TqxImap4CommandConnection& AConnection, TqxImap4MessageList& AMessages,
                                      const std::string& AMailBox, bool& Success) {
  if (OnUpdateMessages) OnUpdateMessages(*this, AConnection, AMessages, AMailBox, Success);
}

void TqxImap4Server::DoDeleteMessage(TqxImap4CommandConnection& AConnection, TqxImap4MessageItem& AMessage,
                                     const std::string& AMailBox, bool& Success) {
  if (OnDeleteMessage) OnDeleteMessage(*this, AConnection, AMessage, AMailBox, Success);
}

void TqxImap4Server::DoGetMessageSource(TqxImap4CommandConnection& AConnection, TqxStringList& AMessageSource,
                                        const std::string& AMessageName, const std::string& AMailBox,
                                        bool& Success) {
  if (OnGetMessageSource) OnGetMessageSource(*this, AConnection, AMessageSource, AMessageName, AMailBox, Success);
}

void TqxImap4Server::DoGetMessageHeader(TqxImap4CommandConnection& AConnection, TqxStringList& AMessageHeader,
                                        const std::string& AMessageName, const std::string& AMailBox,
                                        bool& Success) {
  if (OnGetMessageHeader) OnGetMessageHeader(*this, AConnection, AMessageHeader, AMessageName, AMailBox, Success);
}

void TqxImap4Server::DoSearchMessage(TqxImap4CommandConnection& AConnection, TqxImap4MessageItem& AMessage,
                                     const TqxStringList& AMessageSource, bool& Matches, bool& Handled) {
  if (OnSearchMessage) OnSearchMessage(*this, AConnection, AMessage, AMessageSource, Matches, Handled);
}

void TqxImap4Server::DoAppendMessage(TqxImap4CommandConnection& AConnection, TqxMailMessageFlags AFlags,
                                     TDateTime ADate, const TqxStringList& AMessageSource,
                                     const std::string& AMailBox, bool& Success) {
  if (OnAppendMessage) OnAppendMessage(*this, AConnection, AFlags, ADate, AMessageSource, AMailBox, Success);
}

void TqxImap4Server::DoAppendMessageEx(TqxImap4CommandConnection& AConnection, TqxImap4MessageItem& AMessage,
                                       const TqxStringList& AMessageSource, const std::string& AMailBox,
                                       bool& Success) {
  if (OnAppendMessageEx) OnAppendMessageEx(*this, AConnection, AMessage, AMessageSource, AMailBox, Success);
}

void TqxImap4Server::DoGetMailBoxVersion(TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                         uint64_t& Version) {
  if (OnGetMailBoxVersion) OnGetMailBoxVersion(*this, AConnection, AMailBox, Version);
}

void TqxImap4Server::DoClaimRecent(TqxImap4CommandConnection& AConnection, TqxImap4MessageList& AMessages,
                                   const std::string& AMailBox, bool& Success) {
  if (OnClaimRecent) OnClaimRecent(*this, AConnection, AMessages, AMailBox, Success);
}

void TqxImap4Server::DoBeginUpdateMessages(TqxImap4CommandConnection& AConnection, const std::string& AMailBox) {
  if (OnBeginUpdateMessages) OnBeginUpdateMessages(*this, AConnection, AMailBox);
}

void TqxImap4Server::DoEndUpdateMessages(TqxImap4CommandConnection& AConnection, const std::string& AMailBox,
                                         bool& Success) {
  if (OnEndUpdateMessages) OnEndUpdateMessages(*this, AConnection, AMailBox, Success);
}

std::shared_ptr<TqxUserConnection> TqxImap4Server::CreateDefaultConnection() {
  return std::make_shared<TqxImap4CommandConnection>();
}

int64_t TqxImap4Server::DataLimit(TqxCommandConnection& AConnection) {
  const int64_t Limit = TqxTcpCommandServer::DataLimit(AConnection);
  if (AConnection.LoggedIn()) return Limit;
  const int64_t BeforeLogin = MaxLineLengthBeforeLogin();
  return Limit > 0 && Limit < BeforeLogin ? Limit : BeforeLogin;
}

int64_t TqxImap4Server::LineLimit(TqxCommandConnection& AConnection) {
  if (!AConnection.LoggedIn()) return MaxLineLengthBeforeLogin();
  const int64_t Limit = TqxTcpCommandServer::LineLimit(AConnection);
  return Limit <= 0 ? 0 : std::max(Limit, cMinLineLength);
}

void TqxImap4Server::DoLineTooLong(TqxCommandConnection& AConnection, const std::string& ATag,
                                   bool& ACloseConnection) {
  if (!AConnection.LoggedIn()) {
    // Whoever sends such lines before logging in is no client worth the
    // memory.
    SendResponseAndClose(AConnection, {}, "* BYE Command line too long");
    return;
  }
  ACloseConnection = false;
  SendResponse(AConnection, {}, (ATag.empty() ? std::string("*") : ATag) + " BAD Command line too long");
}

void TqxImap4Server::SendFarewell(TqxUserConnection& AConnection, TqxFarewell AReason) {
  auto& Connection = CommandConnection(AConnection);
  {
    std::lock_guard Guard(Connection.ConnectionLock());
    if (!Connection.Active() || Connection.TlsRequested()) return;
    const auto* Tls = dynamic_cast<const TqxTlsNetworkStream*>(Connection.NetworkStream());
    if (Tls != nullptr && !Tls->SessionReady()) return;
  }
  const char* Text = "Server shutting down";
  switch (AReason) {
    case TqxFarewell::fwTooManyConnections:
      Text = "Too many connections";
      break;
    case TqxFarewell::fwAddressRefused:
      Text = "Connection refused for your address";
      break;
    case TqxFarewell::fwLineTimeOut:
      Text = "Autologout; command line not finished in time";
      break;
    case TqxFarewell::fwLoginTimeOut:
      Text = "Autologout; not logged in in time";
      break;
    case TqxFarewell::fwShutdown:
      break;
  }
  SendUntagged(Connection, std::string("BYE ") + Text, {});
}

void TqxImap4Server::DoAcceptConnection(TqxUserConnection& AConnection, bool& Handled) {
  Handled = false;
  TqxTcpCommandServer::DoAcceptConnection(AConnection, Handled);
  if (!Handled) SendUntagged(CommandConnection(AConnection), "OK IMAP4rev1 " + ServerName() + " Ready", {});
}

void TqxImap4Server::RegisterCommands(TqxTcpCommandList& ACommands) {
  TqxTcpCommandServer::RegisterCommands(ACommands);
  using S = TqxImap4Server;
  const TqxImap4ConnectionStates All = TqxImap4CommandInfo::cAllStates;
  const TqxImap4ConnectionStates NotAuthenticated{csNotAuthenticated};
  const TqxImap4ConnectionStates Authenticated{csAuthenticated, csSelected};
  const TqxImap4ConnectionStates Selected{csSelected};
  const auto Add = [&](const char* AName, TqxImap4CommandInfo::THandler AHandler, TqxImap4ConnectionStates AStates,
                       bool ACheckTls) {
    ACommands.Add(std::make_unique<TqxImap4CommandInfo>(AName, *this, AHandler, std::string(), AStates, ACheckTls));
  };
  Add("LOGIN", &S::ProcessLogin, NotAuthenticated, true);
  Add("AUTHENTICATE", &S::ProcessAuthenticate, NotAuthenticated, true);
  Add("LOGOUT", &S::ProcessLogout, All, false);
  Add("CAPABILITY", &S::ProcessCapability, All, false);
  Add("LIST", &S::ProcessList, Authenticated, true);
  Add("CREATE", &S::ProcessCreate, Authenticated, true);
  Add("DELETE", &S::ProcessDelete, Authenticated, true);
  Add("RENAME", &S::ProcessRename, Authenticated, true);
  Add("LSUB", &S::ProcessLsub, Authenticated, true);
  Add("SUBSCRIBE", &S::ProcessSubscribe, Authenticated, true);
  Add("UNSUBSCRIBE", &S::ProcessUnsubscribe, Authenticated, true);
  Add("SELECT", &S::ProcessSelect, Authenticated, true);
  Add("EXAMINE", &S::ProcessExamine, Authenticated, true);
  Add("STATUS", &S::ProcessStatus, Authenticated, true);
  Add("NOOP", &S::ProcessNoop, All, false);
  Add("CHECK", &S::ProcessCheck, All, false);
  // STARTTLS has a rule of its own instead of the requirement check.
  Add("STARTTLS", &S::ProcessStartTls, All, false);
  Add("SEARCH", &S::ProcessSearch, Selected, true);
  Add("COPY", &S::ProcessCopy, Selected, true);
  Add("STORE", &S::ProcessStore, Selected, true);
  Add("APPEND", &S::ProcessAppend, Authenticated, true);
  Add("CLOSE", &S::ProcessClose, Selected, true);
  Add("EXPUNGE", &S::ProcessExpunge, Selected, true);
  Add("FETCH", &S::ProcessFetch, Selected, true);
  Add("UID SEARCH", &S::ProcessUidSearch, Selected, true);
  Add("UID COPY", &S::ProcessUidCopy, Selected, true);
  Add("UID STORE", &S::ProcessUidStore, Selected, true);
  Add("UID FETCH", &S::ProcessUidFetch, Selected, true);
  Add("UID EXPUNGE", &S::ProcessUidExpunge, Selected, true);
  Add("IDLE", &S::ProcessIdle, Authenticated, true);
  Add("DONE", &S::ProcessDone, All, false);
  Add("MOVE", &S::ProcessMove, Selected, true);
  Add("UID MOVE", &S::ProcessUidMove, Selected, true);
  Add("UNSELECT", &S::ProcessUnselect, Selected, true);
  Add("NAMESPACE", &S::ProcessNamespace, Authenticated, true);
  Add("ID", &S::ProcessId, All, false);
  Add("ENABLE", &S::ProcessEnable, TqxImap4ConnectionStates{csAuthenticated}, true);
  Add("SORT", &S::ProcessSort, Selected, true);
  Add("UID SORT", &S::ProcessUidSort, Selected, true);
  Add("THREAD", &S::ProcessThread, Selected, true);
  Add("UID THREAD", &S::ProcessUidThread, Selected, true);
  Add("CANCELUPDATE", &S::ProcessCancelUpdate, Selected, true);
  Add("NOTIFY", &S::ProcessNotify, Authenticated, true);
}

void TqxImap4Server::DoCreateCommandParams(TqxCommandConnection& AConnection,
                                           std::unique_ptr<TqxTcpCommandParams>& AParams) {
  TqxTcpCommandServer::DoCreateCommandParams(AConnection, AParams);
  if (!AParams) AParams = std::make_unique<TqxImap4CommandParams>();
}

std::unique_ptr<TqxTcpCommandInfo> TqxImap4Server::CreateCustomCommandInfo(TqxTcpCommandParams& AParams) {
  return std::make_unique<TqxImap4CommandInfo>(AParams.Command(), *this, &TqxImap4Server::ProcessInvalidCommand);
}

void TqxImap4Server::DoCommandError(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams,
                                    const std::exception& E) {
  TqxTcpCommandServer::DoCommandError(AConnection, AParams, E);
  const auto* Params = dynamic_cast<const TqxImap4CommandParams*>(&AParams);
  const std::string Tag = Params ? ResponseTag(*Params) : "*";
  // The failure itself is what the server reports next; a connection that
  // cannot take its BAD line must not replace it with a socket error.
  try {
    SendResponse(AConnection, AParams.Command(), Tag + " BAD " + Trim(E.what()));
  } catch (const std::exception&) {
  }
}

void TqxImap4Server::CleanupServer() {
  FCapabilities.Clear();
  FUserAccounts.Clear();
  TqxTcpCommandServer::CleanupServer();
}

std::string TqxImap4Server::ResponseTag(const TqxImap4CommandParams& AParams) {
  return AParams.Tag().empty() ? std::string("*") : AParams.Tag();
}

void TqxImap4Server::SendUntagged(TqxCommandConnection& AConnection, const std::string& AText,
                                  const std::string& ACommand) {
  SendResponse(AConnection, ACommand, "* " + AText);
}

void TqxImap4Server::SendTagged(TqxCommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                const std::string& AText) {
  // Every command that completes is a chance to tell the session what
  // changed in its mailbox (RFC 3501 7: untagged data before the tagged OK).
  if (AText.starts_with("OK"))
    if (auto* Connection = dynamic_cast<TqxImap4CommandConnection*>(&AConnection))
      ReportMailBoxChanges(*Connection, AParams);
  SendResponse(AConnection, AParams.Command(), ResponseTag(AParams) + " " + AText);
}

void TqxImap4Server::SendTaggedAndClose(TqxCommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                        const std::string& AText) {
  SendResponseAndClose(AConnection, AParams.Command(), ResponseTag(AParams) + " " + AText);
}

void TqxImap4Server::SendLinesAndTagged(TqxCommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                        std::unique_ptr<TqxStringList> ALines, const std::string& AText) {
  SendMultipleLines(AConnection, std::move(ALines), ResponseTag(AParams) + " " + AText);
}

void TqxImap4Server::RaiseBad(const TqxImap4CommandParams& AParams, const std::string& AText) {
  throw EqxImap4ServerError(ResponseTag(AParams) + " BAD " + AText, AParams.Command(), AParams.Tag());
}

void TqxImap4Server::RaiseNo(const TqxImap4CommandParams& AParams, const std::string& AText) {
  throw EqxImap4ServerError(ResponseTag(AParams) + " NO " + AText, AParams.Command(), AParams.Tag());
}

void TqxImap4Server::RaiseParseError(const TqxImap4CommandParams& AParams) {
  RaiseBad(AParams, AParams.Command() + " parse error");
}

void TqxImap4Server::RaiseBadState(const TqxImap4CommandParams& AParams) {
  RaiseBad(AParams, "Bad state for " + AParams.Command());
}

void TqxImap4Server::CheckTlsRequired(TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams) {
  if (UseTLS() == stExplicitRequire && !IsTls(AConnection)) RaiseBad(AParams, "Must issue a STARTTLS command first");
}

void TqxImap4Server::CheckState(const TqxImap4CommandConnection& AConnection, const TqxImap4CommandParams& AParams,
                                TqxImap4ConnectionStates AAllowed) {
  if (!AAllowed.Contains(AConnection.State())) RaiseBadState(AParams);
}

void TqxImap4Server::SetConnectionState(TqxImap4CommandConnection& AConnection, TqxImap4ConnectionState AState) {
  if (AConnection.FState == AState) return;
  AConnection.FState = AState;
  if (AState != csNotAuthenticated) NoteLoggedIn(AConnection);
  AConnection.FSelectedMailBox.clear();
  AConnection.FSelectedMailBoxKey.clear();
  AConnection.FMailBoxView.Clear();
  AConnection.EndSearchContexts();
  DoStateChanged(AConnection);
}

}  // namespace qx
