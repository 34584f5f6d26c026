#include "lmtp/qxLmtpServer.h"

#include <unistd.h>

#include "lmtp/qxLmtpDataHandler.h"

namespace qx {

namespace {

// Handlers must not leak into the log or the peer; a client learns only
// that the server failed.
constexpr char cInternalError[] = "421 4.3.0 Internal server error, closing connection";

std::string LocalHostName() {
  char Name[256] = {};
  if (::gethostname(Name, sizeof(Name) - 1) != 0 || Name[0] == '\0') return "localhost";
  return Name;
}

}  // namespace

void TqxLmtpConnection::ResetTransaction() {
  FSender.reset();
  FRecipients.clear();
  FSmtpUtf8 = false;
}

TqxLmtpServer::TqxLmtpServer() : FHostName(LocalHostName()) {
  SetPort(cDefaultPort);
  // Replies are short and the client waits for each group of them.
  SetTcpNoDelay(true);
}

TqxLmtpServer::~TqxLmtpServer() { Stop(); }

TqxLmtpConnection& TqxLmtpServer::LmtpConnection(TqxCommandConnection& AConnection) {
  auto* Connection = dynamic_cast<TqxLmtpConnection*>(&AConnection);
  if (!Connection) throw EqxTcpServerError(cConnectionNotCreated, cConnectionNotCreatedErrorCode);
  return *Connection;
}

std::shared_ptr<TqxUserConnection> TqxLmtpServer::CreateDefaultConnection() {
  return std::make_shared<TqxLmtpConnection>();
}

std::shared_ptr<TqxUserConnection> TqxLmtpServer::CreateConnection() {
  auto Connection = TqxTcpCommandServer::CreateConnection();
  if (auto* Lmtp = dynamic_cast<TqxLmtpConnection*>(Connection.get()))
    InstallHandler(*Lmtp, std::make_shared<TqxLmtpDataHandler>(*this, *this));
  return Connection;
}

void TqxLmtpServer::DoAcceptConnection(TqxUserConnection& AConnection, bool& Handled) {
  Handled = false;
  TqxTcpCommandServer::DoAcceptConnection(AConnection, Handled);
  if (!Handled) SendResponse(CommandConnection(AConnection), "", "220 " + FHostName + " LMTP ready");
}

std::unique_ptr<TqxTcpCommandInfo> TqxLmtpServer::CreateCustomCommandInfo(TqxTcpCommandParams& AParams) {
  class TUnknown : public TqxTcpCommandInfo {
  public:
    using TqxTcpCommandInfo::TqxTcpCommandInfo;
    void Execute(TqxCommandConnection&, TqxTcpCommandParams&) override {
      throw EqxTcpCommandServerError("500 5.5.2 Unknown command", 0, Name());
    }
  };
  return std::make_unique<TUnknown>(AParams.Command());
}

void TqxLmtpServer::DoCommandError(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams,
                                   const std::exception&) {
  SendResponse(AConnection, AParams.Command(), cInternalError);
}

void TqxLmtpServer::DoMaxDataSizeError(TqxCommandConnection& AConnection, bool& Handled) {
  Handled = false;
  SendResponse(AConnection, "", "500 5.5.2 Line too long");
}

void TqxLmtpServer::DoResolveRecipient(TqxLmtpConnection& AConnection, TqxLmtpRecipient& ARecipient, bool& Found) {
  if (OnResolveRecipient) OnResolveRecipient(*this, AConnection, ARecipient, Found);
}

void TqxLmtpServer::DoDeliverMessage(TqxLmtpConnection& AConnection, const TqxLmtpRecipient& ARecipient,
                                     const TqxStringList& AMessage, TDateTime AArrival,
                                     TqxLmtpDeliveryStatus& AStatus) {
  if (OnDeliverMessage) OnDeliverMessage(*this, AConnection, ARecipient, AMessage, AArrival, AStatus);
}

void TqxLmtpServer::ProcessInput(TqxLmtpConnection& AConnection, TqxLmtpInputContext& AContext) {
  for (TqxLmtpInputUnit& Unit : AContext.Units) {
    // Whatever a client sends after QUIT is not run.
    if (AConnection.FQuit) return;
    if (Unit.IsMessage) {
      std::lock_guard Guard(AConnection.CommandLock());
      ProcessMessage(AConnection, Unit.Message);
      continue;
    }
    auto Params = CreateCommandParams(AConnection);
    Params->Parse(Unit.Line);
    if (TqxTcpCommandInfo* Info = CommandList().Find(Params->Command())) {
      ExecuteCommand(AConnection, *Info, *Params);
    } else {
      auto Custom = CreateCustomCommandInfo(*Params);
      ExecuteCommand(AConnection, *Custom, *Params);
    }
  }
}

}  // namespace qx
