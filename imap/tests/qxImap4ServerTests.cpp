// The engine over a real loopback socket: greeting, framing, dispatch,
// state and TLS checks, the session commands and the failure paths.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "imap/qxImap4StorageError.h"
#include "testing/qxImapServerTest.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

TEST_F(ImapServerTest, Greeting_CarriesTheServerName) {
  Start();
  TImapClient Client(Server.BoundPort());
  EXPECT_EQ(Client.ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
  Server.Stop();

  Server.SetServerName("mail.example.test");
  Server.SetPort(0);
  Start();
  TImapClient Renamed(Server.BoundPort());
  EXPECT_EQ(Renamed.ReadLine(), "* OK IMAP4rev1 mail.example.test Ready");
}

TEST_F(ImapServerTest, Greeting_AcceptHandlerSetsHandled_IsNotSent) {
  Server.OnAcceptConnection = [](TqxTcpServer&, TqxUserConnection&, bool& Handled) { Handled = true; };
  Start();
  TImapClient Client(Server.BoundPort());
  Client.Send("a1 noop\r\n");
  EXPECT_EQ(Client.ReadLine(), "a1 OK NOOP completed");
}

TEST_F(ImapServerTest, Capability_Defaults_AnswersEveryMechanismAndCompletes) {
  Start();
  auto Client = Connect();
  Client->Send("a1 capability\r\n");
  EXPECT_EQ(Client->ReadLines(2),
            (TLines{"* CAPABILITY IMAP4REV1 AUTH=PLAIN AUTH=CRAM-MD5 AUTH=NTLM SASL-IR", "a1 OK CAPABILITY completed"}));
}

TEST_F(ImapServerTest, Capability_FollowsAuthSaslAndTlsSettings) {
  struct {
    const char* Name;
    TqxImap4AuthMode UseAuth;
    TqxServerSaslFlags Sasl;
    TqxServerTlsMode UseTLS;
    bool TlsRunning;
    TqxStringList Extra;
    const char* Expected;
  } Cases[] = {
      {"login only: no AUTH= words", imUseIMAPLogin, {ssUseCramMD5, ssUseNTLM}, stNone, false, {}, "IMAP4REV1"},
      {"sasl, CRAM-MD5 only: LOGIN disabled", imUseSASL, {ssUseCramMD5}, stNone, false, {},
       "IMAP4REV1 AUTH=CRAM-MD5 SASL-IR LOGINDISABLED"},
      {"both, NTLM only", imUseBoth, {ssUseNTLM}, stNone, false, {}, "IMAP4REV1 AUTH=NTLM SASL-IR"},
      {"both, PLAIN only", imUseBoth, {ssUsePlain}, stNone, false, {}, "IMAP4REV1 AUTH=PLAIN SASL-IR"},
      {"ssUseLogin announces nothing", imUseBoth, {ssUseLogin}, stNone, false, {}, "IMAP4REV1"},
      {"explicit allow in clear", imUseIMAPLogin, {}, stExplicitAllow, false, {}, "IMAP4REV1 STARTTLS"},
      {"explicit require in clear", imUseIMAPLogin, {}, stExplicitRequire, false, {},
       "IMAP4REV1 STARTTLS LOGINDISABLED"},
      {"explicit require in clear: no mechanism before TLS", imUseBoth, {ssUsePlain, ssUseCramMD5},
       stExplicitRequire, false, {}, "IMAP4REV1 STARTTLS LOGINDISABLED"},
      {"explicit require over TLS: everything", imUseBoth, {ssUsePlain, ssUseCramMD5}, stExplicitRequire, true, {},
       "IMAP4REV1 AUTH=PLAIN AUTH=CRAM-MD5 SASL-IR"},
      {"explicit allow over TLS", imUseIMAPLogin, {}, stExplicitAllow, true, {}, "IMAP4REV1"},
      {"implicit TLS", imUseBoth, {ssUseCramMD5}, stImplicit, false, {}, "IMAP4REV1 AUTH=CRAM-MD5 SASL-IR"},
      {"extra words last, in order", imUseBoth, {ssUseNTLM}, stExplicitAllow, false, {"IDLE", "X-TEST"},
       "IMAP4REV1 AUTH=NTLM SASL-IR STARTTLS IDLE X-TEST"},
      {"an extra word already offered is not repeated", imUseIMAPLogin, {}, stNone, false,
       {"IMAP4rev1", "X-TEST", "x-test"}, "IMAP4REV1 X-TEST"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Server.Stop();
    Server.SetPort(0);
    Server.SetUseAuth(Case.UseAuth);
    Server.SetSaslFlags(Case.Sasl);
    Server.SetUseTLS(Case.UseTLS);
    Server.TlsFromStart = Case.TlsRunning;
    Server.SetCapabilities(Case.Extra);
    Start();
    auto Client = Connect();
    Client->Send("C1 CAPABILITY\r\n");
    EXPECT_EQ(Client->ReadLines(2),
              (TLines{std::string("* CAPABILITY ") + Case.Expected, "C1 OK CAPABILITY completed"}));
  }
}

// Each case sends its chunks in reads of their own and expects exactly these
// answers before the NOOP that ends it.
TEST_F(ImapServerTest, Framing_CommandsRunOncePerCompleteLine) {
  std::string Trickle[9];
  for (int I = 0; I < 9; ++I) Trickle[I] = std::string(1, "T1 NOOP\r\n"[I]);
  struct {
    const char* Name;
    std::vector<std::string> Chunks;
    TLines Expected;
  } Cases[] = {
      {"split across reads", {"A1 NO", "OP\r\n"}, {"A1 OK NOOP completed"}},
      {"two commands in one read", {"A1 NOOP\r\nA2 CHECK\r\n"}, {"A1 OK NOOP completed", "A2 OK CHECK completed"}},
      {"complete line then a partial one", {"A1 NOOP\r\nA2 CH", "ECK\r\n"},
       {"A1 OK NOOP completed", "A2 OK CHECK completed"}},
      {"bare LF ends a line", {"A1 NOOP\nA2 CHECK\r\n"}, {"A1 OK NOOP completed", "A2 OK CHECK completed"}},
      {"blank lines are ignored", {"\r\n   \r\n\t \r\nA1 NOOP\r\n"}, {"A1 OK NOOP completed"}},
      {"a NUL is a blank", {std::string("A1\0NOOP\r\n", 9)}, {"A1 OK NOOP completed"}},
      {"a NUL inside the command word splits it", {std::string("A1 NO\0OP\r\n", 10)},
       {"A1 BAD Invalid command: NO"}},
      {"one byte at a time", {Trickle, Trickle + 9}, {"T1 OK NOOP completed"}},
  };
  Start();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Log.Update([&] { Received.clear(); });
    auto Client = Connect();
    std::string Pending;
    for (const std::string& Chunk : Case.Chunks) {
      Pending += Chunk;
      SendAndWaitRead(*Client, Chunk, Pending);
      const size_t LineEnd = Pending.rfind('\n');
      if (LineEnd != std::string::npos) Pending.erase(0, LineEnd + 1);
      if (HasFailure()) break;
    }
    EXPECT_EQ(Client->ReadLines(Case.Expected.size()), Case.Expected);
    Client->Send("Z9 NOOP\r\n");
    EXPECT_EQ(Client->ReadLine(), "Z9 OK NOOP completed");
    EXPECT_EQ(ReceivedSnapshot().size(), Case.Expected.size() + 1);
  }
}

TEST_F(ImapServerTest, Dispatch_UnknownAndUntaggedCommands) {
  struct {
    const char* Line;
    const char* Answer;
  } Cases[] = {
      {"A3 FOO", "A3 BAD Invalid command: FOO"},
      {"FOO", "* BAD Invalid command: FOO"},
      {"NOOP", "* OK NOOP completed"},
      {"check", "* OK CHECK completed"},
      {"a3 foo bar baz", "a3 BAD Invalid command: FOO"},
      {"A3 UID", "A3 BAD Invalid command: UID"},
      {"A3 uid frob 1", "A3 BAD Invalid command: UID FROB"},
      // Parsed as UID FETCH: its state check answers, not the lookup.
      {"A3 uid fetch 1 flags", "A3 BAD Bad state for UID FETCH"},
      {"A3 noop with arguments", "A3 OK NOOP completed"},
  };
  Start();
  auto Client = Connect();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Line);
    Client->Send(std::string(Case.Line) + "\r\n");
    EXPECT_EQ(Client->ReadLine(), Case.Answer);
  }
  const auto Commands = ReceivedSnapshot();
  ASSERT_EQ(Commands.size(), std::size(Cases));
  EXPECT_EQ(Commands[7].Tag, "A3");
  EXPECT_EQ(Commands[7].Command, "UID FETCH");
  EXPECT_EQ(Commands[7].Params, "1 flags");
}

// Allowed states per command: N not authenticated, A authenticated, S selected.
TEST_F(ImapServerTest, Dispatch_EveryCommandChecksItsStates) {
  struct {
    const char* Command;
    const char* Allowed;
  } Table[] = {
      {"LOGIN", "N"},       {"AUTHENTICATE", "N"}, {"CAPABILITY", "NAS"}, {"LIST", "AS"},      {"CREATE", "AS"},
      {"DELETE", "AS"},     {"RENAME", "AS"},      {"LSUB", "AS"},        {"SUBSCRIBE", "AS"}, {"UNSUBSCRIBE", "AS"},
      {"SELECT", "AS"},     {"EXAMINE", "AS"},     {"STATUS", "AS"},      {"NOOP", "NAS"},     {"CHECK", "NAS"},
      {"STARTTLS", "NAS"},  {"SEARCH", "S"},       {"COPY", "S"},         {"STORE", "S"},      {"APPEND", "AS"},
      {"CLOSE", "S"},       {"EXPUNGE", "S"},      {"FETCH", "S"},        {"UID SEARCH", "S"}, {"UID COPY", "S"},
      {"UID STORE", "S"},   {"UID FETCH", "S"},
  };
  const struct {
    char Letter;
    const char* Setup;
  } States[] = {{'N', nullptr}, {'A', "AUTH"}, {'S', "SELECTED"}};
  Start();
  for (const auto& State : States) {
    for (const auto& Entry : Table) {
      const std::string Command = Entry.Command;
      SCOPED_TRACE(Command + " in state " + State.Letter);
      // A connection of its own: an allowed command may change the state.
      auto Client = Connect();
      if (State.Setup) {
        Client->Send(std::string("X0 XSTATE ") + State.Setup + "\r\n");
        ASSERT_EQ(Client->ReadLine(), "X0 OK XSTATE completed");
      }
      Client->Send("T1 " + Command + " 1 x\r\n");
      std::string Tagged = Client->ReadLine();
      for (int I = 0; I < 1000 && !Tagged.starts_with("<eof>") && !Tagged.starts_with("T1 "); ++I) Tagged = Client->ReadLine();
      if (std::string(Entry.Allowed).find(State.Letter) == std::string::npos) {
        EXPECT_EQ(Tagged, "T1 BAD Bad state for " + Command);
      } else if (Command == "CAPABILITY" || Command == "NOOP" || Command == "CHECK") {
        EXPECT_EQ(Tagged, "T1 OK " + Command + " completed");
      } else {
        // The command's own answer, whatever it is: past the state check.
        EXPECT_TRUE(Tagged.starts_with("T1 ")) << Tagged;
        EXPECT_NE(Tagged, "T1 BAD Bad state for " + Command);
      }
    }
  }
}

TEST_F(ImapServerTest, TlsRequired_OnlyTheSessionCommandsWorkBeforeStartTls) {
  struct {
    const char* Line;
    TLines Answer;
  } Cases[] = {
      {"A4 LOGIN user pass", {"A4 BAD Must issue a STARTTLS command first"}},
      {"A4 AUTHENTICATE CRAM-MD5", {"A4 BAD Must issue a STARTTLS command first"}},
      {"A4 AUTHENTICATE PLAIN AHVzZXIAcGFzcw==", {"A4 BAD Must issue a STARTTLS command first"}},
      // The TLS requirement is checked before the state.
      {"A4 SELECT INBOX", {"A4 BAD Must issue a STARTTLS command first"}},
      {"A4 CAPABILITY", {"* CAPABILITY IMAP4REV1 STARTTLS LOGINDISABLED", "A4 OK CAPABILITY completed"}},
      {"A4 NOOP", {"A4 OK NOOP completed"}},
      {"A4 CHECK", {"A4 OK CHECK completed"}},
      {"A4 LOGOUT", {"* BYE IMAP engine signing off", "A4 OK LOGOUT completed"}},
  };
  Server.SetUseTLS(stExplicitRequire);
  Start();
  auto Client = Connect();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Line);
    Client->Send(std::string(Case.Line) + "\r\n");
    EXPECT_EQ(Client->ReadLines(Case.Answer.size()), Case.Answer);
  }
  EXPECT_TRUE(Client->WaitForEnd());
}

TEST_F(ImapServerTest, TlsRequired_OverTls_LetsLoginThrough) {
  Server.SetUseTLS(stExplicitRequire);
  Server.TlsFromStart = true;
  Start();
  auto Client = Connect();
  Client->Send("A4 LOGIN user pass\r\n");
  EXPECT_EQ(Client->ReadLine(), "A4 NO [AUTHENTICATIONFAILED] LOGIN failed");
}

TEST_F(ImapServerTest, Logout_SaysByeCompletesAndCloses_LaterCommandsNotRun) {
  Start();
  auto Client = Connect();
  Client->Send("A1 LOGOUT\r\nA2 NOOP\r\n");
  EXPECT_EQ(Client->ReadLines(2), (TLines{"* BYE IMAP engine signing off", "A1 OK LOGOUT completed"}));
  std::string Rest;
  EXPECT_TRUE(Client->WaitForEnd(&Rest));
  EXPECT_EQ(Rest, "");
  EXPECT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
  const auto Commands = ReceivedSnapshot();
  ASSERT_EQ(Commands.size(), 1u);
  EXPECT_EQ(Commands[0].Command, "LOGOUT");
}

TEST_F(ImapServerTest, HostHandlerThrows_OneBadLineThenClose_LaterCommandsNotRun) {
  Server.OnGetMailBoxes = [](TqxImap4Server&, TqxImap4CommandConnection&, const std::string&, TqxImap4MailBoxList&) {
    throw std::runtime_error("  store is gone \r\n");
  };
  Start();
  auto Client = Connect();
  Client->Send("A1 XSTATE AUTH\r\n");
  ASSERT_EQ(Client->ReadLine(), "A1 OK XSTATE completed");
  Client->Send("A2 XLOOKUP INBOX\r\nA3 NOOP\r\n");
  EXPECT_EQ(Client->ReadLine(), "A2 BAD store is gone");
  std::string Rest;
  EXPECT_TRUE(Client->WaitForEnd(&Rest));
  EXPECT_EQ(Rest, "");
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("error") == 1 && L.Count("close") == 1; }));
  Server.Stop();
  EXPECT_EQ(Log.FErrors[0].Message, "  store is gone \r\n");
  EXPECT_TRUE(Log.FErrors[0].WithConnection);
  ASSERT_EQ(Received.size(), 2u);
  EXPECT_EQ(Received[1].Command, "XLOOKUP");
}

TEST_F(ImapServerTest, StoreFailure_AnswersNoWithItsCodeAndTheSessionGoesOn) {
  const struct {
    TqxImap4StorageFailure Failure;
    const char* Answer;
  } Cases[] = {
      {TqxImap4StorageFailure::sfUnavailable, "A2 NO [UNAVAILABLE] Not enough disk space"},
      {TqxImap4StorageFailure::sfNonExistent, "A2 NO [NONEXISTENT] Not enough disk space"},
      {TqxImap4StorageFailure::sfTryCreate, "A2 NO [TRYCREATE] Not enough disk space"},
      {TqxImap4StorageFailure::sfServerBug, "A2 NO [SERVERBUG] Not enough disk space"},
  };
  TqxImap4StorageFailure Failure{};
  Server.OnGetMailBoxes = [&Failure](TqxImap4Server&, TqxImap4CommandConnection&, const std::string&,
                                     TqxImap4MailBoxList&) {
    throw EqxImap4StorageError(Failure, "Not enough disk space");
  };
  Start();
  auto Client = Connect();
  Client->Send("A1 XSTATE AUTH\r\n");
  ASSERT_EQ(Client->ReadLine(), "A1 OK XSTATE completed");
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Answer);
    Failure = Case.Failure;
    Client->Send("A2 XLOOKUP INBOX\r\nA3 NOOP\r\n");
    EXPECT_EQ(Client->ReadLines(2), (TLines{Case.Answer, "A3 OK NOOP completed"}));
  }
  Server.Stop();
  EXPECT_TRUE(Log.FErrors.empty());
}

TEST_F(ImapServerTest, MailBoxLookup_NoStorageEvents_MailboxIsAbsentAndConnectionStays) {
  Start();
  auto Client = Connect();
  Client->Send("A1 XLOOKUP INBOX\r\nA2 NOOP\r\n");
  EXPECT_EQ(Client->ReadLines(2), (TLines{"A1 NO Mailbox does not exist", "A2 OK NOOP completed"}));
}

TEST_F(ImapServerTest, MaxDataSize_Overflow_ClosesAndReportsTheSizeError) {
  Server.SetMaxDataSize(100);
  Start();
  auto Client = Connect();
  Client->Send("A1 NOOP " + std::string(142, 'x'));
  std::string Rest;
  EXPECT_TRUE(Client->WaitForEnd(&Rest));
  EXPECT_EQ(Rest, "");
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("error") == 1; }));
  Server.Stop();
  EXPECT_EQ(Log.FErrors[0].Message, "Data size limit is exceeded");
  EXPECT_EQ(Log.FErrors[0].Code, -350);
  EXPECT_TRUE(Received.empty());
}

TEST_F(ImapServerTest, SendResponse_SeesEveryLineWithItsCommand) {
  std::vector<std::pair<std::string, std::string>> Sent;  // guarded by the log's lock
  Server.OnSendResponse = [&](TqxTcpCommandServer&, TqxCommandConnection&, const std::string& ACommand,
                              const std::string& AResponse) { Log.Update([&] { Sent.emplace_back(ACommand, AResponse); }); };
  Start();
  auto Client = Connect();
  Client->Send("a1 capability\r\nA3 FOO\r\n");
  Client->ReadLines(3);
  Server.Stop();
  EXPECT_EQ(Sent, (std::vector<std::pair<std::string, std::string>>{
                      {"", "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready"},
                      {"CAPABILITY", "* CAPABILITY IMAP4REV1 AUTH=PLAIN AUTH=CRAM-MD5 AUTH=NTLM SASL-IR"},
                      {"CAPABILITY", "a1 OK CAPABILITY completed"},
                      {"FOO", "A3 BAD Invalid command: FOO"},
                 {"", "* BYE Server shutting down"},
                  }));
}

TEST_F(ImapServerTest, StateChanged_FiresOnEveryChangeOnly) {
  std::vector<TqxImap4ConnectionState> States;  // guarded by the log's lock
  Server.OnStateChanged = [&](TqxImap4Server&, TqxImap4CommandConnection& AConnection) {
    Log.Update([&] { States.push_back(AConnection.State()); });
  };
  Start();
  auto Client = Connect();
  Client->Send("A1 XSTATE AUTH\r\nA2 XSTATE AUTH\r\nA3 XSTATE SELECTED\r\nA4 XSTATE NONE\r\n");
  Client->ReadLines(4);
  Server.Stop();
  EXPECT_EQ(States, (std::vector<TqxImap4ConnectionState>{csAuthenticated, csSelected, csNotAuthenticated}));
}

}  // namespace
}  // namespace qx::test
