#include "testing/qxServerLog.h"

#include <gtest/gtest.h>

namespace qx::test {

void TServerLog::Attach(TqxTcpServer& AServer) {
  AServer.OnStarting = [this](TqxTcpServer&) { Add("starting"); };
  AServer.OnStart = [this](TqxTcpServer&) { Add("start"); };
  AServer.OnStop = [this](TqxTcpServer&) { Add("stop"); };
  AServer.OnServerError = [this](TqxTcpServer&, TqxUserConnection* AConnection, const std::exception& E) {
    const auto* Socket = dynamic_cast<const EqxSocketError*>(&E);
    Update([&] {
      FEvents.push_back("error");
      FErrors.push_back({E.what(), Socket ? Socket->ErrorCode() : 0, AConnection != nullptr});
    });
  };
  AServer.OnAcceptConnection = [this](TqxTcpServer&, TqxUserConnection& AConnection, bool& Handled) {
    EXPECT_FALSE(Handled);
    Update([&] {
      FEvents.push_back("accept");
      FAccepted.push_back(AConnection.shared_from_this());
    });
  };
  AServer.OnCloseConnection = [this](TqxTcpServer&, TqxUserConnection& AConnection) {
    Update([&] {
      FEvents.push_back("close");
      ++FCloses[&AConnection];
      FReceivedAtClose[&AConnection] = FReceived[&AConnection];
    });
  };
}

int TServerLog::Count(const std::string& AEvent) const {
  int Result = 0;
  for (const auto& Event : FEvents) Result += Event == AEvent ? 1 : 0;
  return Result;
}

}  // namespace qx::test
