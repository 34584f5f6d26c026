// LOGIN and AUTHENTICATE CRAM-MD5 over a real loopback socket: accounts,
// the host's events, the guard, the auth settings and the continuation
// line. The client side of CRAM-MD5 is computed here with OpenSSL alone.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "imap/tests/qxImap4ServerTestSupport.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

std::string Base64Encode(const std::string& AText) {
  std::string Result(4 * ((AText.size() + 2) / 3) + 1, '\0');
  const int Length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Result.data()),
                                     reinterpret_cast<const unsigned char*>(AText.data()), int(AText.size()));
  Result.resize(size_t(Length));
  return Result;
}

std::string Base64Decode(const std::string& AText) {
  std::string Result(AText.size(), '\0');
  const int Length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(Result.data()),
                                     reinterpret_cast<const unsigned char*>(AText.data()), int(AText.size()));
  if (Length < 0) return "<not base64>";
  size_t Padding = 0;
  while (Padding < AText.size() && AText[AText.size() - 1 - Padding] == '=') ++Padding;
  Result.resize(size_t(Length) - Padding);
  return Result;
}

std::string HmacMd5LowerHex(const std::string& AKey, const std::string& AMessage) {
  unsigned char Mac[EVP_MAX_MD_SIZE];
  size_t Length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, AKey.data(), AKey.size(),
                reinterpret_cast<const unsigned char*>(AMessage.data()), AMessage.size(), Mac, sizeof(Mac),
                &Length) == nullptr)
    return "<no mac>";
  static constexpr char cDigits[] = "0123456789abcdef";
  std::string Result;
  for (size_t I = 0; I < Length; ++I) {
    Result += cDigits[Mac[I] >> 4];
    Result += cDigits[Mac[I] & 0x0F];
  }
  return Result;
}

std::string UpperHex(std::string AHex) {
  for (char& C : AHex) C = char(std::toupper(static_cast<unsigned char>(C)));
  return AHex;
}

// Counts the accounts a host handed over that are gone again.
std::atomic<int> GFreedAccounts{0};

class TCountedAccount : public TqxMailUserAccountItem {
public:
  TCountedAccount(const std::string& AUserName, const std::string& APassword) {
    SetUserName(AUserName);
    SetPassword(APassword);
  }
  ~TCountedAccount() override { ++GFreedAccounts; }
};

// Refuses or allows every login as told, and remembers what it was asked.
class TTestGuard : public TqxServerGuard {
public:
  struct TCall {
    std::string UserName;
    bool Success;
    std::string IP;
    int Port;
  };

  explicit TTestGuard(bool AAllow) : FAllow(AAllow) {}

  bool CanLogin(const std::string& AUserName, bool ASuccess, const std::string& AIP, int APort) override {
    std::lock_guard Guard(FLock);
    FCalls.push_back({AUserName, ASuccess, AIP, APort});
    return FAllow && ASuccess;
  }
  std::vector<TCall> Calls() {
    std::lock_guard Guard(FLock);
    return FCalls;
  }

private:
  const bool FAllow;
  std::mutex FLock;
  std::vector<TCall> FCalls;
};

// A server with two accounts. XLOOKUP reports the connection's UserName
// through the mailbox lookup, which is how a test sees the session.
class ImapAuthTest : public ImapServerTest {
protected:
  void SetUp() override {
    ImapServerTest::SetUp();
    GFreedAccounts = 0;
    Server.SetHostName("mail.example.test");
    auto* Alice = Server.UserAccounts().Add();
    Alice->SetUserName("alice");
    Alice->SetPassword("Secret");
    auto* Bob = Server.UserAccounts().Add();
    Bob->SetUserName("bob smith");
    Bob->SetPassword("two words");
    Server.OnGetMailBoxes = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection, const std::string&,
                                   TqxImap4MailBoxList&) {
      Log.Update([&] { SessionUser = AConnection.UserName(); });
    };
    Server.OnStateChanged = [this](TqxImap4Server&, TqxImap4CommandConnection& AConnection) {
      Log.Update([&] { States.push_back(AConnection.State()); });
    };
  }

  // The UserName of the client's session now.
  std::string SessionUserOf(TImapClient& AClient) {
    AClient.Send("U1 XLOOKUP INBOX\r\n");
    EXPECT_EQ(AClient.ReadLine(), "U1 NO Mailbox does not exist");
    std::string Result;
    Log.Update([&] { Result = SessionUser; });
    return Result;
  }

  // Starts AUTHENTICATE CRAM-MD5 and returns the decoded challenge.
  std::string StartCramMd5(TImapClient& AClient, const std::string& ATag = "c1",
                           const std::string& AMechanism = "CRAM-MD5") {
    AClient.Send(ATag + " AUTHENTICATE " + AMechanism + "\r\n");
    const std::string Line = AClient.ReadLine();
    EXPECT_EQ(Line.substr(0, 2), "+ ") << Line;
    return Base64Decode(Line.substr(std::min<size_t>(2, Line.size())));
  }

  // The answer line a client sends for this user and password.
  static std::string CramAnswer(const std::string& AChallenge, const std::string& AUser,
                                const std::string& APassword) {
    return Base64Encode(AUser + " " + HmacMd5LowerHex(APassword, AChallenge));
  }

  // Guarded by the log's lock.
  std::string SessionUser = "<never looked up>";
  std::vector<TqxImap4ConnectionState> States;
};

TEST_F(ImapAuthTest, Login_OutcomesAndTheSessionUserAfterThem) {
  struct {
    const char* Line;
    const char* Answer;
    const char* UserAfter;
  } Cases[] = {
      {"a1 LOGIN alice Secret", "a1 OK LOGIN completed", "alice"},
      {"a1 login ALICE Secret", "a1 OK LOGIN completed", "ALICE"},  // names ignore case by default
      {R"(a1 LOGIN "bob smith" "two words")", "a1 OK LOGIN completed", "bob smith"},
      {"a1 LOGIN alice wrong", "a1 BAD LOGIN failed", ""},
      {"a1 LOGIN alice Secre", "a1 BAD LOGIN failed", ""},
      {"a1 LOGIN nobody Secret", "a1 BAD LOGIN failed", ""},
      {"a1 LOGIN bob smith two words", "a1 BAD LOGIN parse error", "<never looked up>"},
      {"a1 LOGIN alice", "a1 BAD LOGIN parse error", "<never looked up>"},
      {"a1 LOGIN", "a1 BAD LOGIN parse error", "<never looked up>"},
      {"a1 LOGIN alice Secret extra", "a1 BAD LOGIN parse error", "<never looked up>"},
  };
  Start();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Line);
    Log.Update([&] { SessionUser = "<never looked up>"; });
    auto Client = Connect();
    Client->Send(std::string(Case.Line) + "\r\n");
    EXPECT_EQ(Client->ReadLine(), Case.Answer);
    if (std::string(Case.UserAfter) != "<never looked up>") {
      EXPECT_EQ(SessionUserOf(*Client), Case.UserAfter);
    }
    // Failures keep the connection open and not authenticated.
    Client->Send("a2 LOGIN alice Secret\r\n");
    EXPECT_EQ(Client->ReadLine(), std::string(Case.Answer).find(" OK ") != std::string::npos
                                      ? "a2 BAD Bad state for LOGIN"
                                      : "a2 OK LOGIN completed");
  }
}

TEST_F(ImapAuthTest, Login_Success_FiresStateChangedOnceAndEndsTheLoginCommands) {
  Start();
  auto Client = Connect();
  Client->Send("a1 LOGIN alice Secret\r\n");
  EXPECT_EQ(Client->ReadLine(), "a1 OK LOGIN completed");
  Client->Send("a2 LOGIN alice Secret\r\na3 AUTHENTICATE CRAM-MD5\r\n");
  EXPECT_EQ(Client->ReadLines(2), (TLines{"a2 BAD Bad state for LOGIN", "a3 BAD Bad state for AUTHENTICATE"}));
  Log.Update([&] { EXPECT_EQ(States, std::vector<TqxImap4ConnectionState>{csAuthenticated}); });
}

TEST_F(ImapAuthTest, CramMd5_CorrectDigest_Authenticates) {
  Start();
  auto Client = Connect();
  // The mechanism name is not case-sensitive.
  const std::string Challenge = StartCramMd5(*Client, "c1", "cram-md5");
  EXPECT_TRUE(std::regex_match(Challenge,
                               std::regex(R"(<NEXORVA-F\d{8,12}\.[0-9A-F]{3}[0-9A-F]{3}[0-9A-F]{3}000[0-6][0-9A-F]@mail\.example\.test>)")))
      << Challenge;
  Client->Send(CramAnswer(Challenge, "alice", "Secret") + "\r\n");
  EXPECT_EQ(Client->ReadLine(), "c1 OK AUTHENTICATE completed");
  EXPECT_EQ(SessionUserOf(*Client), "alice");
  Log.Update([&] { EXPECT_EQ(States, std::vector<TqxImap4ConnectionState>{csAuthenticated}); });
}

TEST_F(ImapAuthTest, CramMd5_RefusedAnswers_TakeOneLineAndReturnToCommands) {
  struct {
    const char* Name;
    std::string (*Answer)(const std::string& AChallenge);
    const char* Response;
  } Cases[] = {
      {"upper-case hex digest",
       [](const std::string& C) { return Base64Encode("alice " + UpperHex(HmacMd5LowerHex("Secret", C))); },
       "c1 BAD AUTHENTICATE failed"},
      {"wrong password", [](const std::string& C) { return CramAnswer(C, "alice", "secret"); },
       "c1 BAD AUTHENTICATE failed"},
      {"unknown user", [](const std::string& C) { return CramAnswer(C, "nobody", "Secret"); },
       "c1 BAD AUTHENTICATE failed"},
      {"digest of another challenge", [](const std::string&) { return CramAnswer("<1.2@x>", "alice", "Secret"); },
       "c1 BAD AUTHENTICATE failed"},
      {"cancelled", [](const std::string&) { return std::string("  *  "); }, "c1 BAD Authentication aborted"},
      {"not base64", [](const std::string&) { return std::string("!!!!"); }, "c1 BAD Authentication aborted"},
      {"empty line", [](const std::string&) { return std::string(); }, "c1 BAD Authentication aborted"},
      {"one word", [](const std::string&) { return Base64Encode("alice"); }, "c1 BAD Authentication aborted"},
      {"three words",
       [](const std::string& C) { return Base64Encode("alice " + HmacMd5LowerHex("Secret", C) + " x"); },
       "c1 BAD Authentication aborted"},
  };
  Start();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Client = Connect();
    const std::string Challenge = StartCramMd5(*Client);
    Client->Send(Case.Answer(Challenge) + "\r\n");
    EXPECT_EQ(Client->ReadLine(), Case.Response);
    // The next line is a command again, and the session is still open for
    // a login.
    Client->Send("n1 NOOP\r\n");
    EXPECT_EQ(Client->ReadLine(), "n1 OK NOOP completed");
    EXPECT_EQ(SessionUserOf(*Client), "");
    const std::string Again = StartCramMd5(*Client, "c2");
    Client->Send(CramAnswer(Again, "alice", "Secret") + "\r\n");
    EXPECT_EQ(Client->ReadLine(), "c2 OK AUTHENTICATE completed");
  }
}

TEST_F(ImapAuthTest, CramMd5_EmptyPassword_NeverPasses) {
  Server.UserAccounts().Add()->SetUserName("empty");
  Start();
  auto Client = Connect();
  const std::string Challenge = StartCramMd5(*Client);
  // What a client would send for an empty key: no digest matches it.
  Client->Send(CramAnswer(Challenge, "empty", "") + "\r\n");
  EXPECT_EQ(Client->ReadLine(), "c1 BAD AUTHENTICATE failed");
}

TEST_F(ImapAuthTest, Authenticate_UnknownOrDisabledMechanism_IsUnrecognized) {
  struct {
    const char* Name;
    TqxServerSaslFlags Sasl;
    const char* Mechanism;
  } Cases[] = {
      {"PLAIN", {ssUseCramMD5, ssUseNTLM}, "PLAIN"},
      {"initial response", {ssUseCramMD5, ssUseNTLM}, "CRAM-MD5 YWxpY2U="},
      {"no mechanism", {ssUseCramMD5, ssUseNTLM}, ""},
      {"CRAM-MD5 switched off", {ssUseNTLM}, "CRAM-MD5"},
      {"ssUseLogin admits nothing", {ssUseLogin}, "LOGIN"},
      {"NTLM switched off", {ssUseCramMD5}, "NTLM"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Server.Stop();
    Server.SetPort(FreeLoopbackPort());
    Server.SetSaslFlags(Case.Sasl);
    Start();
    auto Client = Connect();
    Client->Send(std::string("c1 AUTHENTICATE ") + Case.Mechanism + "\r\n");
    EXPECT_EQ(Client->ReadLine(), "c1 BAD Unrecognized authentication type");
    Client->Send("n1 NOOP\r\n");
    EXPECT_EQ(Client->ReadLine(), "n1 OK NOOP completed");
  }
}

TEST_F(ImapAuthTest, UseAuth_DecidesWhichLoginCommandIsAccepted) {
  struct {
    TqxImap4AuthMode Mode;
    bool Login;
    bool Authenticate;
  } Cases[] = {{imUseIMAPLogin, true, false}, {imUseSASL, false, true}, {imUseBoth, true, true}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(int(Case.Mode));
    Server.Stop();
    Server.SetPort(FreeLoopbackPort());
    Server.SetUseAuth(Case.Mode);
    Start();

    auto ByLogin = Connect();
    ByLogin->Send("a1 LOGIN alice Secret\r\n");
    EXPECT_EQ(ByLogin->ReadLine(),
              Case.Login ? "a1 OK LOGIN completed" : "a1 BAD Unrecognized authentication type");

    auto BySasl = Connect();
    if (Case.Authenticate) {
      const std::string Challenge = StartCramMd5(*BySasl);
      BySasl->Send(CramAnswer(Challenge, "alice", "Secret") + "\r\n");
      EXPECT_EQ(BySasl->ReadLine(), "c1 OK AUTHENTICATE completed");
    } else {
      BySasl->Send("c1 AUTHENTICATE CRAM-MD5\r\n");
      EXPECT_EQ(BySasl->ReadLine(), "c1 BAD Unrecognized authentication type");
    }
  }
}

TEST_F(ImapAuthTest, OnAuthenticate_HandledDecides_OtherwiseTheAccountItLeavesIsChecked) {
  TqxMailUserAccountItem Replacement;
  Replacement.SetUserName("stand-in");
  Replacement.SetPassword("other");
  struct TSeen {
    std::string UserName;
    bool HadAccount;
    bool IsAuthorized;
    std::string SessionUser;
  };
  std::vector<TSeen> Seen;  // guarded by the log's lock
  enum TMode { kAllow, kRefuse, kReplace };
  std::atomic<TMode> Mode{kAllow};
  Server.OnAuthenticate = [&](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                              TqxMailUserAccountItem*& Account, const std::string& AUserName, bool& IsAuthorized,
                              bool& Handled) {
    Log.Update([&] { Seen.push_back({AUserName, Account != nullptr, IsAuthorized, AConnection.UserName()}); });
    if (Mode == kReplace) {
      Account = &Replacement;
    } else {
      Handled = true;
      IsAuthorized = Mode == kAllow;
    }
  };
  struct {
    const char* Name;
    TMode HostMode;
    const char* User;
    const char* Password;
    bool Succeeds;
  } Cases[] = {
      {"handled and authorized: a user no list knows", kAllow, "stranger", "x", true},
      {"handled only: even the right password fails", kRefuse, "alice", "Secret", false},
      {"replaced account: its password counts", kReplace, "alice", "other", true},
      {"replaced account: the list's password no longer does", kReplace, "alice", "Secret", false},
      {"replaced account for an unknown user", kReplace, "stranger", "other", true},
  };
  Start();
  for (const bool Sasl : {false, true}) {
    for (const auto& Case : Cases) {
      SCOPED_TRACE(std::string(Sasl ? "CRAM-MD5: " : "LOGIN: ") + Case.Name);
      Mode = Case.HostMode;
      Log.Update([&] { Seen.clear(); });
      auto Client = Connect();
      std::string Answer;
      if (Sasl) {
        const std::string Challenge = StartCramMd5(*Client);
        Client->Send(CramAnswer(Challenge, Case.User, Case.Password) + "\r\n");
        Answer = Case.Succeeds ? "c1 OK AUTHENTICATE completed" : "c1 BAD AUTHENTICATE failed";
      } else {
        Client->Send(std::string("a1 LOGIN ") + Case.User + " " + Case.Password + "\r\n");
        Answer = Case.Succeeds ? "a1 OK LOGIN completed" : "a1 BAD LOGIN failed";
      }
      EXPECT_EQ(Client->ReadLine(), Answer);
      Log.Update([&] {
        ASSERT_EQ(Seen.size(), 1u);
        EXPECT_EQ(Seen[0].UserName, Case.User);
        EXPECT_EQ(Seen[0].HadAccount, std::string(Case.User) == "alice");
        EXPECT_FALSE(Seen[0].IsAuthorized) << "preset";
        EXPECT_EQ(Seen[0].SessionUser, Case.User) << "UserName is set before the decision";
      });
    }
  }
}

TEST_F(ImapAuthTest, OnCreateUserAccount_SuppliedAccountIsUsedAndFreedOnEveryOutcome) {
  Server.OnCreateUserAccount = [](TqxImap4Server&, TqxImap4CommandConnection&, const std::string& AUserName,
                                  std::unique_ptr<TqxMailUserAccountItem>& Account) {
    EXPECT_EQ(Account, nullptr) << "preset to none";
    if (AUserName == "alice" || AUserName == "carol") Account = std::make_unique<TCountedAccount>(AUserName, "fromhost");
  };
  Start();
  const struct {
    const char* Line;
    const char* Answer;
    int Freed;
  } Cases[] = {
      {"a1 LOGIN carol fromhost", "a1 OK LOGIN completed", 1},
      {"a1 LOGIN carol wrong", "a1 BAD LOGIN failed", 1},
      // Ahead of the list: the list's password for alice no longer works.
      {"a1 LOGIN alice Secret", "a1 BAD LOGIN failed", 1},
      {"a1 LOGIN alice fromhost", "a1 OK LOGIN completed", 1},
      {"a1 LOGIN carol", "a1 BAD LOGIN parse error", 0},
      {"a1 LOGIN \"bob smith\" \"two words\"", "a1 OK LOGIN completed", 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Line);
    GFreedAccounts = 0;
    auto Client = Connect();
    Client->Send(std::string(Case.Line) + "\r\n");
    // Freed before the answer goes out.
    EXPECT_EQ(Client->ReadLine(), Case.Answer);
    EXPECT_EQ(GFreedAccounts.load(), Case.Freed);
  }
  auto Client = Connect();
  const std::string Challenge = StartCramMd5(*Client);
  GFreedAccounts = 0;
  Client->Send(CramAnswer(Challenge, "carol", "fromhost") + "\r\n");
  EXPECT_EQ(Client->ReadLine(), "c1 OK AUTHENTICATE completed");
  EXPECT_EQ(GFreedAccounts.load(), 1);
}

TEST_F(ImapAuthTest, HostHandlerRaises_BadWithItsMessageClosesAndStillFreesTheAccount) {
  Server.OnCreateUserAccount = [](TqxImap4Server&, TqxImap4CommandConnection&, const std::string& AUserName,
                                  std::unique_ptr<TqxMailUserAccountItem>& Account) {
    Account = std::make_unique<TCountedAccount>(AUserName, "pw");
  };
  Server.OnAuthenticate = [](TqxImap4Server&, TqxImap4CommandConnection&, TqxMailUserAccountItem*&,
                             const std::string&, bool&, bool&) { throw std::runtime_error("directory unreachable"); };
  Start();
  auto Client = Connect();
  Client->Send("a1 LOGIN carol pw\r\n");
  EXPECT_EQ(Client->ReadLine(), "a1 BAD directory unreachable");
  EXPECT_TRUE(Client->WaitForEnd());
  EXPECT_EQ(GFreedAccounts.load(), 1);
}

TEST_F(ImapAuthTest, Guard_SeesEveryDecisionAndCanRefuseACorrectLogin) {
  TTestGuard Guard(false);
  Server.SetGuard(&Guard);
  Start();
  auto Client = Connect();
  Client->Send("a1 LOGIN alice Secret\r\n");
  EXPECT_EQ(Client->ReadLine(), "a1 BAD LOGIN failed");
  EXPECT_EQ(SessionUserOf(*Client), "");
  const std::string Challenge = StartCramMd5(*Client);
  Client->Send(CramAnswer(Challenge, "alice", "Secret") + "\r\n");
  EXPECT_EQ(Client->ReadLine(), "c1 BAD AUTHENTICATE failed");
  Client->Send("a2 LOGIN alice wrong\r\n");
  EXPECT_EQ(Client->ReadLine(), "a2 BAD LOGIN failed");
  EXPECT_EQ(SessionUserOf(*Client), "");

  const auto Calls = Guard.Calls();
  ASSERT_EQ(Calls.size(), 3u);
  const bool Decisions[] = {true, true, false};
  for (size_t I = 0; I < Calls.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Calls[I].UserName, "alice");
    EXPECT_EQ(Calls[I].Success, Decisions[I]);
    EXPECT_EQ(Calls[I].IP, "127.0.0.1");
    EXPECT_EQ(Calls[I].Port, Server.Port());
  }
  Server.Stop();
}

TEST_F(ImapAuthTest, Guard_AllowingLeavesTheDecision) {
  TTestGuard Guard(true);
  Server.SetGuard(&Guard);
  Start();
  auto Client = Connect();
  Client->Send("a1 LOGIN alice Secret\r\n");
  EXPECT_EQ(Client->ReadLine(), "a1 OK LOGIN completed");
  EXPECT_EQ(Guard.Calls().size(), 1u);
  Server.Stop();
}

TEST(ImapMessageId, Format_DecimalDateThenHexTimeAndRandom) {
  const struct {
    int Year, Month, Day, Hour, Minute, Second, MilliSecond, Random;
    const char* Expected;
  } Cases[] = {
      {2026, 3, 7, 9, 5, 2, 17, 42, "<NEXORVA-F20263795.0050020110002A@host.test>"},
      {2026, 12, 31, 23, 59, 59, 999, 99, "<NEXORVA-F202612312359.03B03B3E700063@host.test>"},
      {2000, 1, 1, 0, 0, 0, 0, 0, "<NEXORVA-F20001100.00000000000000@host.test>"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Expected);
    const TDateTime When =
        EncodeDate(Case.Year, Case.Month, Case.Day) + EncodeTime(Case.Hour, Case.Minute, Case.Second, Case.MilliSecond);
    EXPECT_EQ(GenerateMessageId("host.test", When, Case.Random), Case.Expected);
  }
}

TEST(ImapMessageId, Now_RandomPartStaysWithin0To99) {
  const std::regex Shape(R"(<NEXORVA-F\d+\.[0-9A-F]{9}([0-9A-F]{5})@h>)");
  for (int I = 0; I < 300; ++I) {
    const std::string Id = GenerateMessageId("h");
    std::smatch Match;
    ASSERT_TRUE(std::regex_match(Id, Match, Shape)) << Id;
    EXPECT_LE(std::stoi(Match[1].str(), nullptr, 16), 99) << Id;
  }
}

}  // namespace
}  // namespace qx::test
