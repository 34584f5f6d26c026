#include "app/qxHostLmtp.h"

#include "app/qxHostCore.h"

namespace qx {

TqxHostLmtp::TqxHostLmtp(TqxImap4Server& AMailServer, const TqxLogEvent& ALog, const TqxLogEvent& AError,
                         const std::atomic<bool>& AStopping)
    : FDelivery(FServer, AMailServer) {
  // The callbacks are the core's members, read when a line is logged: a
  // host may set them after the LMTP side was made.
  const auto Log = [&ALog](const std::string& AText) {
    if (ALog) ALog(AText);
  };
  FServer.OnStart = [Log](TqxTcpServer&) { Log("Start LMTP Server"); };
  FServer.OnStop = [Log](TqxTcpServer&) { Log("Stop LMTP Server"); };
  FServer.OnAcceptConnection = [Log](TqxTcpServer&, TqxUserConnection& AConnection, bool&) {
    Log("LMTP Accept Connection. Host: " + AConnection.PeerIP());
  };
  FServer.OnCloseConnection = [Log, &AStopping](TqxTcpServer&, TqxUserConnection& AConnection) {
    if (!AStopping.load()) Log("LMTP Close Connection. Host: " + AConnection.PeerIP());
  };
  FServer.OnReceiveCommand = [Log](TqxTcpCommandServer&, TqxCommandConnection&, TqxTcpCommandParams& AParams) {
    Log("LMTP Command: " + AParams.Command() + " " + AParams.Params());
  };
  FServer.OnSendResponse = [Log](TqxTcpCommandServer&, TqxCommandConnection&, const std::string&,
                                 const std::string& AResponse) { Log("LMTP Reply: " + AResponse); };
  FServer.OnServerError = [&AError](TqxTcpServer&, TqxUserConnection*, const std::exception& E) {
    if (AError) AError(std::string("LMTP: ") + E.what());
  };
}

TqxHostLmtp::~TqxHostLmtp() { FServer.Stop(); }

void TqxHostLmtp::SetAccounts(const std::vector<TqxHostAccount>& AAccounts) {
  std::vector<TqxLmtpStoreDelivery::TqxUser> Users;
  for (const TqxHostAccount& Account : AAccounts) Users.push_back({Account.UserName, {Account.Email}});
  FDelivery.SetUsers(Users);
}

}  // namespace qx
