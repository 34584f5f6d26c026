#pragma once

// An IMAP server on loopback with a few test-only commands, and a client
// that reads response lines.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imap/qxImap4Server.h"
#include "server/tests/qxTcpServerTestSupport.h"

namespace qx::test {

// Counts as TLS for the server; moves bytes in clear.
class TFakeTlsStream : public TqxNetworkStream {};

// Adds XSTATE <NONE|AUTH|SELECTED> (sets the session state the way the
// login and select commands do) and XLOOKUP <name> (the mailbox lookup
// step), and a TLS stream that is plain underneath.
class TTestImapServer : public TqxImap4Server {
public:
  ~TTestImapServer() override { Stop(); }

  // Connections start on the fake TLS stream whatever UseTLS says. Set
  // while stopped.
  std::atomic<bool> TlsFromStart{false};
  // The server's own TLS streams instead of the fake. Set while stopped.
  std::atomic<bool> RealTls{false};

  using TqxImap4Server::AppendMessage;
  using TqxImap4Server::CreateMailBox;
  using TqxImap4Server::DeleteMessage;
  using TqxImap4Server::FindMailBox;
  using TqxImap4Server::GetMessageList;
  using TqxImap4Server::GetMessageSource;
  using TqxImap4Server::SearchMessage;
  using TqxImap4Server::SetConnectionState;
  using TqxImap4Server::UpdateMailBox;

protected:
  void RegisterCommands(TqxTcpCommandList& ACommands) override {
    TqxImap4Server::RegisterCommands(ACommands);
    ACommands.Add(std::make_unique<TqxImap4CommandInfo>(
        "XSTATE", *this, static_cast<TqxImap4CommandInfo::THandler>(&TTestImapServer::ProcessState)));
    ACommands.Add(std::make_unique<TqxImap4CommandInfo>(
        "XLOOKUP", *this, static_cast<TqxImap4CommandInfo::THandler>(&TTestImapServer::ProcessLookup)));
  }
  std::unique_ptr<TqxNetworkStream> CreateTlsStream(TqxUserConnectionTls& AConnection) override {
    if (RealTls) return TqxImap4Server::CreateTlsStream(AConnection);
    return std::make_unique<TFakeTlsStream>();
  }
  bool IsTlsStream(const TqxNetworkStream& AStream) const override {
    if (RealTls) return TqxImap4Server::IsTlsStream(AStream);
    return dynamic_cast<const TFakeTlsStream*>(&AStream) != nullptr;
  }
  void InitConnectionStream(TqxUserConnection& AConnection) override {
    if (TlsFromStart && !RealTls)
      InstallTlsStream(TlsConnection(AConnection));
    else
      TqxImap4Server::InitConnectionStream(AConnection);
  }

private:
  void ProcessState(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
    if (AParams.Params() == "AUTH")
      SetConnectionState(AConnection, csAuthenticated);
    else if (AParams.Params() == "SELECTED")
      SetConnectionState(AConnection, csSelected);
    else if (AParams.Params() == "NONE")
      SetConnectionState(AConnection, csNotAuthenticated);
    else
      RaiseParseError(AParams);
    SendTagged(AConnection, AParams, "OK XSTATE completed");
  }
  void ProcessLookup(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
    TqxImap4MailBoxList MailBoxes;
    if (!FindMailBox(AConnection, AParams.Params(), MailBoxes)) RaiseNo(AParams, "Mailbox does not exist");
    SendTagged(AConnection, AParams, "OK XLOOKUP completed");
  }
};

// A loopback client that reads CR LF terminated lines.
class TImapClient {
public:
  // AReceiveBuffer above 0 sets a small socket receive buffer (a slow reader).
  explicit TImapClient(int APort, int AReceiveBuffer = 0) : FClient(APort, AReceiveBuffer) {}

  bool Connected() const { return FClient.Connected(); }
  void Send(std::string_view AData) { FClient.Send(AData); }

  // The next line without its CR LF; "<eof>" plus what came when the
  // stream ended (or kPatience passed) first.
  std::string ReadLine() {
    for (;;) {
      const size_t End = FBuffer.find("\r\n");
      if (End != std::string::npos) {
        std::string Line = FBuffer.substr(0, End);
        FBuffer.erase(0, End + 2);
        return Line;
      }
      const std::string More = FClient.ReceiveSome();
      if (More.empty()) return "<eof>" + std::exchange(FBuffer, {});
      FBuffer += More;
    }
  }
  std::vector<std::string> ReadLines(size_t ACount) {
    std::vector<std::string> Lines;
    while (Lines.size() < ACount) Lines.push_back(ReadLine());
    return Lines;
  }
  // True when the server closed the connection; what arrived before the
  // end, unread lines included, goes to ARest.
  bool WaitForEnd(std::string* ARest = nullptr) {
    std::string Rest = std::exchange(FBuffer, {});
    const bool Ended = FClient.WaitForEnd(&Rest);
    if (ARest) *ARest = Rest;
    return Ended;
  }

private:
  TClient FClient;
  std::string FBuffer;
};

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
    Server.SetPort(FreeLoopbackPort());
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
    auto Client = std::make_unique<TImapClient>(Server.Port());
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
