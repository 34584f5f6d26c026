#pragma once

// A started IMAP server on loopback, with everything it reported recorded.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/qxImapClient.h"
#include "testing/qxServerLog.h"
#include "testing/qxTestImapServer.h"

namespace qx::test {

struct TReceivedCommand {
  std::string Tag;
  std::string Command;
  std::string Params;
};

// A started server with everything it reported recorded under the log's
// lock. Configure Server in the test body, then call Start.
class ImapServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    Log.Attach(Server);
    Server.SetLocalBinding("127.0.0.1");
    Server.SetPort(0);
    Server.SetSessionTimeOut(0);
    Server.OnReceiveCommand = [this](TqxTcpCommandServer&, TqxCommandConnection&, TqxTcpCommandParams& AParams) {
      const auto* Params = dynamic_cast<const TqxImap4CommandParams*>(&AParams);
      Log.Update([&] {
        Received.push_back({Params ? Params->Tag() : "<not IMAP>", AParams.Command(), AParams.Params()});
      });
    };
    Server.OnReadConnection = [this](TqxTcpServer&, TqxUserConnection&, TqxStream& AData) {
      const auto* Buffer = dynamic_cast<const TqxMemoryStream*>(&AData);
      Log.Update([&] {
        ++Reads;
        LastBuffer = Buffer ? Buffer->ToString() : std::string();
      });
    };
  }
  void TearDown() override { Server.Stop(); }

  void Start() { Server.Start(); }

  // A connected client past the greeting.
  std::unique_ptr<TImapClient> Connect() {
    auto Client = std::make_unique<TImapClient>(Server.BoundPort());
    EXPECT_TRUE(Client->Connected());
    EXPECT_EQ(Client->ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
    return Client;
  }

  // Sends AData and waits until the server has read it into a buffer that
  // then holds exactly AExpectedBuffer, so that the next send arrives in a
  // read of its own.
  void SendAndWaitRead(TImapClient& AClient, std::string_view AData, const std::string& AExpectedBuffer) {
    int Before = 0;
    Log.Update([&] { Before = Reads; });
    AClient.Send(AData);
    EXPECT_TRUE(Log.WaitFor([&](TServerLog&) { return Reads > Before && LastBuffer == AExpectedBuffer; }))
        << "server buffer: " << LastBufferSnapshot() << ", expected: " << AExpectedBuffer;
  }

  std::vector<TReceivedCommand> ReceivedSnapshot() {
    std::vector<TReceivedCommand> Result;
    Log.Update([&] { Result = Received; });
    return Result;
  }
  std::string LastBufferSnapshot() {
    std::string Result;
    Log.Update([&] { Result = LastBuffer; });
    return Result;
  }

  // Declared before the server, whose handlers use them.
  TServerLog Log;
  // Guarded by the log's lock.
  std::vector<TReceivedCommand> Received;
  int Reads = 0;
  std::string LastBuffer;
  TTestImapServer Server;
};

}  // namespace qx::test
