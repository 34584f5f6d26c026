// The NTLM acceptor as its users see it: token in, token out, completion,
// the account's name. The MS-NLMP section 4.2.4 example with its fixed
// server challenge, whole exchanges with a test client, every refusal
// with its status, and the stream left exactly as promised.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/qxStream.h"
#include "common/qxUtils.h"
#include "security/qxSspiAuth.h"
#include "security/tests/qxCryptTestSupport.h"
#include "testing/qxNtlmTestClient.h"

namespace qx::test {
namespace {

std::string StreamText(TqxMemoryStream& AStream) { return AStream.ToString(); }
std::string Text(const TBytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); }

// The status an action raised, 0 when it raised nothing.
int StatusOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EqxSSPIError& E) {
    EXPECT_EQ(E.what(), TqxSspi::SspiErrorText(E.ErrorCode()));
    return E.ErrorCode();
  }
  return 0;
}

// The example's server challenge and a zero time, so that its values can
// be reproduced.
class TFixedChallengeServer : public TqxNtAuthServerSspi {
public:
  using TqxNtAuthServerSspi::TqxNtAuthServerSspi;

protected:
  TqxNtlmChallenge GenerateServerChallenge() override { return {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}; }
  uint64_t CurrentFileTime() override { return 0; }
};

std::shared_ptr<TqxNtlmMemoryAccounts> AccountsWith(const std::string& AUser, const std::string& APassword) {
  auto Accounts = std::make_shared<TqxNtlmMemoryAccounts>();
  Accounts->AddPassword(AUser, APassword);
  return Accounts;
}

// One step on a stream holding exactly ABytes; the stream is returned
// through AStream.
bool Accept(TqxNtAuthServerSspi& AServer, const TBytes& ABytes, TqxMemoryStream& AStream) {
  AStream.Clear();
  AStream.WriteBuffer(ABytes.data(), int64_t(ABytes.size()));
  AStream.SetPosition(0);
  return AServer.AcceptToken("NTLM", AStream);
}

TBytes Challenge(TqxNtAuthServerSspi& AServer, TNtlmTestClient& AClient) {
  TqxMemoryStream Stream;
  EXPECT_FALSE(Accept(AServer, AClient.Negotiate(), Stream));
  return TBytes(Stream.Memory(), Stream.Memory() + Stream.Size());
}

// The AUTHENTICATE message of MS-NLMP 4.2.4.3 (NTLMv2): version, no MIC.
TBytes ExampleAuthenticate() {
  TBytes Temp = {1, 1, 0, 0, 0, 0, 0, 0};
  Temp.insert(Temp.end(), 8, 0);
  Temp.insert(Temp.end(), 8, 0xaa);
  Temp.insert(Temp.end(), 4, 0);
  Append(Temp, FromHex("02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000000000"));
  TBytes Nt = FromHex("68cd0ab851e51c96aabc927bebef6a1c");
  Append(Nt, Temp);
  const TBytes Parts[] = {FromHex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"), Nt, Utf16Of("Domain"),
                          Utf16Of("User"), Utf16Of("COMPUTER"), FromHex("c5dad2544fc9799094ce1ce90bc9d03e")};
  TBytes Message = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0};
  Message.resize(72, 0);
  for (size_t I = 0; I < 6; ++I) {
    const size_t At = 12 + 8 * I;
    TNtlmTestClient::Set16(Message, At, uint16_t(Parts[I].size()));
    TNtlmTestClient::Set16(Message, At + 2, uint16_t(Parts[I].size()));
    TNtlmTestClient::Set32(Message, At + 4, uint32_t(Message.size()));
    Append(Message, Parts[I]);
  }
  TNtlmTestClient::Set32(Message, 60, 0xe28a8233);
  Message[64] = 5;
  Message[65] = 0;
  TNtlmTestClient::Set16(Message, 66, 2600);
  Message[71] = 15;
  return Message;
}

TEST(NtlmPackage, WorkedExample_CompletesWithTheDocumentsChallenge) {
  // The client's key is made from the upper-cased name, so every spelling
  // in the database matches; the name handed back is the database's.
  for (const char* Spelling : {"User", "USER", "user"}) {
    SCOPED_TRACE(Spelling);
    TFixedChallengeServer Server(AccountsWith(Spelling, "Password"), "server");
    TqxMemoryStream Stream;
    TNtlmTestClient Client("User", "Password", "Domain");
    Client.Flags = 0xe2888235;  // the example's NEGOTIATE
    EXPECT_FALSE(Accept(Server, Client.Negotiate(), Stream));
    ASSERT_GE(Stream.Size(), 56);
    EXPECT_EQ(Stream.Position(), 0);
    EXPECT_EQ(LowerHex(TBytes(Stream.Memory() + 24, Stream.Memory() + 32)), "0123456789abcdef");

    const TBytes Authenticate = ExampleAuthenticate();
    EXPECT_TRUE(Accept(Server, Authenticate, Stream));
    // No answer to the last token: the stream is as it was.
    EXPECT_EQ(StreamText(Stream), Text(Authenticate));
    EXPECT_EQ(Stream.Position(), 0);
    EXPECT_EQ(Server.ContextUserName(), Spelling);
  }
}

TEST(NtlmPackage, WorkedExample_OtherPasswordOrChallengeIsDenied) {
  struct {
    const char* Name;
    std::function<std::unique_ptr<TqxNtAuthServerSspi>()> Make;
  } Cases[] = {
      {"other password", [] { return std::make_unique<TFixedChallengeServer>(AccountsWith("User", "Passwort")); }},
      {"random challenge", [] { return std::make_unique<TqxNtAuthServerSspi>(AccountsWith("User", "Password")); }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Server = Case.Make();
    TqxMemoryStream Stream;
    TNtlmTestClient Client("User", "Password", "Domain");
    EXPECT_FALSE(Accept(*Server, Client.Negotiate(), Stream));
    EXPECT_EQ(StatusOf([&] { Accept(*Server, ExampleAuthenticate(), Stream); }), sspi::SEC_E_LOGON_DENIED);
  }
}

TEST(NtlmPackage, Exchange_AuthenticatesAndImpersonatesOnTheCallingThread) {
  TqxNtAuthServerSspi Server(AccountsWith("Alice", "Secret"), "mail.example.test");
  EXPECT_TRUE(Server.NewConversation());
  EXPECT_TRUE(Server.CredHandle().IsEmpty());
  EXPECT_TRUE(Server.CtxtHandle().IsEmpty());

  TNtlmTestClient Client("alice", "Secret", "ANYDOMAIN");
  const TBytes ChallengeBytes = Challenge(Server, Client);
  EXPECT_FALSE(Server.NewConversation());
  EXPECT_FALSE(Server.CredHandle().IsEmpty());
  EXPECT_FALSE(Server.CtxtHandle().IsEmpty());
  EXPECT_EQ(Server.ContextUserName(), "");
  // Impersonation waits for the end of the conversation.
  EXPECT_EQ(StatusOf([&] { Server.Impersonate(); }), sspi::SEC_E_INVALID_HANDLE);

  TqxMemoryStream Stream;
  ASSERT_TRUE(Accept(Server, Client.Authenticate(ChallengeBytes), Stream));
  EXPECT_EQ(Server.ContextUserName(), "Alice");

  const std::string Own = GetCurrentUserName();
  Server.Impersonate();
  EXPECT_EQ(GetCurrentUserName(), "Alice");
  std::string Elsewhere;
  std::thread([&] { Elsewhere = GetCurrentUserName(); }).join();
  EXPECT_EQ(Elsewhere, Own);
  Server.RevertImpersonation();
  EXPECT_EQ(GetCurrentUserName(), Own);

  // The conversation is over; the context stays for impersonation.
  EXPECT_EQ(StatusOf([&] { Accept(Server, Client.Negotiate(), Stream); }), sspi::SEC_E_OUT_OF_SEQUENCE);
  Server.FreeHandles();
  EXPECT_TRUE(Server.CredHandle().IsEmpty());
  EXPECT_TRUE(Server.CtxtHandle().IsEmpty());
}

TEST(NtlmPackage, ClientVariants_WithoutMicOrKeyExchangeOrUnicode) {
  const struct {
    const char* Name;
    std::function<void(TNtlmTestClient&)> Change;
  } Cases[] = {
      {"no MIC", [](TNtlmTestClient& C) { C.SendMic = false; }},
      {"no key exchange", [](TNtlmTestClient& C) { C.Flags &= ~ntlm::cNegotiateKeyExchange; }},
      {"no key exchange, no MIC",
       [](TNtlmTestClient& C) {
         C.Flags &= ~ntlm::cNegotiateKeyExchange;
         C.SendMic = false;
       }},
      {"with a domain", [](TNtlmTestClient& C) { C.Domain = "EXAMPLE"; }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxNtAuthServerSspi Server(AccountsWith("bob", "pw"));
    TNtlmTestClient Client("BOB", "pw");
    Case.Change(Client);
    const TBytes ChallengeBytes = Challenge(Server, Client);
    TqxMemoryStream Stream;
    EXPECT_TRUE(Accept(Server, Client.Authenticate(ChallengeBytes), Stream));
    EXPECT_EQ(Server.ContextUserName(), "bob");
  }
}

TEST(NtlmPackage, RefusedAuthenticate_StatusStreamUntouchedAndNoFurtherSteps) {
  auto Flip = [](TBytes AMessage, size_t AAt) {
    AMessage.at(AAt) ^= 0x01;
    return AMessage;
  };
  const struct {
    const char* Name;
    std::function<TBytes(TNtlmTestClient&, const TBytes&)> Token;
    int Status;
  } Cases[] = {
      {"wrong password",
       [](TNtlmTestClient& C, const TBytes& Ch) {
         C.Password = "wrong";
         return C.Authenticate(Ch);
       },
       sspi::SEC_E_LOGON_DENIED},
      {"unknown user",
       [](TNtlmTestClient& C, const TBytes& Ch) {
         C.User = "mallory";
         return C.Authenticate(Ch);
       },
       sspi::SEC_E_LOGON_DENIED},
      {"NTLMv1 response",
       [](TNtlmTestClient& C, const TBytes& Ch) {
         C.SendV1 = true;
         C.SendMic = false;
         return C.Authenticate(Ch);
       },
       sspi::SEC_E_LOGON_DENIED},
      {"anonymous",
       [](TNtlmTestClient& C, const TBytes& Ch) {
         C.User = "";
         return C.Authenticate(Ch);
       },
       sspi::SEC_E_LOGON_DENIED},
      {"anonymous flag",
       [](TNtlmTestClient& C, const TBytes& Ch) {
         TBytes M = C.Authenticate(Ch);
         M[61] |= ntlm::cAnonymous >> 8;
         return M;
       },
       sspi::SEC_E_LOGON_DENIED},
      {"zero-length session key",
       [](TNtlmTestClient& C, const TBytes& Ch) {
         C.SessionKeySize = 0;
         return C.Authenticate(Ch);
       },
       sspi::SEC_E_INVALID_TOKEN},
      {"15-byte session key",
       [](TNtlmTestClient& C, const TBytes& Ch) {
         C.SessionKeySize = 15;
         return C.Authenticate(Ch);
       },
       sspi::SEC_E_INVALID_TOKEN},
      {"MIC changed", [&](TNtlmTestClient& C, const TBytes& Ch) { return Flip(C.Authenticate(Ch), 80); },
       sspi::SEC_E_MESSAGE_ALTERED},
      {"session key changed: MIC no longer matches",
       [&](TNtlmTestClient& C, const TBytes& Ch) {
         TBytes M = C.Authenticate(Ch);
         return Flip(M, M.size() - 1);
       },
       sspi::SEC_E_MESSAGE_ALTERED},
      {"NT proof changed", [&](TNtlmTestClient& C, const TBytes& Ch) { return Flip(C.Authenticate(Ch), 88 + 24); },
       sspi::SEC_E_LOGON_DENIED},
      {"truncated",
       [](TNtlmTestClient& C, const TBytes& Ch) {
         TBytes M = C.Authenticate(Ch);
         M.resize(M.size() / 2);
         return M;
       },
       sspi::SEC_E_INVALID_TOKEN},
      {"garbage", [](TNtlmTestClient&, const TBytes&) { return Bytes("not an NTLM message at all"); },
       sspi::SEC_E_INVALID_TOKEN},
      {"nothing", [](TNtlmTestClient&, const TBytes&) { return TBytes{}; }, sspi::SEC_E_INVALID_TOKEN},
      {"NEGOTIATE again", [](TNtlmTestClient& C, const TBytes&) { return C.Negotiate(); },
       sspi::SEC_E_OUT_OF_SEQUENCE},
      {"CHALLENGE echoed", [](TNtlmTestClient&, const TBytes& Ch) { return Ch; }, sspi::SEC_E_OUT_OF_SEQUENCE},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxNtAuthServerSspi Server(AccountsWith("alice", "Secret"));
    TNtlmTestClient Client("alice", "Secret");
    const TBytes ChallengeBytes = Challenge(Server, Client);
    const TBytes Token = Case.Token(Client, ChallengeBytes);
    TqxMemoryStream Stream;
    EXPECT_EQ(StatusOf([&] { Accept(Server, Token, Stream); }), Case.Status);
    EXPECT_EQ(StreamText(Stream), Text(Token));
    EXPECT_EQ(Stream.Position(), 0);
    EXPECT_TRUE(Server.CtxtHandle().IsEmpty());
    EXPECT_EQ(Server.ContextUserName(), "");
    // A refused proof still names who tried, for the server's failed-login count.
    if (Case.Status == sspi::SEC_E_LOGON_DENIED || Case.Status == sspi::SEC_E_MESSAGE_ALTERED) {
      EXPECT_EQ(Server.ClaimedUserName(), Client.User);
    }
    EXPECT_EQ(StatusOf([&] { Server.Impersonate(); }), sspi::SEC_E_INVALID_HANDLE);
    // A good token after a failure changes nothing.
    EXPECT_EQ(StatusOf([&] { Accept(Server, Client.Authenticate(ChallengeBytes), Stream); }),
              sspi::SEC_E_INVALID_HANDLE);
  }
}

TEST(NtlmPackage, RefusedFirstToken_StatusAndStreamUntouched) {
  TNtlmTestClient Client("alice", "Secret");
  const TBytes Negotiate = Client.Negotiate();
  TBytes Huge = Negotiate;
  Huge.resize(ntlm::cMaxMessageSize + 1, 0);
  const struct {
    const char* Name;
    TBytes Token;
    int Status;
  } Cases[] = {
      {"nothing", {}, sspi::SEC_E_INVALID_TOKEN},
      {"garbage", Bytes("+ hello"), sspi::SEC_E_INVALID_TOKEN},
      {"truncated NEGOTIATE", TBytes(Negotiate.begin(), Negotiate.begin() + 14),
       sspi::SEC_E_INVALID_TOKEN},
      {"over the size limit", Huge, sspi::SEC_E_INVALID_TOKEN},
      {"AUTHENTICATE first", ExampleAuthenticate(), sspi::SEC_E_OUT_OF_SEQUENCE},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxNtAuthServerSspi Server(AccountsWith("alice", "Secret"));
    TqxMemoryStream Stream;
    EXPECT_EQ(StatusOf([&] { Accept(Server, Case.Token, Stream); }), Case.Status);
    EXPECT_EQ(StreamText(Stream), Text(Case.Token));
    EXPECT_EQ(Stream.Position(), 0);
    EXPECT_EQ(StatusOf([&] { Accept(Server, Client.Negotiate(), Stream); }), sspi::SEC_E_INVALID_HANDLE);
  }
}

TEST(NtlmPackage, Credentials_PackageDatabaseAndIdentity) {
  TNtlmTestClient Client("alice", "Secret");
  const TqxAuthIdentity Someone{"alice", "", "Secret"};
  const TqxAuthIdentity Nobody;
  const struct {
    const char* Name;
    const char* Package;
    bool WithAccounts;
    const TqxAuthIdentity* Identity;
    int Status;
  } Cases[] = {
      {"NTLM", "NTLM", true, nullptr, 0},
      {"package names ignore case", "ntlm", true, nullptr, 0},
      {"empty identity is none", "NTLM", true, &Nobody, 0},
      {"other package", "Kerberos", true, nullptr, sspi::SEC_E_SECPKG_NOT_FOUND},
      {"no database", "NTLM", false, nullptr, sspi::SEC_E_NO_CREDENTIALS},
      {"explicit identity", "NTLM", true, &Someone, sspi::SEC_E_UNSUPPORTED_FUNCTION},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxNtAuthServerSspi Server(Case.WithAccounts ? AccountsWith("alice", "Secret") : nullptr);
    const TBytes Negotiate = Client.Negotiate();
    TqxMemoryStream Stream;
    Stream.WriteBuffer(Negotiate.data(), int64_t(Negotiate.size()));
    Stream.SetPosition(0);
    EXPECT_EQ(StatusOf([&] { EXPECT_FALSE(Server.AcceptToken(Case.Package, Stream, Case.Identity)); }), Case.Status);
    EXPECT_EQ(Server.CredHandle().IsEmpty(), Case.Status != 0);
  }
  TqxNtAuthSspi Plain;
  Plain.SetAccounts(AccountsWith("alice", "Secret"));
  EXPECT_EQ(StatusOf([&] { Plain.AcquireCredentials("NTLM", sspi::SECPKG_CRED_OUTBOUND, nullptr); }),
            sspi::SEC_E_UNSUPPORTED_FUNCTION);
  Plain.AcquireCredentials("NTLM", sspi::SECPKG_CRED_INBOUND, nullptr);
  EXPECT_FALSE(Plain.CredHandle().IsEmpty());
}

TEST(NtlmPackage, Stream_TokenStartsAtThePositionAnswerReplacesEverything) {
  TqxNtAuthServerSspi Server(AccountsWith("alice", "Secret"));
  TNtlmTestClient Client("alice", "Secret");
  const TBytes Negotiate = Client.Negotiate();
  TqxMemoryStream Stream;
  Stream.WriteString("leftover bytes before the token");
  const int64_t Start = Stream.Position();
  Stream.WriteBuffer(Negotiate.data(), int64_t(Negotiate.size()));
  Stream.SetPosition(Start);
  EXPECT_FALSE(Server.AcceptToken("NTLM", Stream));
  EXPECT_EQ(Stream.Position(), 0);
  const TBytes ChallengeBytes(Stream.Memory(), Stream.Memory() + Stream.Size());
  EXPECT_EQ(Text(TBytes(ChallengeBytes.begin(), ChallengeBytes.begin() + 8)), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(TNtlmTestClient::Get32(ChallengeBytes, 8), 2u);

  // The answer is the whole of the stream: the client's next message
  // built on it authenticates.
  TqxMemoryStream Next;
  EXPECT_TRUE(Accept(Server, Client.Authenticate(ChallengeBytes), Next));
}

TEST(NtlmPackage, TargetNames_FromTheHostName) {
  const struct {
    const char* Host;
    const char* NetBios;
    const char* DnsComputer;
    const char* DnsDomain;
  } Cases[] = {
      {"mail.example.test", "MAIL", "mail.example.test", "example.test"},
      {"standalone", "STANDALONE", "standalone", ""},
      {"averyveryverylongname.example", "AVERYVERYVERYLO", "averyveryverylongname.example", "example"},
      {"we\xc3\xafrd_h\x01ost.", "WERDHOST", "werdhost", ""},
      {"...", "LOCALHOST", "localhost", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Host);
    TqxNtAuthServerSspi Server(AccountsWith("alice", "Secret"), Case.Host);
    EXPECT_EQ(Server.TargetNames().NbComputerName, Case.NetBios);
    EXPECT_EQ(Server.TargetNames().NbDomainName, Case.NetBios);
    EXPECT_EQ(Server.TargetNames().TargetName, Case.NetBios);
    EXPECT_EQ(Server.TargetNames().DnsComputerName, Case.DnsComputer);
    EXPECT_EQ(Server.TargetNames().DnsDomainName, Case.DnsDomain);
    // And the challenge carries them.
    TNtlmTestClient Client("alice", "Secret");
    const TBytes ChallengeBytes = Challenge(Server, Client);
    std::vector<TqxNtlmAvPair> Pairs;
    const size_t InfoAt = TNtlmTestClient::Get32(ChallengeBytes, 44);
    ASSERT_TRUE(NtlmParseAvPairs(ChallengeBytes.data() + InfoAt, ChallengeBytes.size() - InfoAt, Pairs));
    bool SawComputer = false;
    for (const TqxNtlmAvPair& Pair : Pairs)
      if (Pair.Id == ntlm::cAvNbComputerName) SawComputer = Pair.Value == Utf16Of(Case.NetBios);
    EXPECT_TRUE(SawComputer);
  }
  TqxNtAuthServerSspi Local(AccountsWith("alice", "Secret"));
  EXPECT_FALSE(Local.TargetNames().DnsComputerName.empty());
  EXPECT_LE(Local.TargetNames().NbComputerName.size(), 15u);
}

}  // namespace
}  // namespace qx::test
