// AUTHENTICATE NTLM over a real loopback socket: the continuation lines of
// a whole exchange, the impersonation seen by the host's handlers, the
// account decision with its host and guard refusals, and every way the
// exchange can be aborted with the next line read as a command again.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "security/qxNtlmAccounts.h"
#include "testing/qxImapServerTest.h"
#include "testing/qxNtlmTestClient.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

std::string Base64(const TBytes& ABytes) {
  std::string Result(4 * ((ABytes.size() + 2) / 3) + 1, '\0');
  const int Length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Result.data()), ABytes.data(), int(ABytes.size()));
  Result.resize(size_t(Length));
  return Result;
}

TBytes FromBase64(const std::string& AText) {
  TBytes Result(AText.size());
  const int Length = EVP_DecodeBlock(Result.data(), reinterpret_cast<const unsigned char*>(AText.data()), int(AText.size()));
  if (Length < 0) return {};
  size_t Padding = 0;
  while (Padding < AText.size() && AText[AText.size() - 1 - Padding] == '=') ++Padding;
  Result.resize(size_t(Length) - Padding);
  return Result;
}

// Refuses or allows every login as told.
class TNtlmGuard : public TqxServerGuard {
public:
  explicit TNtlmGuard(bool AAllow) : FAllow(AAllow) {}
  using TqxServerGuard::CanLogin;
  // Records the session's user name, the decision, and who the thread runs as.
  bool CanLogin(const std::string& AUserName, bool ASuccess, const std::string&, int, int& ADelay) override {
    ADelay = 0;
    std::lock_guard Guard(FLock);
    FUsers.push_back(AUserName + (ASuccess ? "" : " (refused)") + " as " + GetCurrentUserName());
    return FAllow && ASuccess;
  }
  std::vector<std::string> Users() {
    std::lock_guard Guard(FLock);
    return FUsers;
  }

private:
  const bool FAllow;
  std::mutex FLock;
  std::vector<std::string> FUsers;
};

// A server whose NTLM database holds Carol, who has no entry in
// UserAccounts, and alice, who has one. XLOOKUP reports the session's user.
class ImapNtlmTest : public ImapServerTest {
protected:
  void SetUp() override {
    ImapServerTest::SetUp();
    auto* Alice = Server.UserAccounts().Add();
    Alice->SetUserName("alice");
    Alice->SetPassword("cram secret");
    Accounts->AddPassword("Carol", "ntlm secret");
    Accounts->AddPassword("alice", "alice ntlm");
    Server.SetNtlmAccounts(Accounts);
    Server.OnGetMailBoxes = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection, const std::string&,
                                   TqxImap4MailBoxList&) {
      Log.Update([&] { SessionUser = AConnection.UserName(); });
    };
    // Fired after the impersonation has ended, on the same thread.
    Server.OnStateChanged = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection) {
      Log.Update([&] {
        States.push_back(AConnection.State());
        StateThreadUser = GetCurrentUserName();
      });
    };
  }

  std::string SessionUserOf(TImapClient& AClient) {
    AClient.Send("U1 XLOOKUP INBOX\r\n");
    EXPECT_EQ(AClient.ReadLine(), "U1 NO Mailbox does not exist");
    std::string Result;
    Log.Update([&] { Result = SessionUser; });
    return Result;
  }

  // AUTHENTICATE NTLM up to the server's challenge, which is returned.
  TBytes StartNtlm(TImapClient& AClient, TNtlmTestClient& ANtlm, const std::string& ATag = "n1") {
    AClient.Send(ATag + " AUTHENTICATE ntlm\r\n");
    EXPECT_EQ(AClient.ReadLine(), "+");
    AClient.Send(Base64(ANtlm.Negotiate()) + "\r\n");
    const std::string Line = AClient.ReadLine();
    EXPECT_EQ(Line.substr(0, 2), "+ ") << Line;
    return FromBase64(Line.substr(std::min<size_t>(2, Line.size())));
  }

  // The whole exchange; the server's last answer is returned.
  std::string Login(TImapClient& AClient, const std::string& AUser, const std::string& APassword,
                    const std::string& ATag = "n1") {
    TNtlmTestClient Ntlm(AUser, APassword, "WORKGROUP");
    const TBytes Challenge = StartNtlm(AClient, Ntlm, ATag);
    AClient.Send(Base64(Ntlm.Authenticate(Challenge)) + "\r\n");
    return AClient.ReadLine();
  }

  std::shared_ptr<TqxNtlmMemoryAccounts> Accounts = std::make_shared<TqxNtlmMemoryAccounts>();
  // Guarded by the log's lock.
  std::string SessionUser = "<never looked up>";
  std::string StateThreadUser;
  std::vector<TqxImap4ConnectionState> States;
};

TEST_F(ImapNtlmTest, Exchange_UserWithoutImapAccount_AuthenticatesAsTheDatabaseName) {
  std::string HandlerThreadUser, HandlerUserName;
  bool HandlerSawAccount = true;
  Server.OnAuthenticate = [&](TqxImap4Server&, TqxImap4CommandConnection&, TqxMailUserAccountItem*& Account,
                              const std::string& AUserName, bool& IsAuthorized, bool&) {
    Log.Update([&] {
      HandlerThreadUser = GetCurrentUserName();
      HandlerUserName = AUserName;
      HandlerSawAccount = Account != nullptr;
      EXPECT_TRUE(IsAuthorized);
    });
  };
  Start();
  auto Client = Connect();
  EXPECT_EQ(Login(*Client, "CAROL", "ntlm secret"), "n1 OK AUTHENTICATE completed");
  EXPECT_EQ(SessionUserOf(*Client), "Carol");
  Log.Update([&] {
    // The handler ran as the client; the thread was itself again by the
    // time the state changed.
    EXPECT_EQ(HandlerThreadUser, "Carol");
    EXPECT_EQ(HandlerUserName, "Carol");
    EXPECT_FALSE(HandlerSawAccount);
    EXPECT_EQ(StateThreadUser, GetCurrentUserName());
    EXPECT_EQ(States, std::vector<TqxImap4ConnectionState>{csAuthenticated});
  });
  Client->Send("n2 AUTHENTICATE NTLM\r\n");
  EXPECT_EQ(Client->ReadLine(), "n2 BAD Bad state for AUTHENTICATE");
}

TEST_F(ImapNtlmTest, Exchange_UserWithImapAccount_NoPasswordOfItIsChecked) {
  Start();
  auto Client = Connect();
  // The IMAP account's password differs: the package's check is the one.
  EXPECT_EQ(Login(*Client, "alice", "alice ntlm"), "n1 OK AUTHENTICATE completed");
  EXPECT_EQ(SessionUserOf(*Client), "alice");
}

TEST_F(ImapNtlmTest, Aborted_AnswersAbortedAndTheNextLineIsACommand) {
  const struct {
    const char* Name;
    // Sent after the server's challenge, or right after the first "+"
    // (the challenge given to Line is empty then).
    bool AfterChallenge;
    std::function<std::string(TNtlmTestClient&, const TBytes& AChallenge)> Line;
  } Cases[] = {
      {"* at the start", false, [](TNtlmTestClient&, const TBytes&) { return std::string(" * "); }},
      {"* mid-exchange", true, [](TNtlmTestClient&, const TBytes&) { return std::string("*"); }},
      {"not base64 at the start", false, [](TNtlmTestClient&, const TBytes&) { return std::string("!!not base64!!"); }},
      {"not base64 mid-exchange", true, [](TNtlmTestClient&, const TBytes&) { return std::string("TlRM$$$"); }},
      {"empty line at the start", false, [](TNtlmTestClient&, const TBytes&) { return std::string(); }},
      {"garbled first token", false,
       [](TNtlmTestClient&, const TBytes&) { return Base64(TBytes{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1}); }},
      {"AUTHENTICATE first", false,
       [](TNtlmTestClient&, const TBytes&) {
         TBytes Message = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0};
         Message.resize(88, 0);
         return Base64(Message);
       }},
      {"truncated AUTHENTICATE", true,
       [](TNtlmTestClient& C, const TBytes& Ch) {
         TBytes M = C.Authenticate(Ch);
         M.resize(70);
         return Base64(M);
       }},
      {"wrong-length session key", true,
       [](TNtlmTestClient& C, const TBytes& Ch) {
         C.SessionKeySize = 5;
         return Base64(C.Authenticate(Ch));
       }},
  };
  Start();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Client = Connect();
    TNtlmTestClient Ntlm("Carol", "ntlm secret");
    TBytes Challenge;
    if (Case.AfterChallenge) {
      Challenge = StartNtlm(*Client, Ntlm);
    } else {
      Client->Send("n1 AUTHENTICATE NTLM\r\n");
      EXPECT_EQ(Client->ReadLine(), "+");
    }
    Client->Send(Case.Line(Ntlm, Challenge) + "\r\n");
    EXPECT_EQ(Client->ReadLine(), "n1 BAD Authentication aborted");
    Client->Send("x1 NOOP\r\n");
    EXPECT_EQ(Client->ReadLine(), "x1 OK NOOP completed");
    EXPECT_EQ(SessionUserOf(*Client), "");
    // A new AUTHENTICATE starts a conversation of its own.
    EXPECT_EQ(Login(*Client, "Carol", "ntlm secret", "n2"), "n2 OK AUTHENTICATE completed");
  }
}

TEST_F(ImapNtlmTest, RefusedProof_IsAFailedLoginTheGuardCounts) {
  const struct {
    const char* Name;
    std::function<void(TNtlmTestClient&)> Spoil;
    const char* Claimed;
  } Cases[] = {
      {"wrong password", [](TNtlmTestClient& C) { C.Password = "wrong"; }, "Carol"},
      {"unknown user", [](TNtlmTestClient& C) { C.User = "mallory"; }, "mallory"},
      {"NTLMv1 response",
       [](TNtlmTestClient& C) {
         C.SendV1 = true;
         C.SendMic = false;
       },
       "Carol"},
  };
  TNtlmGuard Guard(true);
  Server.SetGuard(&Guard);
  Start();
  std::vector<std::string> Expected;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Client = Connect();
    TNtlmTestClient Ntlm("Carol", "ntlm secret");
    const TBytes Challenge = StartNtlm(*Client, Ntlm);
    Case.Spoil(Ntlm);
    Client->Send(Base64(Ntlm.Authenticate(Challenge)) + "\r\n");
    EXPECT_EQ(Client->ReadLine(), "n1 NO [AUTHENTICATIONFAILED] AUTHENTICATE failed");
    Client->Send("x1 NOOP\r\n");
    EXPECT_EQ(Client->ReadLine(), "x1 OK NOOP completed");
    EXPECT_EQ(SessionUserOf(*Client), "");
    Expected.push_back(std::string(Case.Claimed) + " (refused) as " + GetCurrentUserName());
    EXPECT_EQ(Guard.Users(), Expected);
    EXPECT_EQ(Login(*Client, "Carol", "ntlm secret", "n2"), "n2 OK AUTHENTICATE completed");
    Expected.push_back("Carol as Carol");
  }
  Server.Stop();
  Server.SetGuard(nullptr);
}

TEST_F(ImapNtlmTest, InitialResponse_TheNegotiateTokenOnTheCommandLine) {
  Start();
  auto Client = Connect();
  TNtlmTestClient Ntlm("Carol", "ntlm secret");
  Client->Send("n1 AUTHENTICATE NTLM " + Base64(Ntlm.Negotiate()) + "\r\n");
  const std::string Line = Client->ReadLine();
  ASSERT_EQ(Line.substr(0, 2), "+ ") << Line;
  Client->Send(Base64(Ntlm.Authenticate(FromBase64(Line.substr(2)))) + "\r\n");
  EXPECT_EQ(Client->ReadLine(), "n1 OK AUTHENTICATE completed");
  EXPECT_EQ(SessionUserOf(*Client), "Carol");
}

TEST_F(ImapNtlmTest, Refused_ByTheHostOrTheGuard_AnswersFailedAndResets) {
  struct {
    const char* Name;
    bool HostRefuses;
    bool GuardAllows;
  } Cases[] = {{"host refuses", true, true}, {"guard refuses", false, false}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Server.Stop();
    TNtlmGuard Guard(Case.GuardAllows);
    Server.SetGuard(&Guard);
    Server.OnAuthenticate = [&](TqxImap4Server&, TqxImap4CommandConnection&, TqxMailUserAccountItem*&,
                                const std::string&, bool& IsAuthorized, bool& Handled) {
      if (Case.HostRefuses) {
        IsAuthorized = false;
        Handled = true;
      }
    };
    Start();
    auto Client = Connect();
    EXPECT_EQ(Login(*Client, "carol", "ntlm secret"), "n1 NO [AUTHENTICATIONFAILED] AUTHENTICATE failed");
    EXPECT_EQ(SessionUserOf(*Client), "");
    Client->Send("x1 NOOP\r\n");
    EXPECT_EQ(Client->ReadLine(), "x1 OK NOOP completed");
    EXPECT_EQ(Guard.Users(), TLines{Case.HostRefuses ? "Carol (refused) as Carol" : "Carol as Carol"});
    Server.Stop();
    Server.SetGuard(nullptr);
  }
}

TEST_F(ImapNtlmTest, NoDatabase_EveryNtlmLoginIsAborted) {
  Server.SetNtlmAccounts(nullptr);
  Start();
  auto Client = Connect();
  Client->Send("n1 AUTHENTICATE NTLM\r\n");
  EXPECT_EQ(Client->ReadLine(), "+");
  TNtlmTestClient Ntlm("Carol", "ntlm secret");
  Client->Send(Base64(Ntlm.Negotiate()) + "\r\n");
  EXPECT_EQ(Client->ReadLine(), "n1 BAD Authentication aborted");
  // Given while the server runs, the database serves the next login.
  Server.SetNtlmAccounts(Accounts);
  EXPECT_EQ(Login(*Client, "Carol", "ntlm secret", "n2"), "n2 OK AUTHENTICATE completed");
}

TEST_F(ImapNtlmTest, NtlmFlagRemoved_MechanismUnknownAndNotAdvertised) {
  Server.SetSaslFlags({ssUseCramMD5});
  Start();
  auto Client = Connect();
  Client->Send("n1 AUTHENTICATE NTLM\r\nc1 CAPABILITY\r\n");
  EXPECT_EQ(Client->ReadLines(3), (TLines{"n1 NO Unrecognized authentication type",
                                          "* CAPABILITY IMAP4REV1 AUTH=CRAM-MD5 SASL-IR", "c1 OK CAPABILITY completed"}));
}

}  // namespace
}  // namespace qx::test
