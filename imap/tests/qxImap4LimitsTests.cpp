// What one peer may make the server hold or wait for, and how the server
// says goodbye when it refuses or closes: line limits before and after
// login, the line and login time limits, connection caps, the farewell at
// stop, and the switch to TLS with stray bytes behind STARTTLS.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "security/qxCertificate.h"
#include "security/testing/qxTestCertificates.h"
#include "server/qxServerGuard.h"
#include "testing/qxClient.h"
#include "testing/qxImapServerTest.h"
#include "testing/qxPatience.h"
#include "testing/qxTlsClient.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

class ImapLimitsTest : public ImapServerTest {
protected:
  void SetUp() override {
    ImapServerTest::SetUp();
    // The system picks the port: no race with other suites for a free one.
    Server.SetPort(0);
  }

  std::unique_ptr<TImapClient> ConnectBound() {
    auto Client = std::make_unique<TImapClient>(Server.BoundPort());
    EXPECT_TRUE(Client->Connected());
    EXPECT_EQ(Client->ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
    return Client;
  }
  std::unique_ptr<TImapClient> LoggedIn() {
    auto Client = ConnectBound();
    Client->Send("L XSTATE AUTH\r\n");
    EXPECT_EQ(Client->ReadLine(), "L OK XSTATE completed");
    return Client;
  }
  // The server's last words before it closed, and whether it did.
  static std::string LastWords(TImapClient& AClient) {
    std::string Rest;
    const bool Ended = AClient.WaitForEnd(&Rest);
    return Ended ? Rest : "<still open> " + Rest;
  }
  int ErrorsWithCode(int ACode) {
    int Count = 0;
    Log.Update([&] {
      for (const auto& Error : Log.FErrors) Count += Error.Code == ACode ? 1 : 0;
    });
    return Count;
  }
};

TEST_F(ImapLimitsTest, BoundPort_PortZeroGetsAPortOfItsOwn_KnownWhileActive) {
  EXPECT_EQ(Server.BoundPort(), 0);
  Start();
  const int Port = Server.BoundPort();
  EXPECT_GT(Port, 0);
  EXPECT_EQ(Server.Port(), 0);
  auto Client = ConnectBound();
  Client->Send("A1 NOOP\r\n");
  EXPECT_EQ(Client->ReadLine(), "A1 OK NOOP completed");
  Server.Stop();
  EXPECT_EQ(Server.BoundPort(), 0);
}

TEST_F(ImapLimitsTest, LineTooLong_ByeBeforeLogin_BadAfterItAndTheSessionGoesOn) {
  Start();
  const std::string Long(70000, 'a');
  // A line over the limit before login, whole or without end: the peer is
  // told and dropped, and nothing of it is held meanwhile.
  for (const std::string& Line : {"A1 LOGIN " + std::string(5000, 'u') + " p\r\n", "A1 LOGIN " + Long}) {
    SCOPED_TRACE(Line.size());
    auto Client = ConnectBound();
    Client->Send(Line);
    EXPECT_EQ(LastWords(*Client), "* BYE Command line too long\r\n");
  }
  EXPECT_EQ(ErrorsWithCode(cLineTooLongErrorCode), 2);

  const struct {
    const char* Name;
    std::string Send;
    TLines Expected;
  } Cases[] = {
      {"one line over the limit", "A1 NOOP " + Long + "\r\nA2 NOOP\r\n",
       {"A1 BAD Command line too long", "A2 OK NOOP completed"}},
      {"a command before it runs first", "A0 NOOP\r\nA1 NOOP " + Long + "\r\nA2 NOOP\r\n",
       {"A0 OK NOOP completed", "A1 BAD Command line too long", "A2 OK NOOP completed"}},
      // The literal that does not wait for an answer goes with its line:
      // its bytes are never run as a command.
      {"its non-synchronising literal dropped with it", "A1 X " + Long + " {11+}\r\nA9 LOGOUT\r\n\r\nA2 NOOP\r\n",
       {"A1 BAD Command line too long", "A2 OK NOOP completed"}},
      // Literals do not count towards a command line (RFC 7162 section 4).
      {"a long literal is no long line", "A1 APPEND INBOX {70000+}\r\n" + Long + "\r\nA2 NOOP\r\n",
       {"A1 NO [TRYCREATE] Mailbox does not exist", "A2 OK NOOP completed"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Client = LoggedIn();
    Client->Send(Case.Send);
    EXPECT_EQ(Client->ReadLines(Case.Expected.size()), Case.Expected);
  }
}

TEST_F(ImapLimitsTest, LineLimitAfterLogin_NeverBelowWhatRfc7162AsksFor) {
  Server.SetMaxLineLength(100);
  Start();
  auto Client = LoggedIn();
  Client->Send("A1 NOOP " + std::string(8000, 'x') + "\r\nA2 NOOP " + std::string(8200, 'x') + "\r\n");
  const TLines Lines = Client->ReadLines(2);
  EXPECT_NE(Lines[0], "A1 BAD Command line too long");
  EXPECT_EQ(Lines[1], "A2 BAD Command line too long");
}

// A byte now and then keeps a line alive for no longer than the limit: the
// clock runs from the line's first byte.
TEST_F(ImapLimitsTest, LineTimeOut_ATrickledLineIsClosedWhateverItsPace) {
  Server.SetLineTimeOut(300);
  Start();
  auto Active = LoggedIn();
  TClient Trickler(Server.BoundPort());
  ASSERT_TRUE(Trickler.Connected());
  Trickler.Send("A1 NO");
  std::string Heard;
  bool Ended = false;
  const auto GiveUp = std::chrono::steady_clock::now() + cPatience;
  while (!Ended && std::chrono::steady_clock::now() < GiveUp) {
    Trickler.Send("O");
    // Whole commands on another connection meanwhile: each round paces
    // the trickle, and that connection's lines never start the clock.
    Active->Send("B NOOP\r\n");
    ASSERT_EQ(Active->ReadLine(), "B OK NOOP completed");
    Heard += Trickler.TakeArrived(Ended);
  }
  ASSERT_TRUE(Ended);
  EXPECT_EQ(Heard, "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready\r\n"
                      "* BYE Autologout; command line not finished in time\r\n");
  EXPECT_EQ(ErrorsWithCode(cLineTimedOutErrorCode), 1);
  Active->Send("C NOOP\r\n");
  EXPECT_EQ(Active->ReadLine(), "C OK NOOP completed");
}

TEST_F(ImapLimitsTest, LoginTimeOut_ClosesWhoNeverLogsIn_NotWhoDid) {
  Server.SetLoginTimeOut(300);
  Start();
  auto Member = LoggedIn();
  auto Stranger = ConnectBound();
  EXPECT_EQ(LastWords(*Stranger), "* BYE Autologout; not logged in in time\r\n");
  EXPECT_EQ(ErrorsWithCode(cLoginTimedOutErrorCode), 1);
  Member->Send("A1 NOOP\r\n");
  EXPECT_EQ(Member->ReadLine(), "A1 OK NOOP completed");
}

TEST_F(ImapLimitsTest, ConnectionCaps_TotalAndPerAddress_RefusedWithBye) {
  TqxServerGuard Guard;
  const struct {
    const char* Name;
    int MaxConnections;
    int MaxOpenPerAddress;
    std::string Bye;
    int Code;
  } Cases[] = {
      {"total", 2, 0, "* BYE Too many connections\r\n", cTooManyConnectionsErrorCode},
      {"per address", 0, 2, "* BYE Connection refused for your address\r\n", cConnectionBlockedErrorCode},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Server.Stop();
    Server.SetMaxConnections(Case.MaxConnections);
    TqxGuardConnectionLimit Limit;
    Limit.SetMax(1000);
    Limit.SetMaxOpen(Case.MaxOpenPerAddress);
    Guard.SetConnectionLimit(Limit);
    Server.SetGuard(&Guard);
    Log.Update([&] {
      Log.FEvents.clear();
      Log.FErrors.clear();
    });
    Start();
    auto First = ConnectBound();
    auto Second = ConnectBound();
    TImapClient Third(Server.BoundPort());
    EXPECT_EQ(LastWords(Third), Case.Bye);
    EXPECT_EQ(ErrorsWithCode(Case.Code), 1);
    // Room again once one has gone.
    First.reset();
    ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") >= 2; }));
    auto Fourth = ConnectBound();
    Fourth->Send("A1 NOOP\r\n");
    EXPECT_EQ(Fourth->ReadLine(), "A1 OK NOOP completed");
  }
  Server.Stop();
  Server.SetGuard(nullptr);
}

TEST_F(ImapLimitsTest, Stop_EverySessionReadsByeThenTheEnd) {
  Start();
  auto Stranger = ConnectBound();
  auto Member = LoggedIn();
  Member->Send("A1 SELECT");  // half a command: the farewell comes all the same
  Server.Stop();
  EXPECT_EQ(LastWords(*Stranger), "* BYE Server shutting down\r\n");
  EXPECT_EQ(LastWords(*Member), "* BYE Server shutting down\r\n");
}

class ImapStartTlsRealTest : public ImapLimitsTest {
protected:
  void SetUp() override {
    ImapLimitsTest::SetUp();
    Server.RealTls = true;
    Server.SetUseTLS(stExplicitAllow);
    Server.OnGetCertificate = [this](TqxTcpServerTls&, TqxCertificate*& ACertificate, TqxCertificateList&,
                                     bool& Handled) {
      ACertificate = &Certificate;
      Handled = true;
    };
  }
  static std::string ReadClearLine(TClient& ASocket) {
    std::string Line;
    while (!Line.ends_with("\r\n")) {
      const std::string Byte = ASocket.Receive(1);
      if (Byte.empty()) return "<eof>" + Line;
      Line += Byte;
    }
    return Line.substr(0, Line.size() - 2);
  }
  static std::string ReadTlsLine(TTlsClient& AClient) {
    std::string Line;
    while (!Line.ends_with("\r\n")) {
      const std::string Byte = AClient.Receive(1);
      if (Byte.empty()) return "<eof>" + Line;
      Line += Byte;
    }
    return Line.substr(0, Line.size() - 2);
  }

  qx::test::TqxTestKeyPair Pair = qx::test::MakeTestCertificate();
  TqxCertificate Certificate{Pair.Certificate.get(), Pair.Key.get()};
};

// Bytes sent in clear behind STARTTLS are dropped with how far they had
// been scanned: a short command after the handshake is framed from its own
// first byte.
TEST_F(ImapStartTlsRealTest, StrayBytesBehindStartTls_ShortCommandAfterTheHandshakeIsAnswered) {
  Start();
  for (const char* Stray : {"", "xy", "A9 NOOP", "abcdefghijklmnop"}) {
    SCOPED_TRACE(Stray);
    TTlsClient Client(Server.BoundPort());
    EXPECT_EQ(ReadClearLine(Client.Socket()), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
    Client.Socket().Send(std::string("A1 STARTTLS\r\n") + Stray);
    EXPECT_EQ(ReadClearLine(Client.Socket()), "A1 OK begin TLS negotiation");
    ASSERT_TRUE(Client.Handshake());
    Client.Send("A\r\n");
    EXPECT_EQ(ReadTlsLine(Client), "* BAD Invalid command: A");
    Client.Send("B NOOP\r\n");
    EXPECT_EQ(ReadTlsLine(Client), "B OK NOOP completed");
  }
}

}  // namespace
}  // namespace qx::test
