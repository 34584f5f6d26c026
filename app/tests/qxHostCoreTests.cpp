#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/qxHostCore.h"
#include "common/qxUtils.h"
#include "imap/tests/qxImap4ServerTestSupport.h"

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
  // True once ALine has been logged; false after kPatience.
  bool WaitFor(const std::string& ALine) {
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, kPatience,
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
    char Template[] = "/tmp/qx_host_XXXXXX";
    ASSERT_NE(::mkdtemp(Template), nullptr);
    TempDir = Template;
    Root = TempDir + "/mail";
    Core.SetRootDir(Root);
    Core.SetOnLog([this](const std::string& ALine) { Log.Add(ALine); });
    Core.Server().SetLocalBinding("127.0.0.1");
    Core.Server().SetPort(FreeLoopbackPort());
    Core.Server().SetSessionTimeOut(0);
  }
  void TearDown() override {
    Core.Stop();
    std::filesystem::remove_all(TempDir);
  }

  // Sends ACommand and reads until the tagged answer for ATag.
  static std::vector<std::string> Exchange(TImapClient& AClient, const std::string& ATag,
                                           const std::string& ACommand) {
    AClient.Send(ATag + " " + ACommand + "\r\n");
    std::vector<std::string> Lines;
    do {
      Lines.push_back(AClient.ReadLine());
    } while (Lines.back().rfind(ATag + " ", 0) != 0 && Lines.back().rfind("<eof>", 0) != 0);
    return Lines;
  }

  std::string TempDir;
  std::string Root;
  THostLog Log;
  TqxHostCore Core;
};

TEST_F(HostCoreTest, ScriptedSession_LogsEveryStepWithThePasswordMasked) {
  Core.Start();
  {
    TImapClient Client(Core.Server().Port());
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
  TImapClient Client(Core.Server().Port());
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
  TImapClient Client(Core.Server().Port());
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
  Other->Server().SetPort(FreeLoopbackPort());
  Other->Start();
  TImapClient Client(Other->Server().Port());
  ASSERT_TRUE(OtherLog.WaitFor("Accept Connection. Host: 127.0.0.1"));
  Other.reset();
  const std::vector<std::string> Lines = OtherLog.Lines();
  EXPECT_EQ(Lines.back(), "Stop Server");
  EXPECT_NE(std::find(Lines.begin(), Lines.end(), "Close Connection. Host: 127.0.0.1"), Lines.end());
}

TEST_F(HostCoreTest, Start_CreatesTheRootWithATrailingSlashAndEveryAccountsFolder) {
  Core.SetAccounts({DefaultDemoAccount(), {"second", "pw", "Second", "second@example.org"}});
  Core.Start();
  EXPECT_EQ(Core.Store().MailBoxDir(), Root);
  EXPECT_TRUE(std::filesystem::is_directory(Root + "/TrelvanTester"));
  EXPECT_TRUE(std::filesystem::is_directory(Root + "/second"));
  ASSERT_EQ(Core.Server().UserAccounts().Count(), 2);
  EXPECT_EQ(Core.Server().UserAccounts().Items(1)->Email(), "second@example.org");
  EXPECT_TRUE(Log.WaitFor("==================\r\nStart Server"));
}

TEST_F(HostCoreTest, StartOnABusyPortOrTwice_RaisesAndLogsNoSecondBanner) {
  TqxHostCore Blocker;
  Blocker.SetRootDir(Root);
  Blocker.Server().SetLocalBinding("127.0.0.1");
  Blocker.Server().SetPort(Core.Server().Port());
  Blocker.Start();
  EXPECT_THROW(Core.Start(), EqxSocketError);
  EXPECT_TRUE(Log.Lines().empty());
  Blocker.Stop();

  Core.Start();
  try {
    Core.Start();
    ADD_FAILURE() << "a second Start did not raise";
  } catch (const EqxTcpServerError& E) {
    EXPECT_STREQ(E.what(), "The server is already started");
  }
  EXPECT_EQ(Log.Lines(), std::vector<std::string>{"==================\r\nStart Server"});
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
