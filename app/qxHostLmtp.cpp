#include "app/qxHostLmtp.h"

#include "app/qxHostCore.h"

namespace qx {

TqxHostLmtp::TqxHostLmtp(TqxImap4Server& AMailServer, const TqxLogEvent& ALog, const TqxLogEvent& AError,
                         const std::atomic<bool>& AStopping)
    : FLog(ALog), FStopping(AStopping), FDelivery(FServer, AMailServer) {
  // The callbacks are the core's members, read when a line is logged: a
  // host may set them after the LMTP side was made.
  FServer.OnStart = [this](TqxTcpServer&) { Log("Start LMTP Server"); };
  FServer.OnStop = [this](TqxTcpServer&) { Log("Stop LMTP Server"); };
  SetLogLevel(TqxHostLogLevel::llCommands);
  FServer.OnServerError = [&AError](TqxTcpServer&, TqxUserConnection*, const std::exception& E) {
    if (AError) AError(std::string("LMTP: ") + E.what());
  };
}

TqxHostLmtp::~TqxHostLmtp() { FServer.Stop(); }

void TqxHostLmtp::SetLogLevel(TqxHostLogLevel ALevel) {
  FServer.OnAcceptConnection = nullptr;
  FServer.OnCloseConnection = nullptr;
  FServer.OnReceiveCommand = nullptr;
  FServer.OnSendResponse = nullptr;
  if (ALevel >= TqxHostLogLevel::llConnections) {
    FServer.OnAcceptConnection = [this](TqxTcpServer&, TqxUserConnection& AConnection, bool&) {
      Log("LMTP Accept Connection. Host: " + AConnection.PeerIP());
    };
    FServer.OnCloseConnection = [this](TqxTcpServer&, TqxUserConnection& AConnection) {
      if (!FStopping.load()) Log("LMTP Close Connection. Host: " + AConnection.PeerIP());
    };
  }
  if (ALevel >= TqxHostLogLevel::llCommands) {
    // A DATA block arrives as a unit without parameters: the message itself is never logged.
    FServer.OnReceiveCommand = [this](TqxTcpCommandServer&, TqxCommandConnection&, TqxTcpCommandParams& AParams) {
      Log("LMTP Command: " + AParams.Command() + " " + AParams.Params());
    };
    FServer.OnSendResponse = [this](TqxTcpCommandServer&, TqxCommandConnection&, const std::string&,
                                    const std::string& AResponse) { Log("LMTP Reply: " + AResponse); };
  }
}

void TqxHostLmtp::SetAccounts(const std::vector<TqxHostAccount>& AAccounts) {
  std::vector<TqxLmtpStoreDelivery::TqxUser> Users;
  for (const TqxHostAccount& Account : AAccounts) Users.push_back({Account.UserName, {Account.Email}});
  FDelivery.SetUsers(Users);
}

}  // namespace qx
