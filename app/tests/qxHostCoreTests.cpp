#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <openssl/evp.h>
#include <string>
#include <vector>

#include "app/qxHostCore.h"
#include "common/qxUtils.h"
#include "testing/qxImapClient.h"
#include "testing/qxNtlmTestClient.h"
#include "testing/qxPatience.h"
#include "testing/qxTempDir.h"

namespace qx::test {
namespace {

// The lines a host was given, with one condition to wait on.
class THostLog {
public:
  void Add(const std::string& ALine) {
    std::lock_guard Guard(FLock);
    FLines.push_back(ALine);
    FChanged.notify_all();
  }
  // True once ALine has been logged; false after cPatience.
  bool WaitFor(const std::string& ALine) {
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, cPatience,
                             [&] { return std::find(FLines.begin(), FLines.end(), ALine) != FLines.end(); });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard Guard(FLock);
    return FLines;
  }

private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FLines;
};

class HostCoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Temp.Valid());
    Core.SetRootDir(Root);
    Core.SetOnLog([this](const std::string& ALine) { Log.Add(ALine); });
    Core.Server().SetLocalBinding("127.0.0.1");
    Core.Server().SetPort(0);
    Core.Server().SetSessionTimeOut(0);
  }
  void TearDown() override { Core.Stop(); }

  // Sends ACommand and reads until the tagged answer for ATag.
  static std::vector<std::string> Exchange(TImapClient& AClient, const std::string& ATag,
                                           const std::string& ACommand) {
    return test::Exchange(AClient, ATag + " " + ACommand);
  }

  TTempDir Temp;
  std::string Root = Temp.Path() + "mail";
  THostLog Log;
  TqxHostCore Core;
};

TEST_F(HostCoreTest, ScriptedSession_LogsEveryStepWithThePasswordMasked) {
  Core.Start();
  {
    TImapClient Client(Core.Server().BoundPort());
    ASSERT_TRUE(Client.Connected());
    const std::string Greeting = Client.ReadLine();
    ASSERT_EQ(Greeting, "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
    const auto Login = Exchange(Client, "a1", "LOGIN TrelvanTester mossgardener");
    EXPECT_EQ(Login.back(), "a1 OK LOGIN completed");
    const auto Logout = Exchange(Client, "a2", "LOGOUT");
    EXPECT_EQ(Logout.back(), "a2 OK LOGOUT completed");
    EXPECT_TRUE(Client.WaitForEnd());
  }
  ASSERT_TRUE(Log.WaitFor("Close Connection. Host: 127.0.0.1"));
  Core.Stop();

  const std::vector<std::string> Expected = {
      "==================\r\nStart Server",
      "Accept Connection. Host: 127.0.0.1",
      "Reply: * OK IMAP4rev1 Trelvan Suite IMAP4 service Ready",
      "Command: LOGIN TrelvanTester ********",
      "Authenticate user: TrelvanTester",
      "Reply: a1 OK LOGIN completed",
      "Command: LOGOUT ",
      "Reply: * BYE IMAP engine signing off",
      "Reply: a2 OK LOGOUT completed",
      "Close Connection. Host: 127.0.0.1",
      "Stop Server",
  };
  const std::vector<std::string> Lines = Log.Lines();
  EXPECT_EQ(Lines, Expected);
  for (const std::string& Line : Lines) EXPECT_EQ(Line.find("mossgardener"), std::string::npos) << Line;
}

TEST_F(HostCoreTest, LoginOfAnUnknownUser_IsLoggedMaskedWithoutAnAuthenticateLine) {
  Core.Start();
  TImapClient Client(Core.Server().BoundPort());
  Client.ReadLine();
  const auto Login = Exchange(Client, "b1", "LOGIN \"no body\" \"secret word\"");
  EXPECT_EQ(Login.back().rfind("b1 ", 0), 0u);
  EXPECT_NE(Login.back().rfind("b1 OK", 0), 0u);
  ASSERT_TRUE(Log.WaitFor("Reply: " + Login.back()));
  const std::vector<std::string> Lines = Log.Lines();
  EXPECT_NE(std::find(Lines.begin(), Lines.end(), "Command: LOGIN \"no body\" ********"), Lines.end());
  for (const std::string& Line : Lines) {
    EXPECT_EQ(Line.rfind("Authenticate user:", 0), std::string::npos) << Line;
    EXPECT_EQ(Line.find("secret"), std::string::npos) << Line;
  }
}

TEST_F(HostCoreTest, StopWithAClientConnected_LogsNoCloseLineThenStopServer) {
  Core.Start();
  TImapClient Client(Core.Server().BoundPort());
  ASSERT_TRUE(Log.WaitFor("Accept Connection. Host: 127.0.0.1"));
  Core.Stop();
  EXPECT_FALSE(Core.Stopping());
  EXPECT_TRUE(Client.WaitForEnd());
  const std::vector<std::string> Lines = Log.Lines();
  ASSERT_FALSE(Lines.empty());
  EXPECT_EQ(Lines.back(), "Stop Server");
  for (const std::string& Line : Lines) EXPECT_EQ(Line.rfind("Close Connection", 0), std::string::npos) << Line;
}

TEST_F(HostCoreTest, DestroyingARunningCore_StopsItAndLogsTheCloses) {
  auto Other = std::make_unique<TqxHostCore>();
  THostLog OtherLog;
  Other->SetRootDir(Root);
  Other->SetOnLog([&](const std::string& ALine) { OtherLog.Add(ALine); });
  Other->Server().SetLocalBinding("127.0.0.1");
  Other->Server().SetPort(0);
  Other->Start();
  TImapClient Client(Other->Server().BoundPort());
  ASSERT_TRUE(OtherLog.WaitFor("Accept Connection. Host: 127.0.0.1"));
  Other.reset();
  const std::vector<std::string> Lines = OtherLog.Lines();
  EXPECT_EQ(Lines.back(), "Stop Server");
  EXPECT_NE(std::find(Lines.begin(), Lines.end(), "Close Connection. Host: 127.0.0.1"), Lines.end());
}

TEST_F(HostCoreTest, StoreRepairs_ReachTheLogNamingTheMailboxNotItsPath) {
  Core.Start();
  {
    std::ofstream Damaged(Root + "/TrelvanTester/imap.dat", std::ios::binary);
    Damaged << "\x02";
  }
  TImapClient Client(Core.Server().BoundPort());
  Client.ReadLine();
  EXPECT_EQ(Exchange(Client, "c1", "LOGIN TrelvanTester mossgardener").back(), "c1 OK LOGIN completed");
  EXPECT_EQ(Exchange(Client, "c2", "LIST \"\" *").back(), "c2 OK LIST completed");
  EXPECT_TRUE(
      Log.WaitFor("Store: Mailbox info of TrelvanTester/INBOX was damaged and has been rebuilt (new UIDVALIDITY)"));
  for (const std::string& Line : Log.Lines()) EXPECT_EQ(Line.find(Temp.Path()), std::string::npos) << Line;
}

TEST_F(HostCoreTest, Start_CreatesTheRootWithATrailingSlashAndEveryAccountsFolder) {
  Core.SetAccounts({DefaultDemoAccount(), {"second", "pw", "Second", "second@example.org", {}}});
  Core.Start();
  EXPECT_EQ(Core.Store().MailBoxDir(), Root);
  EXPECT_TRUE(std::filesystem::is_directory(Root + "/TrelvanTester"));
  EXPECT_TRUE(std::filesystem::is_directory(Root + "/second"));
  ASSERT_EQ(Core.Server().UserAccounts().Count(), 2);
  EXPECT_EQ(Core.Server().UserAccounts().Items(1)->Email(), "second@example.org");
  EXPECT_TRUE(Log.WaitFor("==================\r\nStart Server"));
}

// A new account starts with the mailboxes of RFC 6154, subscribed; an
// account whose directory exists is left as its user made it.
TEST_F(HostCoreTest, Start_GivesOnlyNewAccountsTheSpecialUseMailboxes) {
  std::filesystem::create_directories(Root + "/second/Work");
  Core.SetAccounts({DefaultDemoAccount(), {"second", "pw", "Second", "second@example.org", {}}});
  Core.Start();
  TImapClient Client(Core.Server().BoundPort());
  ASSERT_TRUE(Client.Connected());
  Client.ReadLine();
  ASSERT_EQ(Exchange(Client, "a1", "LOGIN TrelvanTester mossgardener").back(), "a1 OK LOGIN completed");
  EXPECT_EQ(Exchange(Client, "a2", "LIST (SPECIAL-USE) \"\" *"),
            (std::vector<std::string>{"* LIST (\\Archive \\HasNoChildren) \"/\" \"Archive\"",
                                      "* LIST (\\Drafts \\HasNoChildren) \"/\" \"Drafts\"",
                                      "* LIST (\\Junk \\HasNoChildren) \"/\" \"Junk\"",
                                      "* LIST (\\Sent \\HasNoChildren) \"/\" \"Sent\"",
                                      "* LIST (\\Trash \\HasNoChildren) \"/\" \"Trash\"", "a2 OK LIST completed"}));
  EXPECT_EQ(Exchange(Client, "a3", "LSUB \"\" Sent"),
            (std::vector<std::string>{"* LSUB () \"/\" \"Sent\"", "a3 OK LSUB completed"}));
  std::vector<std::string> Second;
  for (const auto& Entry : std::filesystem::directory_iterator(Root + "/second"))
    Second.push_back(Entry.path().filename().string());
  EXPECT_EQ(Second, (std::vector<std::string>{"Work"}));
}

TEST_F(HostCoreTest, StartOnABusyPortOrTwice_RaisesAndLogsNoSecondBanner) {
  TqxHostCore Blocker;
  Blocker.SetRootDir(Root);
  Blocker.Server().SetLocalBinding("127.0.0.1");
  Blocker.Server().SetPort(0);
  Blocker.Start();
  Core.Server().SetPort(Blocker.Server().BoundPort());
  EXPECT_THROW(Core.Start(), EqxSocketError);
  EXPECT_TRUE(Log.Lines().empty());
  Blocker.Stop();

  Core.Server().SetPort(0);
  Core.Start();
  try {
    Core.Start();
    ADD_FAILURE() << "a second Start did not raise";
  } catch (const EqxTcpServerError& E) {
    EXPECT_STREQ(E.what(), "The server is already started");
  }
  EXPECT_EQ(Log.Lines(), std::vector<std::string>{"==================\r\nStart Server"});
}

std::string Base64(const TBytes& ABytes) {
  std::string Result(4 * ((ABytes.size() + 2) / 3) + 1, '\0');
  Result.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Result.data()), ABytes.data(), int(ABytes.size()))));
  return Result;
}

TBytes FromBase64(const std::string& AText) {
  TBytes Result(AText.size());
  const int Length = EVP_DecodeBlock(Result.data(), reinterpret_cast<const unsigned char*>(AText.data()), int(AText.size()));
  size_t Padding = 0;
  while (Padding < AText.size() && AText[AText.size() - 1 - Padding] == '=') ++Padding;
  Result.resize(Length < 0 ? 0 : size_t(Length) - Padding);
  return Result;
}

// AUTHENTICATE NTLM as AUser; the server's last answer.
std::string NtlmLogin(TImapClient& AClient, const std::string& AUser, const std::string& APassword) {
  TNtlmTestClient Ntlm(AUser, APassword);
  AClient.Send("n1 AUTHENTICATE NTLM\r\n");
  if (AClient.ReadLine() != "+") return "<no +>";
  const std::string Token = Base64(Ntlm.Negotiate());
  AClient.Send(Token + "\r\n");
  const std::string Challenge = AClient.ReadLine();
  if (Challenge.rfind("+ ", 0) != 0) return Challenge;
  AClient.Send(Base64(Ntlm.Authenticate(FromBase64(Challenge.substr(2)))) + "\r\n");
  return AClient.ReadLine();
}

TEST_F(HostCoreTest, Ntlm_TheDemoAccountLogsInAndTheTokensStayOutOfTheLog) {
  Core.Start();
  TImapClient Client(Core.Server().BoundPort());
  Client.ReadLine();
  EXPECT_EQ(NtlmLogin(Client, "trelvantester", "mossgardener"), "n1 OK AUTHENTICATE completed");
  ASSERT_TRUE(Log.WaitFor("Reply: n1 OK AUTHENTICATE completed"));
  const std::vector<std::string> Lines = Log.Lines();
  EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "Command: AUTHENTICATE NTLM"), 1);
  EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "Command: AUTHENTICATE ********"), 2);
  EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "Authenticate user: TrelvanTester"), 1);
  for (const std::string& Line : Lines) EXPECT_EQ(Line.find("TlRMTVNTUAAD"), std::string::npos) << Line;
}

TEST_F(HostCoreTest, Ntlm_DatabaseFromThePasswordFileAndOrTheAccounts) {
  auto FileUsers = std::make_shared<TqxNtlmMemoryAccounts>();
  FileUsers->AddPassword("filer", "from file");
  FileUsers->AddPassword("TrelvanTester", "old file password");
  const struct {
    const char* Name;
    bool WithFile;
    bool FromAccounts;
    const char* User;
    const char* Password;
    const char* Reply;
  } Cases[] = {
      {"file user", true, false, "filer", "from file", "n1 OK AUTHENTICATE completed"},
      {"accounts off: demo unknown", true, false, "TrelvanTester", "mossgardener",
       "n1 NO [AUTHENTICATIONFAILED] AUTHENTICATE failed"},
      {"no file: file user unknown", false, true, "filer", "from file",
       "n1 NO [AUTHENTICATIONFAILED] AUTHENTICATE failed"},
      {"account wins over the file", true, true, "TrelvanTester", "mossgardener", "n1 OK AUTHENTICATE completed"},
      {"file password of that user is gone", true, true, "TrelvanTester", "old file password",
       "n1 NO [AUTHENTICATIONFAILED] AUTHENTICATE failed"},
      // No account can pass: the mechanism is not offered.
      {"neither: no database", false, false, "TrelvanTester", "mossgardener", "<no +>"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Core.SetNtlmUsers(Case.WithFile ? FileUsers : nullptr);
    Core.SetNtlmFromAccounts(Case.FromAccounts);
    Core.Start();
    TImapClient Client(Core.Server().BoundPort());
    Client.ReadLine();
    EXPECT_EQ(NtlmLogin(Client, Case.User, Case.Password), Case.Reply);
    Core.Stop();
  }
}

TEST_F(HostCoreTest, TlsServer_SharesAccountsAndStoreAndRunsWithTheMainOne) {
  TqxImap4Server& Tls = Core.EnableTlsServer();
  EXPECT_EQ(&Core.EnableTlsServer(), &Tls);
  EXPECT_EQ(Core.Servers(), (std::vector<TqxImap4Server*>{&Core.Server(), &Tls}));
  EXPECT_EQ(Tls.UseTLS(), stImplicit);
  Core.SetAccounts({{"alice", "pw", "Alice", "", {}}, {"bob", "pw2", "Bob", "", {}}});
  ASSERT_EQ(Tls.UserAccounts().Count(), 2);
  EXPECT_EQ(Tls.UserAccounts().Items(1)->UserName(), "bob");
  EXPECT_TRUE(Tls.OnGetMailBoxes && Tls.OnAppendMessage);
  EXPECT_EQ(Core.Store().Server(), &Core.Server());

  Tls.SetLocalBinding("127.0.0.1");
  Tls.SetPort(0);
  Core.Start();
  EXPECT_TRUE(Tls.Active());
  Core.Stop();
  EXPECT_FALSE(Tls.Active());
  const std::vector<std::string> Expected = {"==================\r\nStart Server", "Start TLS Server",
                                             "Stop TLS Server", "Stop Server"};
  EXPECT_EQ(Log.Lines(), Expected);
}

TEST_F(HostCoreTest, TlsServerThatCannotListen_StopsTheMainOneAgain) {
  TqxHostCore Blocker;
  Blocker.SetRootDir(Root);
  Blocker.Server().SetLocalBinding("127.0.0.1");
  Blocker.Server().SetPort(0);
  Blocker.Start();
  TqxImap4Server& Tls = Core.EnableTlsServer();
  Tls.SetLocalBinding("127.0.0.1");
  Tls.SetPort(Blocker.Server().BoundPort());
  EXPECT_ANY_THROW(Core.Start());
  EXPECT_FALSE(Core.Server().Active());
  EXPECT_FALSE(Tls.Active());
}

TEST(MaskAuthenticateParams, KeepsMechanismAndCancelHidesAnswers) {
  const struct {
    const char* Params;
    const char* Logged;
  } Cases[] = {
      {"NTLM", "NTLM"},
      {"cram-md5", "cram-md5"},
      {"*", "*"},
      {" * ", " * "},
      {"", ""},
      {"TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAKAGFKAAAADw==", "********"},
      {"YWxpY2UgMDEyMzQ1Njc4OWFiY2RlZg==", "********"},
      {"NTLM TlRMTVNTUAAB", "NTLM ********"},
      {"PLAIN AHRlc3RlcgBzM2NyZXQ=", "PLAIN ********"},
      {" plain  = ", "plain ********"},
      {"AHRlc3RlcgBzM2NyZXQ= PLAIN", "********"},
      {"ABCDEFGHIJKLMNOPQRSTU", "********"},  // 21 characters: no SASL name
  };
  for (const auto& Case : Cases) EXPECT_EQ(MaskAuthenticateParams(Case.Params), Case.Logged) << Case.Params;
}

TEST(MaskLoginParams, KeepsTheUserNameAndHidesEverythingAfterIt) {
  const struct {
    const char* Name;
    const char* Params;
    const char* Logged;
  } Cases[] = {
      {"atoms", "TrelvanTester mossgardener", "TrelvanTester ********"},
      {"quoted password with blanks", "joe \"a b c\"", "joe ********"},
      {"quoted user with a blank", "\"joe smith\" pw", "\"joe smith\" ********"},
      {"escaped quote in the user", "\"jo\\\"e\" pw", "\"jo\\\"e\" ********"},
      {"runs of blanks", "joe    pw extra", "joe ********"},
      {"no password", "joe", "joe"},
      {"trailing blanks only", "joe   ", "joe   "},
      {"empty", "", ""},
      {"unterminated quote", "\"joe pw", "\"joe pw"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(MaskLoginParams(Case.Params), Case.Logged);
  }
}

}  // namespace
}  // namespace qx::test

namespace qx::test {
namespace {

TEST(IsSafeUserName, OnlyNamesThatStayOneDirectoryBelowTheRoot) {
  for (const char* Name : {"alice", "Bob Smith", "a.b", "..x", "x..", "user@example.org", "Élise"})
    EXPECT_TRUE(IsSafeUserName(Name)) << Name;
  for (const std::string& Name : {std::string(), std::string("."), std::string(".."), std::string("../escape"),
                                 std::string("a/b"), std::string("a\\b"), std::string("tab\there"),
                                 std::string("nul\0x", 5), std::string("del\x7F"), std::string(256, 'a')})
    EXPECT_FALSE(IsSafeUserName(Name)) << Name;
  EXPECT_TRUE(IsSafeUserName(std::string(255, 'a')));
}

TEST_F(HostCoreTest, Start_RefusesAnUnsafeUserNameBeforeCreatingAnything) {
  for (const char* Name : {"../escape", "..", "a/b"}) {
    SCOPED_TRACE(Name);
    Core.SetAccounts({DefaultDemoAccount(), {Name, "pw", Name, "", {}}});
    EXPECT_THROW(Core.Start(), std::invalid_argument);
    EXPECT_FALSE(Core.Active());
    EXPECT_FALSE(std::filesystem::exists(Root));
    EXPECT_FALSE(std::filesystem::exists(Temp.Path() + "escape"));
  }
  auto FileUsers = std::make_shared<TqxNtlmMemoryAccounts>();
  FileUsers->AddPassword("../escape", "pw");
  Core.SetAccounts({DefaultDemoAccount()});
  Core.SetNtlmUsers(FileUsers);
  EXPECT_THROW(Core.Start(), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(Root));
}

TEST_F(HostCoreTest, Guard_AttachedByDefaultWithTheLimits_OffWhenDisabled) {
  TqxHostGuardLimits Limits;
  Limits.MaxOpenConnections = 1;
  Limits.MaxDelay = 4000;
  Core.SetGuardLimits(Limits);
  Core.Start();
  ASSERT_EQ(Core.Server().Guard(), &Core.Guard());
  EXPECT_EQ(Core.Guard().LoginDelay().Ceiling(), 4000);
  EXPECT_EQ(Core.Guard().LoginDelay().FreeFailures(), 3);
  EXPECT_EQ(Core.Guard().ConnectionLimit().Max(), 60);
  EXPECT_EQ(Core.Guard().ConnectionLimit().Period(), 60000);
  // One connection of an address at a time: the second is turned away.
  TImapClient First(Core.Server().BoundPort());
  EXPECT_EQ(First.ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
  TImapClient Second(Core.Server().BoundPort());
  EXPECT_TRUE(Second.WaitForEnd());
  Core.Stop();

  Core.SetGuardEnabled(false);
  Core.Start();
  EXPECT_EQ(Core.Server().Guard(), nullptr);
  TImapClient Third(Core.Server().BoundPort());
  TImapClient Fourth(Core.Server().BoundPort());
  EXPECT_EQ(Fourth.ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
}

// The window keeps the core's limits; the daemon sets its options here.
TEST_F(HostCoreTest, ServerLimits_SafeByDefault_GivenToTheServerAtStart) {
  const TqxHostServerLimits Defaults;
  EXPECT_EQ(Defaults.MaxDataSize, 64 << 20);
  EXPECT_GT(Defaults.LineTimeOut, 0);
  EXPECT_GT(Defaults.LoginTimeOut, 0);
  EXPECT_GT(Defaults.MaxConnections, 0);
  TqxHostServerLimits Limits;
  Limits.MaxDataSize = 1 << 20;
  Limits.MaxLineLength = 10000;
  Limits.MaxLineLengthBeforeLogin = 2000;
  Limits.LineTimeOut = 7000;
  Limits.LoginTimeOut = 8000;
  Limits.MaxConnections = 9;
  Core.SetServerLimits(Limits);
  Core.Start();
  const TqxImap4Server& Server = Core.Server();
  EXPECT_EQ(Server.MaxDataSize(), 1 << 20);
  EXPECT_EQ(Server.MaxLineLength(), 10000);
  EXPECT_EQ(Server.MaxLineLengthBeforeLogin(), 2000);
  EXPECT_EQ(Server.LineTimeOut(), 7000);
  EXPECT_EQ(Server.LoginTimeOut(), 8000);
  EXPECT_EQ(Server.MaxConnections(), 9);
  // Before login a whole command is bounded by the smaller limit.
  TImapClient Client(Core.Server().BoundPort());
  EXPECT_EQ(Client.ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
  Client.Send("a1 LOGIN " + std::string(3000, 'x') + " y\r\n");
  EXPECT_EQ(Client.ReadLine(), "* BYE Command line too long");
}

TEST_F(HostCoreTest, HashedAccounts_LogInWithLoginAndPlainOnly_OtherMechanismsOfferedWhileSomeoneCanUseThem) {
  // "Hashed pw", made by mkpasswd -m yescrypt.
  const TqxHostAccount Hashed{"hashed", "", "Hashed", "",
                              "$y$j9T$qqiuwAc/xLZXhTGFoxWUm1$6obEpfheInhsu0gea.8Fnow5Y7b7J8jQiQJVlQPqig8"};
  const struct {
    const char* Name;
    std::vector<TqxHostAccount> Accounts;
    const char* Mechanisms;
  } Cases[] = {
      {"hashed only: nothing for CRAM-MD5 or NTLM", {Hashed}, "AUTH=PLAIN"},
      {"with a clear account", {Hashed, DefaultDemoAccount()}, "AUTH=PLAIN AUTH=CRAM-MD5 AUTH=NTLM"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Core.SetAccounts(Case.Accounts);
    Core.Start();
    TImapClient Client(Core.Server().BoundPort());
    Client.ReadLine();
    EXPECT_TRUE(Exchange(Client, "c1", "CAPABILITY").front().starts_with(std::string("* CAPABILITY IMAP4REV1 ") +
                                                                        Case.Mechanisms + " SASL-IR "));
    EXPECT_EQ(Exchange(Client, "a1", "LOGIN hashed \"Hashed pw\"").back(), "a1 OK LOGIN completed");
    TImapClient Plain(Core.Server().BoundPort());
    Plain.ReadLine();
    // "\0hashed\0Hashed pw"
    EXPECT_EQ(Exchange(Plain, "p1", "AUTHENTICATE PLAIN AGhhc2hlZABIYXNoZWQgcHc=").back(),
              "p1 OK AUTHENTICATE completed");
    Core.Stop();
  }
  EXPECT_TRUE(std::filesystem::is_directory(Root + "/hashed"));
}

}  // namespace
}  // namespace qx::test
