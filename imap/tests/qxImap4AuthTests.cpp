// LOGIN and AUTHENTICATE PLAIN and CRAM-MD5 over a real loopback socket:
// clear and hashed accounts, the host's events, the guard and its delays,
// the auth settings, TLS and the continuation line. The client side of
// CRAM-MD5 is computed here with OpenSSL alone.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <cctype>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/qxImapServerTest.h"
#include "testing/qxPatience.h"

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
  using TqxServerGuard::CanLogin;

  bool CanLogin(const std::string& AUserName, bool ASuccess, const std::string& AIP, int APort,
                int& ADelay) override {
    std::lock_guard Guard(FLock);
    FCalls.push_back({AUserName, ASuccess, AIP, APort});
    ADelay = 0;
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

// "Hashed pw", made by mkpasswd -m yescrypt.
constexpr char cHashed[] = "$y$j9T$qqiuwAc/xLZXhTGFoxWUm1$6obEpfheInhsu0gea.8Fnow5Y7b7J8jQiQJVlQPqig8";

// A server with two clear accounts and one kept as a hash. XLOOKUP reports
// the connection's UserName through the mailbox lookup, which is how a
// test sees the session.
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
    auto* Hashed = Server.UserAccounts().Add();
    Hashed->SetUserName("hashed");
    Hashed->SetPasswordHash(cHashed);
    Server.UserAccounts().Add()->SetUserName("empty");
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

  void Restart() {
    Server.Stop();
    Server.SetPort(0);
    Start();
  }

  // Guarded by the log's lock.
  std::string SessionUser = "<never looked up>";
  std::vector<TqxImap4ConnectionState> States;
};

// A PLAIN message (RFC 4616), base64 encoded.
std::string Plain(const std::string& AAuthorizationId, const std::string& AUser, const std::string& APassword) {
  return Base64Encode(AAuthorizationId + '\0' + AUser + '\0' + APassword);
}

enum TTls { cNoTls, cTlsRequiredInClear, cTlsRequiredOverTls };

TEST_F(ImapAuthTest, Exchanges_EachMechanismGoodAndBad_ClearAndHashedAccounts_WithAndWithoutTls) {
  using TAnswer = std::function<std::string(const std::string& AChallenge)>;
  const auto Line = [](std::string AText) { return [AText](const std::string&) { return AText; }; };
  const auto Cram = [](std::string AUser, std::string APassword) {
    return [AUser, APassword](const std::string& AChallenge) { return CramAnswer(AChallenge, AUser, APassword); };
  };
  const std::string LoginFailed = "NO [AUTHENTICATIONFAILED] LOGIN failed";
  const std::string AuthFailed = "NO [AUTHENTICATIONFAILED] AUTHENTICATE failed";
  const std::string Aborted = "BAD Authentication aborted";
  const std::string TlsFirst = "BAD Must issue a STARTTLS command first";
  const struct {
    const char* Name;
    TTls Tls;
    std::string Command;
    TAnswer Answer;  // the client's line after the server's "+", if it asks
    std::string Reply;
    std::string UserAfter;  // "-": not looked at
  } Cases[] = {
      {"LOGIN, clear account", cNoTls, "LOGIN alice Secret", nullptr, "OK LOGIN completed", "alice"},
      {"LOGIN, the name in another case", cNoTls, "login ALICE Secret", nullptr, "OK LOGIN completed", "ALICE"},
      {"LOGIN, quoted with blanks", cNoTls, R"(LOGIN "bob smith" "two words")", nullptr, "OK LOGIN completed",
       "bob smith"},
      {"LOGIN, the password in another case", cNoTls, "LOGIN alice SECRET", nullptr, LoginFailed, ""},
      {"LOGIN, a prefix of the password", cNoTls, "LOGIN alice Secre", nullptr, LoginFailed, ""},
      {"LOGIN, unknown user", cNoTls, "LOGIN nobody Secret", nullptr, LoginFailed, ""},
      {"LOGIN, hashed account", cNoTls, R"(LOGIN hashed "Hashed pw")", nullptr, "OK LOGIN completed", "hashed"},
      {"LOGIN, hashed account, password in another case", cNoTls, R"(LOGIN hashed "hashed pw")", nullptr,
       LoginFailed, ""},
      {"LOGIN, the hash as the password", cNoTls, std::string("LOGIN hashed ") + cHashed, nullptr, LoginFailed, ""},
      {"LOGIN, one argument", cNoTls, "LOGIN alice", nullptr, "BAD LOGIN parse error", "-"},
      {"PLAIN, initial response", cNoTls, "AUTHENTICATE PLAIN " + Plain("", "alice", "Secret"), nullptr,
       "OK AUTHENTICATE completed", "alice"},
      {"PLAIN, asked for", cNoTls, "AUTHENTICATE plain", Line(Plain("", "alice", "Secret")),
       "OK AUTHENTICATE completed", "alice"},
      {"PLAIN, hashed account", cNoTls, "AUTHENTICATE PLAIN " + Plain("", "hashed", "Hashed pw"), nullptr,
       "OK AUTHENTICATE completed", "hashed"},
      {"PLAIN, wrong password", cNoTls, "AUTHENTICATE PLAIN " + Plain("", "alice", "secret"), nullptr, AuthFailed,
       ""},
      {"PLAIN, unknown user", cNoTls, "AUTHENTICATE PLAIN", Line(Plain("", "nobody", "Secret")), AuthFailed, ""},
      {"PLAIN, own authorization identity", cNoTls, "AUTHENTICATE PLAIN " + Plain("ALICE", "alice", "Secret"),
       nullptr, "OK AUTHENTICATE completed", "alice"},
      {"PLAIN, another's authorization identity", cNoTls,
       "AUTHENTICATE PLAIN " + Plain("bob smith", "alice", "Secret"), nullptr, AuthFailed, ""},
      {"PLAIN, one NUL only", cNoTls, "AUTHENTICATE PLAIN " + Base64Encode(std::string("alice\0Secret", 12)),
       nullptr, Aborted, ""},
      {"PLAIN, three NULs", cNoTls, "AUTHENTICATE PLAIN " + Plain("", "alice", std::string("Sec\0ret", 7)),
       nullptr, Aborted, ""},
      {"PLAIN, empty password", cNoTls, "AUTHENTICATE PLAIN " + Plain("", "alice", ""), nullptr, Aborted, ""},
      {"PLAIN, empty initial response", cNoTls, "AUTHENTICATE PLAIN =", nullptr, Aborted, ""},
      {"PLAIN, cancelled", cNoTls, "AUTHENTICATE PLAIN", Line(" * "), Aborted, ""},
      {"PLAIN, not base64", cNoTls, "AUTHENTICATE PLAIN", Line("!!!!"), Aborted, ""},
      {"CRAM-MD5, clear account", cNoTls, "AUTHENTICATE cram-md5", Cram("alice", "Secret"),
       "OK AUTHENTICATE completed", "alice"},
      {"CRAM-MD5, upper-case hex digest", cNoTls, "AUTHENTICATE CRAM-MD5",
       [](const std::string& C) { return Base64Encode("alice " + UpperHex(HmacMd5LowerHex("Secret", C))); },
       AuthFailed, ""},
      {"CRAM-MD5, wrong password", cNoTls, "AUTHENTICATE CRAM-MD5", Cram("alice", "secret"), AuthFailed, ""},
      {"CRAM-MD5, unknown user", cNoTls, "AUTHENTICATE CRAM-MD5", Cram("nobody", "Secret"), AuthFailed, ""},
      // Kept as a hash, the account has no secret to key the digest with:
      // it fails exactly as a wrong password does.
      {"CRAM-MD5, hashed account", cNoTls, "AUTHENTICATE CRAM-MD5", Cram("hashed", "Hashed pw"), AuthFailed, ""},
      {"CRAM-MD5, hashed account, empty key", cNoTls, "AUTHENTICATE CRAM-MD5", Cram("hashed", ""), AuthFailed, ""},
      {"CRAM-MD5, digest of another challenge", cNoTls, "AUTHENTICATE CRAM-MD5",
       [](const std::string&) { return CramAnswer("<1.2@x>", "alice", "Secret"); }, AuthFailed, ""},
      {"CRAM-MD5, cancelled", cNoTls, "AUTHENTICATE CRAM-MD5", Line("*"), Aborted, ""},
      {"CRAM-MD5, not base64", cNoTls, "AUTHENTICATE CRAM-MD5", Line("!!!!"), Aborted, ""},
      {"CRAM-MD5, empty line", cNoTls, "AUTHENTICATE CRAM-MD5", Line(""), Aborted, ""},
      {"CRAM-MD5, one word", cNoTls, "AUTHENTICATE CRAM-MD5", Line(Base64Encode("alice")), Aborted, ""},
      {"CRAM-MD5, three words", cNoTls, "AUTHENTICATE CRAM-MD5",
       [](const std::string& C) { return Base64Encode("alice " + HmacMd5LowerHex("Secret", C) + " x"); }, Aborted,
       ""},
      // What a client would send for an empty key: no digest matches it.
      {"CRAM-MD5, account without a password", cNoTls, "AUTHENTICATE CRAM-MD5", Cram("empty", ""), AuthFailed, ""},
      {"CRAM-MD5, initial response", cNoTls, "AUTHENTICATE CRAM-MD5 YWxpY2U=", nullptr,
       "BAD AUTHENTICATE parse error", "-"},
      {"unknown mechanism", cNoTls, "AUTHENTICATE X-UNKNOWN", nullptr, "NO Unrecognized authentication type", "-"},
      {"no mechanism", cNoTls, "AUTHENTICATE", nullptr, "BAD AUTHENTICATE parse error", "-"},
      {"three words", cNoTls, "AUTHENTICATE PLAIN AAAA AAAA", nullptr, "BAD AUTHENTICATE parse error", "-"},
      {"TLS required: LOGIN in clear", cTlsRequiredInClear, "LOGIN alice Secret", nullptr, TlsFirst, "-"},
      {"TLS required: PLAIN in clear", cTlsRequiredInClear, "AUTHENTICATE PLAIN " + Plain("", "alice", "Secret"),
       nullptr, TlsFirst, "-"},
      {"TLS required: CRAM-MD5 in clear", cTlsRequiredInClear, "AUTHENTICATE CRAM-MD5", nullptr, TlsFirst, "-"},
      {"TLS required: LOGIN over TLS", cTlsRequiredOverTls, "LOGIN alice Secret", nullptr, "OK LOGIN completed",
       "alice"},
      {"TLS required: LOGIN over TLS, hashed", cTlsRequiredOverTls, R"(LOGIN hashed "Hashed pw")", nullptr,
       "OK LOGIN completed", "hashed"},
      {"TLS required: PLAIN over TLS", cTlsRequiredOverTls, "AUTHENTICATE PLAIN " + Plain("", "alice", "Secret"),
       nullptr, "OK AUTHENTICATE completed", "alice"},
      {"TLS required: wrong password over TLS", cTlsRequiredOverTls, "LOGIN alice wrong", nullptr, LoginFailed, ""},
  };
  std::optional<TTls> Running;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    if (Running != Case.Tls) {
      Server.Stop();
      Server.SetUseTLS(Case.Tls == cNoTls ? stNone : stExplicitRequire);
      Server.TlsFromStart = Case.Tls == cTlsRequiredOverTls;
      Restart();
      Running = Case.Tls;
    }
    Log.Update([&] { SessionUser = "<never looked up>"; });
    auto Client = Connect();
    Client->Send("t1 " + Case.Command + "\r\n");
    if (Case.Answer) {
      const std::string Continuation = Client->ReadLine();
      ASSERT_EQ(Continuation.substr(0, 1), "+") << Continuation;
      Client->Send(Case.Answer(Base64Decode(Continuation.substr(std::min<size_t>(2, Continuation.size())))) + "\r\n");
    }
    EXPECT_EQ(Client->ReadLine(), "t1 " + Case.Reply);
    // The exchange is over: the next line is a command again.
    Client->Send("n1 NOOP\r\n");
    EXPECT_EQ(Client->ReadLine(), "n1 OK NOOP completed");
    if (Case.UserAfter != "-") {
      EXPECT_EQ(SessionUserOf(*Client), Case.UserAfter);
    }
    // A refused attempt leaves the session open for a login.
    if (!Case.Reply.starts_with("OK") && Case.Tls != cTlsRequiredInClear) {
      Client->Send("l1 LOGIN alice Secret\r\n");
      EXPECT_EQ(Client->ReadLine(), "l1 OK LOGIN completed");
    }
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
                               std::regex(R"(<NEXORVA-F\d{8,12}\.[0-9A-F]{9}[0-9A-F]{5,16}@mail\.example\.test>)")))
      << Challenge;
  Client->Send(CramAnswer(Challenge, "alice", "Secret") + "\r\n");
  EXPECT_EQ(Client->ReadLine(), "c1 OK AUTHENTICATE completed");
  EXPECT_EQ(SessionUserOf(*Client), "alice");
  Log.Update([&] { EXPECT_EQ(States, std::vector<TqxImap4ConnectionState>{csAuthenticated}); });
}

TEST_F(ImapAuthTest, Authenticate_UnknownOrDisabledMechanism_IsUnrecognized) {
  struct {
    const char* Name;
    TqxServerSaslFlags Sasl;
    const char* Mechanism;
  } Cases[] = {
      {"PLAIN switched off", {ssUseCramMD5, ssUseNTLM}, "PLAIN"},
      {"PLAIN switched off, with an initial response", {ssUseCramMD5}, "PLAIN AGFsaWNlAFNlY3JldA=="},
      {"CRAM-MD5 switched off", {ssUsePlain, ssUseNTLM}, "CRAM-MD5"},
      {"ssUseLogin admits nothing", {ssUseLogin}, "LOGIN"},
      {"NTLM switched off", {ssUsePlain, ssUseCramMD5}, "NTLM"},
      {"a mechanism nobody knows", {ssUsePlain, ssUseCramMD5, ssUseNTLM}, "SCRAM-SHA-256"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Server.Stop();
    Server.SetPort(0);
    Server.SetSaslFlags(Case.Sasl);
    Start();
    auto Client = Connect();
    Client->Send(std::string("c1 AUTHENTICATE ") + Case.Mechanism + "\r\n");
    // NO, not BAD (RFC 3501 6.2.2): the command is right, the mechanism is
    // just not on offer.
    EXPECT_EQ(Client->ReadLine(), "c1 NO Unrecognized authentication type");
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
    Server.SetPort(0);
    Server.SetUseAuth(Case.Mode);
    Start();

    auto ByLogin = Connect();
    ByLogin->Send("a1 LOGIN alice Secret\r\n");
    EXPECT_EQ(ByLogin->ReadLine(),
              Case.Login ? "a1 OK LOGIN completed" : "a1 NO Unrecognized authentication type");

    auto BySasl = Connect();
    if (Case.Authenticate) {
      const std::string Challenge = StartCramMd5(*BySasl);
      BySasl->Send(CramAnswer(Challenge, "alice", "Secret") + "\r\n");
      EXPECT_EQ(BySasl->ReadLine(), "c1 OK AUTHENTICATE completed");
    } else {
      BySasl->Send("c1 AUTHENTICATE CRAM-MD5\r\n");
      EXPECT_EQ(BySasl->ReadLine(), "c1 NO Unrecognized authentication type");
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
  enum TMode { cAllow, cRefuse, cReplace };
  std::atomic<TMode> Mode{cAllow};
  Server.OnAuthenticate = [&](TqxImap4Server&, TqxImap4CommandConnection& AConnection,
                              TqxMailUserAccountItem*& Account, const std::string& AUserName, bool& IsAuthorized,
                              bool& Handled) {
    Log.Update([&] { Seen.push_back({AUserName, Account != nullptr, IsAuthorized, AConnection.UserName()}); });
    if (Mode == cReplace) {
      Account = &Replacement;
    } else {
      Handled = true;
      IsAuthorized = Mode == cAllow;
    }
  };
  struct {
    const char* Name;
    TMode HostMode;
    const char* User;
    const char* Password;
    bool Succeeds;
  } Cases[] = {
      {"handled and authorized: a user no list knows", cAllow, "stranger", "x", true},
      {"handled only: even the right password fails", cRefuse, "alice", "Secret", false},
      {"replaced account: its password counts", cReplace, "alice", "other", true},
      {"replaced account: the list's password no longer does", cReplace, "alice", "Secret", false},
      {"replaced account for an unknown user", cReplace, "stranger", "other", true},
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
        Answer = Case.Succeeds ? "c1 OK AUTHENTICATE completed" : "c1 NO [AUTHENTICATIONFAILED] AUTHENTICATE failed";
      } else {
        Client->Send(std::string("a1 LOGIN ") + Case.User + " " + Case.Password + "\r\n");
        Answer = Case.Succeeds ? "a1 OK LOGIN completed" : "a1 NO [AUTHENTICATIONFAILED] LOGIN failed";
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
      {"a1 LOGIN carol wrong", "a1 NO [AUTHENTICATIONFAILED] LOGIN failed", 1},
      // Ahead of the list: the list's password for alice no longer works.
      {"a1 LOGIN alice Secret", "a1 NO [AUTHENTICATIONFAILED] LOGIN failed", 1},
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
  EXPECT_EQ(Client->ReadLine(), "a1 NO [AUTHENTICATIONFAILED] LOGIN failed");
  EXPECT_EQ(SessionUserOf(*Client), "");
  const std::string Challenge = StartCramMd5(*Client);
  Client->Send(CramAnswer(Challenge, "alice", "Secret") + "\r\n");
  EXPECT_EQ(Client->ReadLine(), "c1 NO [AUTHENTICATIONFAILED] AUTHENTICATE failed");
  Client->Send("p1 AUTHENTICATE PLAIN " + Plain("", "alice", "Secret") + "\r\n");
  EXPECT_EQ(Client->ReadLine(), "p1 NO [AUTHENTICATIONFAILED] AUTHENTICATE failed");
  Client->Send("a2 LOGIN alice wrong\r\n");
  EXPECT_EQ(Client->ReadLine(), "a2 NO [AUTHENTICATIONFAILED] LOGIN failed");
  EXPECT_EQ(SessionUserOf(*Client), "");

  const auto Calls = Guard.Calls();
  ASSERT_EQ(Calls.size(), 4u);
  const bool Decisions[] = {true, true, true, false};
  for (size_t I = 0; I < Calls.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Calls[I].UserName, "alice");
    EXPECT_EQ(Calls[I].Success, Decisions[I]);
    EXPECT_EQ(Calls[I].IP, "127.0.0.1");
    EXPECT_EQ(Calls[I].Port, Server.BoundPort());
  }
  Server.Stop();
}

// A guard whose every failed login waits ADelay ms; it counts them in
// ALog, so that a test can wait for them.
class TDelayingGuard : public TqxServerGuard {
public:
  TDelayingGuard(int ADelay, TServerLog& ALog) {
    TqxGuardLoginDelay Delay;
    Delay.SetCeiling(ADelay);
    SetLoginDelay(Delay);
    OnGetDelay = [this, ADelay, &ALog](TqxServerGuard&, TqxGuardUserInfo&, int& AValue, bool& Handled) {
      AValue = ADelay;
      Handled = true;
      ALog.Update([&] { ++Failures; });
    };
  }
  std::atomic<int> Failures{0};
};

TEST_F(ImapAuthTest, GuardDelay_TheRefusalComesLater_AndWhatFollowsItRunsAfterIt) {
  TDelayingGuard Guard(50, Log);
  Server.SetGuard(&Guard);
  std::vector<std::string> Order;  // guarded by the log's lock
  Server.OnReceiveCommand = [&](TqxTcpCommandServer&, TqxCommandConnection&, TqxTcpCommandParams& AParams) {
    Log.Update([&] { Order.push_back("run " + AParams.Command()); });
  };
  Server.OnSendResponse = [&](TqxTcpCommandServer&, TqxCommandConnection&, const std::string&,
                              const std::string& AResponse) { Log.Update([&] { Order.push_back(AResponse); }); };
  Start();
  auto Client = Connect();
  Client->Send("a1 LOGIN alice wrong\r\na2 NOOP\r\na3 LOGIN alice Secret\r\n");
  EXPECT_EQ(Client->ReadLines(3), (TLines{"a1 NO [AUTHENTICATIONFAILED] LOGIN failed", "a2 OK NOOP completed",
                                          "a3 OK LOGIN completed"}));
  // A literal announced behind the refused login is answered after it.
  auto Literal = Connect();
  Literal->Send("b1 LOGIN alice wrong\r\nb2 LOGIN alice {6}\r\n");
  EXPECT_EQ(Literal->ReadLines(2), (TLines{"b1 NO [AUTHENTICATIONFAILED] LOGIN failed", "+ Ready for literal"}));
  Literal->Send("Secret\r\n");
  EXPECT_EQ(Literal->ReadLine(), "b2 OK LOGIN completed");
  Server.Stop();
  EXPECT_EQ(Order, (TLines{"* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready", "run LOGIN",
                           "a1 NO [AUTHENTICATIONFAILED] LOGIN failed", "run NOOP", "a2 OK NOOP completed",
                           "run LOGIN", "a3 OK LOGIN completed", "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready",
                           "run LOGIN", "b1 NO [AUTHENTICATIONFAILED] LOGIN failed", "+ Ready for literal", "run LOGIN",
                           "b2 OK LOGIN completed", "* BYE Server shutting down", "* BYE Server shutting down"}));
}

TEST_F(ImapAuthTest, GuardDelay_HoldsNoWorker_AnotherClientLogsIn_AndStopIsPrompt) {
  // Ten minutes for every failure, and fewer workers than guessers: a wait
  // that slept on a worker would leave none for the honest client.
  TDelayingGuard Guard(10 * 60 * 1000, Log);
  Server.SetGuard(&Guard);
  Server.SetMaxThreadCount(2);
  Start();
  std::vector<std::unique_ptr<TImapClient>> Guessers;
  for (int I = 0; I < 5; ++I) {
    Guessers.push_back(Connect());
    Guessers.back()->Send("g1 LOGIN alice guess" + std::to_string(I) + "\r\ng2 LOGIN alice Secret\r\n");
  }
  ASSERT_TRUE(Log.WaitFor([&](TServerLog&) { return Guard.Failures.load() == 5; }));

  auto Honest = Connect();
  Honest->Send("h1 LOGIN alice Secret\r\n");
  EXPECT_EQ(Honest->ReadLine(), "h1 OK LOGIN completed");

  auto Stop = std::async(std::launch::async, [this] { Server.Stop(); });
  ASSERT_EQ(Stop.wait_for(cPatience), std::future_status::ready);
  for (auto& Guesser : Guessers) {
    // No answer came, and the login pipelined behind the guess never ran:
    // only the farewell of the stop.
    std::string Rest;
    EXPECT_TRUE(Guesser->WaitForEnd(&Rest));
    EXPECT_EQ(Rest, "* BYE Server shutting down\r\n");
  }
  EXPECT_EQ(Guard.Failures.load(), 5);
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

TEST(ImapMessageId, Format_DecimalDateThenHexTimeAndNumber) {
  const struct {
    int Year, Month, Day, Hour, Minute, Second, MilliSecond;
    uint64_t Number;
    const char* Expected;
  } Cases[] = {
      {2026, 3, 7, 9, 5, 2, 17, 42, "<NEXORVA-F20263795.0050020110002A@host.test>"},
      {2026, 12, 31, 23, 59, 59, 999, 99, "<NEXORVA-F202612312359.03B03B3E700063@host.test>"},
      {2000, 1, 1, 0, 0, 0, 0, 0, "<NEXORVA-F20001100.00000000000000@host.test>"},
      {2000, 1, 1, 0, 0, 0, 0, ~uint64_t(0), "<NEXORVA-F20001100.000000000FFFFFFFFFFFFFFFF@host.test>"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Expected);
    const TDateTime When =
        EncodeDate(Case.Year, Case.Month, Case.Day) + EncodeTime(Case.Hour, Case.Minute, Case.Second, Case.MilliSecond);
    EXPECT_EQ(GenerateMessageId("host.test", When, Case.Number), Case.Expected);
  }
}

TEST(ImapMessageId, Challenges_NeverRepeat_EvenFromManyThreadsAtOnce) {
  constexpr int cThreads = 8;
  constexpr int cEach = 400;
  std::vector<std::vector<std::string>> Made(cThreads);
  std::vector<std::thread> Threads;
  for (int T = 0; T < cThreads; ++T)
    Threads.emplace_back([&, T] {
      for (int I = 0; I < cEach; ++I) Made[size_t(T)].push_back(GenerateMessageId("h"));
    });
  for (auto& Thread : Threads) Thread.join();
  std::set<std::string> Distinct;
  const std::regex Shape(R"(<NEXORVA-F\d+\.[0-9A-F]{9}[0-9A-F]{5,16}@h>)");
  for (const auto& List : Made)
    for (const auto& Id : List) {
      EXPECT_TRUE(std::regex_match(Id, Shape)) << Id;
      Distinct.insert(Id);
    }
  EXPECT_EQ(Distinct.size(), size_t(cThreads * cEach));
}

TEST_F(ImapAuthTest, CramMd5_AnAnswerCountsForItsOwnConnectionsChallengeOnce) {
  Start();
  auto First = Connect();
  auto Second = Connect();
  const std::string ChallengeOne = StartCramMd5(*First);
  const std::string ChallengeTwo = StartCramMd5(*Second);
  EXPECT_NE(ChallengeOne, ChallengeTwo);
  const std::string AnswerOne = CramAnswer(ChallengeOne, "alice", "Secret");
  // Seen on the wire and sent on another connection: refused.
  Second->Send(AnswerOne + "\r\n");
  EXPECT_EQ(Second->ReadLine(), "c1 NO [AUTHENTICATIONFAILED] AUTHENTICATE failed");
  First->Send(AnswerOne + "\r\n");
  EXPECT_EQ(First->ReadLine(), "c1 OK AUTHENTICATE completed");
  // Replayed on the second connection after it asked again: a new challenge.
  StartCramMd5(*Second, "c2");
  Second->Send(AnswerOne + "\r\n");
  EXPECT_EQ(Second->ReadLine(), "c2 NO [AUTHENTICATIONFAILED] AUTHENTICATE failed");
}

}  // namespace
}  // namespace qx::test
