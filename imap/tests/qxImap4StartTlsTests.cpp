#include <gtest/gtest.h>

#include "testing/qxImapServerTest.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

class ImapStartTlsTest : public ImapServerTest {
protected:
  void SetUp() override {
    ImapServerTest::SetUp();
    Server.SetUseAuth(imUseBoth);
    Server.OnAuthenticate = [](TqxImap4Server&, TqxImap4CommandConnection&, TqxMailUserAccountItem*&,
                               const std::string&, bool& IsAuthorized, bool& Handled) {
      IsAuthorized = true;
      Handled = true;
    };
  }
};

TEST_F(ImapStartTlsTest, Refused_WhenTlsIsNotOfferedOrAlreadyRuns) {
  struct {
    const char* Name;
    TqxServerTlsMode Mode;
    bool TlsFromStart;
  } Cases[] = {
      {"no TLS", stNone, false},
      {"implicit TLS", stImplicit, true},
      {"explicit, already over TLS", stExplicitAllow, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Server.Stop();
    Server.SetUseTLS(Case.Mode);
    Server.TlsFromStart = Case.TlsFromStart;
    Start();
    auto Client = Connect();
    Client->Send("A1 LOGIN user pass\r\nA2 STARTTLS\r\nA3 SELECT INBOX\r\n");
    // The session is left as it was: still logged in.
    EXPECT_EQ(Client->ReadLines(3), (TLines{"A1 OK LOGIN completed", "A2 NO you have already logged in",
                                            "A3 NO [NONEXISTENT] Mailbox does not exist"}));
  }
}

TEST_F(ImapStartTlsTest, Accepted_AnswersInClearSwitchesAndResetsTheSession) {
  Server.SetUseTLS(stExplicitAllow);
  Start();
  auto Client = Connect();
  Client->Send("A1 LOGIN user pass\r\n");
  EXPECT_EQ(Client->ReadLine(), "A1 OK LOGIN completed");
  Client->Send("A2 STARTTLS\r\n");
  EXPECT_EQ(Client->ReadLine(), "A2 OK begin TLS negotiation");
  Client->Send("A3 SELECT INBOX\r\nA4 CAPABILITY\r\nA5 STARTTLS\r\n");
  EXPECT_EQ(Client->ReadLines(4),
            (TLines{"A3 BAD Bad state for SELECT", "* CAPABILITY IMAP4REV1 AUTH=PLAIN AUTH=CRAM-MD5 AUTH=NTLM SASL-IR",
                    "A4 OK CAPABILITY completed", "A5 NO you have already logged in"}));
}

TEST_F(ImapStartTlsTest, Required_LoginWorksOnlyAfterTheSwitch) {
  Server.SetUseTLS(stExplicitRequire);
  Start();
  auto Client = Connect();
  Client->Send("A1 LOGIN user pass\r\nA2 STARTTLS\r\n");
  EXPECT_EQ(Client->ReadLines(2),
            (TLines{"A1 BAD Must issue a STARTTLS command first", "A2 OK begin TLS negotiation"}));
  Client->Send("A3 LOGIN user pass\r\n");
  EXPECT_EQ(Client->ReadLine(), "A3 OK LOGIN completed");
}

// Whatever follows STARTTLS in clear could have been put there by anyone on
// the path; none of it may run once the connection has switched.
TEST_F(ImapStartTlsTest, ClearTextAfterStartTls_IsDiscarded) {
  Server.SetUseTLS(stExplicitAllow);
  Start();
  // A partial line, or a command waiting for its literal: neither may
  // reach into what comes after the switch.
  for (const char* Tail : {"A3 NO", "A3 LOGIN {5}\r\nuser"}) {
    SCOPED_TRACE(Tail);
    const size_t Before = ReceivedSnapshot().size();
    auto Client = Connect();
    Client->Send(std::string("A1 STARTTLS\r\nA2 LOGIN user pass\r\n") + Tail);
    EXPECT_EQ(Client->ReadLine(), "A1 OK begin TLS negotiation");
    // Were the clear "A3 NO" kept, this would complete it.
    Client->Send("\r\nA4 NOOP\r\n");
    EXPECT_EQ(Client->ReadLine(), "A4 OK NOOP completed");
    const auto Commands = ReceivedSnapshot();
    ASSERT_EQ(Commands.size(), Before + 2);
    EXPECT_EQ(Commands[Before].Command, "STARTTLS");
    EXPECT_EQ(Commands[Before + 1].Tag, "A4");
  }
}

}  // namespace
}  // namespace qx::test
