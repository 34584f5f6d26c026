/*
 * Runs a TLS-capable TCP server on the loopback address and drives it with a client that can speak
 * either through TLS or directly on its socket. The fixture wires the server's events before a
 * test picks the TLS mode and calls Start. From then on the handlers answer the client and fill a
 * shared log, while the test thread waits on that log. Tests that inspect the final errors mostly
 * call Stop first, so that nothing is added during the check. Covered are the settings, implicit
 * TLS, the switch by StartTls, client certificates, failures, the idle timeout and a large
 * transfer.
 */
#include "server/qxTcpServerTls.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <random>
#include <string_view>

#include "common/qxTickCount.h"
#include "security/qxCertificate.h"
#include "security/testing/qxTestCertificates.h"
#include "testing/qxServerLog.h"
#include "testing/qxTlsClient.h"

using namespace qx;
using namespace qx::test;

namespace {

// Exposes the idle check and tells when a connection is registered.
class TTlsTestServer : public TqxTcpServerTls {
public:
  // Stops here because OnStreamMade belongs to this class and is destroyed before the base class
  // destructor runs, while a network thread could still call it.
  ~TTlsTestServer() override { Stop(); }
  using TqxTcpServer::CheckSessionTimeOut;

  std::function<void()> OnStreamMade;  // network thread

protected:
  // Called after the connection joined the registry.
  void InitConnectionStream(TqxUserConnection& AConnection) override {
    // The base runs first, so the hook fires only once the stream setup has returned.
    TqxTcpServerTls::InitConnectionStream(AConnection);
    if (OnStreamMade) OnStreamMade();
  }
};

// A greeting server over TqxTcpServerTls: "* OK ready" when the session is
// ready, then each read answered by Respond (default: echo).
class TcpServerTlsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Must come before OnAcceptConnection is replaced below: the handler saved there as LogAccept
    // is the one the log has installed.
    Log.Attach(Server);
    Server.SetLocalBinding("127.0.0.1");
    // Port 0 lets the system pick a free port, so the tests connect to BoundPort() after Start.
    Server.SetPort(0);
    auto LogAccept = Server.OnAcceptConnection;
    Server.OnAcceptConnection = [this, LogAccept](TqxTcpServer& Sender, TqxUserConnection& AConnection,
                                                  bool& Handled) {
      // The greeting is handed over before the accept is logged, so a test that has seen the log
      // entry knows the greeting was already written.
      Send(AConnection, "* OK ready\r\n");
      LogAccept(Sender, AConnection, Handled);
    };
    Server.OnReadConnection = [this](TqxTcpServer&, TqxUserConnection& AConnection, TqxStream& AData) {
      const std::string Text = AData.ReadRest();
      Log.AppendReceived(AConnection, Text);
      if (Respond)
        Respond(dynamic_cast<TqxUserConnectionTls&>(AConnection), Text);
      else
        Send(AConnection, Text);
    };
    Server.OnGetCertificate = [this](TqxTcpServerTls&, TqxCertificate*& ACertificate, TqxCertificateList&,
                                     bool& Handled) {
      ++CertificateAsked;
      // The fixture keeps ownership through its unique_ptr. With GiveCertificate off, the answer
      // is null but still marked as handled, which produces the "no shared cipher" case below.
      ACertificate = GiveCertificate ? Certificate.get() : nullptr;
      Handled = true;
    };
  }
  // Also runs when an ASSERT has left the test body early, so the server is stopped in that case
  // too.
  void TearDown() override { Server.Stop(); }

  static void Send(TqxUserConnection& AConnection, const std::string& AText) {
    TqxMemoryStream Out(AText);
    // Rewinds so that writing starts at the first byte of the text.
    Out.SetPosition(0);
    AConnection.WriteData(&Out);
  }

  // Declared before Certificate, whose initializer reads both halves of the pair.
  qx::test::TqxTestKeyPair Pair = qx::test::MakeTestCertificate();
  std::unique_ptr<TqxCertificate> Certificate =
      std::make_unique<TqxCertificate>(Pair.Certificate.get(), Pair.Key.get());
  // Atomic because a test flips it while the server is running and its certificate handler may
  // read it.
  std::atomic<bool> GiveCertificate{true};
  std::atomic<int> CertificateAsked{0};
  // Not synchronized, so the tests set it before Start. When empty, the read handler echoes the
  // text.
  std::function<void(TqxUserConnectionTls&, const std::string&)> Respond;
  TServerLog Log;
  TTlsTestServer Server;  // last: stops first, while the log and the certificate exist
};

std::string Pattern(size_t ASize) {
  // The fixed seed gives the same text on every run, so a failed comparison can be repeated.
  std::mt19937 Random(5);
  std::string Result(ASize, '\0');
  for (char& C : Result) C = char('a' + Random() % 26);
  return Result;
}

}  // namespace

TEST(TcpServerTlsSettingsTest, Defaults_And_OutOfRangeModeIgnored) {
  TqxTcpServerTls Server;
  EXPECT_EQ(Server.UseTLS(), stNone);
  // 28 is 4 + 8 + 16: three bits, for the three flags compared on the next line.
  EXPECT_EQ(Server.TLSFlags().Bits(), 28);
  EXPECT_EQ(Server.TLSFlags(), (TqxTlsFlags{tfUseTLS, tfUseTLS11, tfUseTLS12}));
  EXPECT_FALSE(Server.TLSFlags().Contains(tfUseTLS13));
  EXPECT_TRUE(Server.UseSystemTLSFlags());
  EXPECT_FALSE(Server.SendRootCertificate());
  EXPECT_FALSE(Server.UseStrongCryptoAlgorithms());
  EXPECT_TRUE(Server.SecurityPackage().empty());
  EXPECT_FALSE(Server.RequireClientCertificate());

  // A value other than the default stNone goes in first. Otherwise ignoring the bad value could
  // not be told from a reset to the default.
  Server.SetUseTLS(stExplicitRequire);
  Server.SetUseTLS(TqxServerTlsMode(4));
  EXPECT_EQ(Server.UseTLS(), stExplicitRequire);
  // 0xFF has eight bits set and 0x3F the lowest six, so FromBits drops the two bits above them.
  EXPECT_EQ(TqxTlsFlags::FromBits(0xFF).Bits(), 0x3F);
}

TEST_F(TcpServerTlsTest, ImplicitTls_GreetingOnlyAfterTheHandshake_ThenDataFlowsBothWays) {
  Server.SetUseTLS(stImplicit);
  Server.Start();
  TTlsClient Client(Server.BoundPort());
  // Nothing can be ready before the client has spoken; a greeting in clear
  // would break the handshake below.
  EXPECT_EQ(Log.Snapshot(), (std::vector<std::string>{"starting", "start"}));
  ASSERT_TRUE(Client.Handshake());
  // Follows from the default flags, which leave out TLS 1.3.
  EXPECT_EQ(SSL_version(Client.Ssl()), TLS1_2_VERSION);
  // The greeting is 10 characters plus CR and LF, hence 12.
  EXPECT_EQ(Client.Receive(12), "* OK ready\r\n");
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.FAccepted.size() == 1; }));
  EXPECT_TRUE(Server.IsTls(*Log.FAccepted[0]));
  Client.Send("A1 NOOP\r\n");
  EXPECT_EQ(Client.Receive(9), "A1 NOOP\r\n");
  EXPECT_EQ(CertificateAsked.load(), 1);
  Server.Stop();
  EXPECT_TRUE(Log.FErrors.empty());
  EXPECT_EQ(Log.Count("accept"), 1);
  // Stopping closes without notifying the peer.
  bool Goodbye = true;
  EXPECT_TRUE(Client.WaitForEnd(&Goodbye));
  // Goodbye started as true, so false must have been written by WaitForEnd.
  EXPECT_FALSE(Goodbye);
}

// The client certificate's verdict reaches OnVerifyClient with the
// connection it is about, and the handler's answer decides.
TEST_F(TcpServerTlsTest, RequiredClientCertificate_OnVerifyClientDecidesForItsConnection) {
  Server.SetUseTLS(stImplicit);
  Server.SetRequireClientCertificate(true);
  std::atomic<TqxUserConnectionTls*> Judged{nullptr};
  std::atomic<bool> Accept{true};
  std::atomic<int> Verdicts{0};
  Server.OnVerifyClient = [&](TqxTcpServerTls&, TqxUserConnectionTls& AConnection, TqxCertificate* ACertificate,
                              const std::string&, int, bool& AVerified) {
    // No certificate was sent: the library's verdict is a refusal.
    if (ACertificate == nullptr && !AVerified) ++Verdicts;
    Judged = &AConnection;
    // Overrides the library's verdict in both directions: the first client is let in despite
    // having no certificate, the second is refused.
    AVerified = Accept.load();
  };
  Server.Start();
  {
    TTlsClient Client(Server.BoundPort());
    ASSERT_TRUE(Client.Handshake());
    EXPECT_EQ(Client.Receive(12), "* OK ready\r\n");
    ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.FAccepted.size() == 1; }));
    EXPECT_EQ(Judged.load(), Log.FAccepted[0].get());
  }
  Accept = false;
  TTlsClient Refused(Server.BoundPort());
  // The result is left unchecked; the closed connection and the logged error decide the test.
  Refused.Handshake();
  EXPECT_TRUE(Refused.WaitForEnd());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.FErrors.size() == 1; }));
  // One verdict for each of the two clients, yet just the first one reached accept.
  EXPECT_EQ(Verdicts.load(), 2);
  EXPECT_EQ(Log.Count("accept"), 1);
}

TEST_F(TcpServerTlsTest, ImplicitTls_WithTls13Allowed_ClientsGetTls13) {
  Server.SetUseTLS(stImplicit);
  Server.SetTLSFlags({tfUseTLS12, tfUseTLS13});
  Server.Start();
  TTlsClient Client(Server.BoundPort());
  ASSERT_TRUE(Client.Handshake());
  EXPECT_EQ(SSL_version(Client.Ssl()), TLS1_3_VERSION);
  EXPECT_EQ(Client.Receive(12), "* OK ready\r\n");
}

TEST_F(TcpServerTlsTest, StartTls_SwitchesAtTheNextRead_AnswerInClear_NoSecondAccept) {
  Server.SetUseTLS(stExplicitAllow);
  Respond = [this](TqxUserConnectionTls& C, const std::string& Text) {
    if (Text == "STARTTLS\r\n") {
      // Called before the answer is sent, and the answer still leaves in clear, because the switch
      // waits for the next read.
      Server.StartTls(C);
      Send(C, "OK begin\r\n");
    } else if (Text == "ISTLS\r\n") {
      Send(C, Server.IsTls(C) ? "yes\r\n" : "no\r\n");
    }
  };
  Server.Start();
  TTlsClient Client(Server.BoundPort());
  // Socket() bypasses the client's TLS layer, so this checks the bytes as they travel on the wire.
  EXPECT_EQ(Client.Socket().Receive(12), "* OK ready\r\n");
  Client.Socket().Send("ISTLS\r\n");
  EXPECT_EQ(Client.Socket().Receive(4), "no\r\n");
  Client.Socket().Send("STARTTLS\r\n");
  EXPECT_EQ(Client.Socket().Receive(10), "OK begin\r\n");
  // Starts only after all 10 bytes of the clear answer are read; leftovers would be taken for
  // handshake data.
  ASSERT_TRUE(Client.Handshake());
  Client.Send("ISTLS\r\n");
  EXPECT_EQ(Client.Receive(5), "yes\r\n");
  Server.Stop();
  EXPECT_EQ(Log.Count("accept"), 1);
  EXPECT_TRUE(Log.FErrors.empty());
}

// Each failure closes its own connection with an OnServerError report; an
// established TLS connection next to it keeps working.
TEST_F(TcpServerTlsTest, Failures_ReportedAndClosed_OtherConnectionsUnaffected) {
  Server.SetUseTLS(stImplicit);
  Server.Start();
  TTlsClient Healthy(Server.BoundPort());
  ASSERT_TRUE(Healthy.Handshake());
  ASSERT_EQ(Healthy.Receive(12), "* OK ready\r\n");

  // Act runs on a fresh client, and Expected is the exact message logged. Errors are matched to
  // cases by index, so the order of the table matters.
  struct TCase {
    const char* Name;
    std::function<void(TTlsClient&)> Act;
    std::string Expected;
  } Cases[] = {
      {"clear text on the TLS port", [](TTlsClient& C) { C.Socket().Send("A1 CAPABILITY\r\n"); },
       "wrong version number"},
      // No byte ever arrives: the hang-up is noticed without a read step.
      {"gone without a word", [](TTlsClient& C) { C.Socket().ShutdownWrite(); },
       "The supplied message is incomplete. The signature was not verified"},
      {"handshake cut off",
       [](TTlsClient& C) {
         // 40 bytes end inside the hello: 5 of record header, 4 of handshake header and 2 of
         // version leave 29 of the 32 random bytes.
         C.Socket().Send(C.TakeHello().substr(0, 40));
         C.Socket().ShutdownWrite();
       },
       "The supplied message is incomplete. The signature was not verified"},
      {"bad record after the handshake",
       [](TTlsClient& C) {
         // A failing ASSERT here leaves only the lambda; the loop below goes on with its own
         // checks.
         ASSERT_TRUE(C.Handshake());
         std::string Record = C.Encrypt("A1 NOOP\r\n");
         // Flips one bit near the end, leaving the record header intact, so the record is read
         // whole and then fails its integrity check.
         Record[Record.size() - 2] ^= 1;
         C.Socket().Send(Record);
       },
       "decryption failed or bad record mac"},
      {"no certificate",
       [this](TTlsClient& C) {
         GiveCertificate = false;
         EXPECT_FALSE(C.Handshake());
         // Restored only after the handshake has failed, by which time the server has asked for
         // the certificate.
         GiveCertificate = true;
       },
       "no shared cipher"},
  };
  // Counts the finished cases. The healthy connection stays open, so the number of "close" entries
  // must match, and waiting for it keeps the cases from overlapping.
  int Closes = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TTlsClient Client(Server.BoundPort());
    Case.Act(Client);
    EXPECT_TRUE(Client.WaitForEnd());
    ++Closes;
    ASSERT_TRUE(Log.WaitFor([&](TServerLog& L) { return L.Count("close") == Closes; }));
    Healthy.Send(std::string(Case.Name) + "\r\n");
    // The echo adds CR and LF: "no certificate" is 14 characters, so 16 bytes are expected.
    EXPECT_EQ(Healthy.Receive(std::string(Case.Name).size() + 2), std::string(Case.Name) + "\r\n");
  }
  Server.Stop();
  const auto Reported = [&] {
    std::string Text;
    for (const auto& Error : Log.FErrors) Text += "\n  " + Error.Message;
    return Text;
  };
  // Guards the indexing below, and also shows that the healthy connection added no error of its
  // own. The list of messages is built only if this fails.
  ASSERT_EQ(Log.FErrors.size(), std::size(Cases)) << Reported();
  for (size_t I = 0; I < std::size(Cases); ++I) {
    SCOPED_TRACE(Cases[I].Name);
    EXPECT_EQ(Log.FErrors[I].Message, Cases[I].Expected);
    EXPECT_TRUE(Log.FErrors[I].WithConnection);
  }
  EXPECT_EQ(Log.Count("accept"), 2);  // the healthy one and the one that sent a bad record
}

// OnSendData is shown what a connection is given to send, in order and in
// the clear, not the TLS records that carry it.
TEST_F(TcpServerTlsTest, SendData_ShowsThePlainOutputInOrder) {
  std::mutex Lock;
  std::string Sent;
  Server.OnSendData = [&](TqxTcpServer&, TqxUserConnection&, std::string_view AData) {
    std::lock_guard Guard(Lock);
    Sent.append(AData);
  };
  Server.SetUseTLS(stImplicit);
  Server.Start();
  TTlsClient Client(Server.BoundPort());
  ASSERT_TRUE(Client.Handshake());
  ASSERT_EQ(Client.Receive(12), "* OK ready\r\n");
  Client.Send("hello\r\n");
  EXPECT_EQ(Client.Receive(7), "hello\r\n");
  Server.Stop();
  std::lock_guard Guard(Lock);
  // The pieces are appended, so the check holds however many calls delivered them.
  EXPECT_EQ(Sent, "* OK ready\r\nhello\r\n");
}

TEST_F(TcpServerTlsTest, StartTlsNotFollowedByAHandshake_ReportedAndClosed) {
  Server.SetUseTLS(stExplicitAllow);
  Respond = [this](TqxUserConnectionTls& C, const std::string& Text) {
    if (Text == "STARTTLS\r\n") {
      Server.StartTls(C);
      Send(C, "OK begin\r\n");
    }
  };
  Server.Start();
  TTlsClient Client(Server.BoundPort());
  EXPECT_EQ(Client.Socket().Receive(12), "* OK ready\r\n");
  Client.Socket().Send("STARTTLS\r\n");
  EXPECT_EQ(Client.Socket().Receive(10), "OK begin\r\n");
  // Respond ignores this text, so had it been delivered as an ordinary read, the connection would
  // stay open and the wait below would fail.
  Client.Socket().Send("A2 LOGIN in clear\r\n");
  EXPECT_TRUE(Client.Socket().WaitForEnd());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
  ASSERT_EQ(Log.FErrors.size(), 1u);
  EXPECT_TRUE(Log.FErrors[0].WithConnection);
}

TEST_F(TcpServerTlsTest, HandshakeNeverFinished_ClosedBySessionTimeout) {
  Server.SetUseTLS(stImplicit);
  Server.SetSessionTimeOut(TqxTcpServer::cMinSessionTimeOut);
  Server.OnStreamMade = [this] { Log.Add("registered"); };
  Server.Start();
  TTlsClient Client(Server.BoundPort());
  // A partial hello without a shutdown leaves the server waiting for the rest.
  Client.Socket().Send(Client.TakeHello().substr(0, 40));
  // The timeout check runs just once, so the connection must be registered before it.
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("registered") == 1; }));
  // Far beyond the limit: the check finds the connection idle too long.
  Server.CheckSessionTimeOut(GetTickCount() + 60000);
  EXPECT_TRUE(Client.WaitForEnd());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
  EXPECT_EQ(Log.Count("accept"), 0);
}

TEST_F(TcpServerTlsTest, LargeTransferToASlowReader_ArrivesIntact_ThenGoodbye) {
  Server.SetUseTLS(stImplicit);
  // 8 << 20 is 8,388,608 bytes.
  const std::string Data = Pattern(8 << 20);
  Respond = [&](TqxUserConnectionTls& C, const std::string& Text) {
    if (Text != "SEND\r\n") return;
    TqxMemoryStream Out(Data);
    Out.SetPosition(0);
    // The close is requested together with the data, so the client must get every byte before the
    // end of the connection.
    C.WriteDataAndClose(&Out);
  };
  Server.Start();
  TTlsClient Client(Server.BoundPort(), 4096);
  ASSERT_TRUE(Client.Handshake());
  ASSERT_EQ(Client.Receive(12), "* OK ready\r\n");
  Client.Send("SEND\r\n");
  const std::string Received = Client.Receive(Data.size());
  ASSERT_EQ(Received.size(), Data.size());
  // Compared as a bool so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(Received == Data);
  bool Goodbye = false;
  EXPECT_TRUE(Client.WaitForEnd(&Goodbye));
  // Unlike Stop, this close notifies the peer. Goodbye started as false, so WaitForEnd must have
  // set it.
  EXPECT_TRUE(Goodbye);
  Server.Stop();
  EXPECT_TRUE(Log.FErrors.empty());
}
