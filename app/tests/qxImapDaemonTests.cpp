#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/qxImapDaemon.h"
#include "imap/tests/qxImap4ServerTestSupport.h"

extern char** environ;

namespace qx::test {
namespace {

// The built daemon, run with its standard error on a pipe. The destructor
// kills one the test left running.
class TDaemon {
public:
  explicit TDaemon(const std::vector<std::string>& AArgs) {
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
    std::vector<std::string> Args{TRELVAN_IMAPD_PATH};
    Args.insert(Args.end(), AArgs.begin(), AArgs.end());
    std::vector<char*> Argv;
    for (std::string& Arg : Args) Argv.push_back(Arg.data());
    Argv.push_back(nullptr);
    if (::posix_spawn(&FPid, TRELVAN_IMAPD_PATH, &Actions, nullptr, Argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Pipe[1]);
    FOutput = Pipe[0];
  }
  ~TDaemon() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    if (FOutput >= 0) ::close(FOutput);
  }
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;

  // True once AText has appeared in the output; false at its end or after
  // kPatience.
  bool WaitForOutput(const std::string& AText) {
    while (FText.find(AText) == std::string::npos)
      if (!ReadMore()) return false;
    return true;
  }
  void Signal(int ASignal) { ::kill(FPid, ASignal); }
  // Reads the output to its end, which comes when the process exits, then
  // its exit code; -1 when it did not exit within kPatience or died of a
  // signal.
  int Wait() {
    while (ReadMore()) {
    }
    int Status = 0;
    if (FPid <= 0 || ::waitpid(FPid, &Status, WNOHANG) != FPid) {
      if (FPid > 0 && ::waitpid(FPid, &Status, 0) != FPid) return -1;
    }
    FPid = -1;
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  }
  const std::string& Output() const { return FText; }

private:
  bool ReadMore() {
    pollfd Poll{FOutput, POLLIN, 0};
    if (::poll(&Poll, 1, int(std::chrono::milliseconds(kPatience).count())) != 1) return false;
    char Buffer[4096];
    const ssize_t Got = ::read(FOutput, Buffer, sizeof(Buffer));
    if (Got <= 0) return false;
    FText.append(Buffer, size_t(Got));
    return true;
  }

  pid_t FPid = -1;
  int FOutput = -1;
  std::string FText;
};

class ImapDaemonTest : public ::testing::Test {
protected:
  void SetUp() override {
    char Template[] = "/tmp/qx_imapd_XXXXXX";
    ASSERT_NE(::mkdtemp(Template), nullptr);
    TempDir = Template;
  }
  void TearDown() override { std::filesystem::remove_all(TempDir); }

  std::string WriteFile(const std::string& AName, const std::string& AText, mode_t AMode) {
    const std::string Path = TempDir + "/" + AName;
    std::ofstream(Path) << AText;
    ::chmod(Path.c_str(), AMode);
    return Path;
  }

  std::string TempDir;
};

TEST_F(ImapDaemonTest, ServesALoginAndStopsCleanlyOnSigterm) {
  const std::string PasswordFile = WriteFile("pw", "rainy-meadow\n", 0600);
  const int Port = FreeLoopbackPort();
  TDaemon Daemon({"--port", std::to_string(Port), "--bind", "127.0.0.1", "--root", TempDir + "/mail", "--user",
                  "alice", "--password-file", PasswordFile});
  ASSERT_TRUE(Daemon.WaitForOutput("Start Server")) << Daemon.Output();
  {
    TImapClient Client(Port);
    ASSERT_TRUE(Client.Connected());
    EXPECT_EQ(Client.ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
    Client.Send("a1 LOGIN alice rainy-meadow\r\n");
    EXPECT_EQ(Client.ReadLine(), "a1 OK LOGIN completed");
  }
  ASSERT_TRUE(Daemon.WaitForOutput("Close Connection. Host: 127.0.0.1")) << Daemon.Output();
  Daemon.Signal(SIGTERM);
  EXPECT_EQ(Daemon.Wait(), 0);

  const std::string& Output = Daemon.Output();
  EXPECT_TRUE(std::filesystem::is_directory(TempDir + "/mail/alice"));
  EXPECT_NE(Output.find("Command: LOGIN alice ********"), std::string::npos) << Output;
  EXPECT_NE(Output.find("Authenticate user: alice"), std::string::npos) << Output;
  EXPECT_EQ(Output.find("rainy-meadow"), std::string::npos) << Output;
  const std::regex Stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .+)");
  std::vector<std::string> Lines;
  for (size_t Start = 0, End; (End = Output.find('\n', Start)) != std::string::npos; Start = End + 1)
    Lines.push_back(Output.substr(Start, End - Start));
  ASSERT_GE(Lines.size(), 3u);
  for (const std::string& Line : Lines) EXPECT_TRUE(std::regex_match(Line, Stamped)) << Line;
  EXPECT_TRUE(Lines[0].ends_with(" =================="));
  EXPECT_TRUE(Lines[1].ends_with(" Start Server"));
  EXPECT_TRUE(Lines.back().ends_with(" Stop Server"));
}

TEST_F(ImapDaemonTest, StopsOnSigintWithAClientConnectedAndExitsZero) {
  const int Port = FreeLoopbackPort();
  TDaemon Daemon({"--port", std::to_string(Port), "--bind", "127.0.0.1", "--root", TempDir});
  ASSERT_TRUE(Daemon.WaitForOutput("Start Server")) << Daemon.Output();
  TImapClient Client(Port);
  ASSERT_TRUE(Daemon.WaitForOutput("Accept Connection")) << Daemon.Output();
  Daemon.Signal(SIGINT);
  EXPECT_EQ(Daemon.Wait(), 0);
  EXPECT_NE(Daemon.Output().find("Stop Server"), std::string::npos);
  EXPECT_EQ(Daemon.Output().find("Close Connection"), std::string::npos);
}

TEST_F(ImapDaemonTest, BusyPort_ExitsOneSayingWhy) {
  TqxHostCore Blocker;
  Blocker.SetRootDir(TempDir);
  Blocker.Server().SetLocalBinding("127.0.0.1");
  Blocker.Server().SetPort(FreeLoopbackPort());
  Blocker.Start();
  const std::string Port = std::to_string(Blocker.Server().Port());
  TDaemon Daemon({"--port", Port, "--bind", "127.0.0.1", "--root", TempDir});
  EXPECT_EQ(Daemon.Wait(), 1);
  EXPECT_NE(Daemon.Output().find("trelvan-imapd: cannot listen on port " + Port + " of 127.0.0.1: "),
            std::string::npos)
      << Daemon.Output();
  EXPECT_EQ(Daemon.Output().find("Start Server"), std::string::npos);
}

TEST_F(ImapDaemonTest, RefusedStartups_ExitOneWithTheReason) {
  const std::string Shared = WriteFile("shared", "bob:hunter22\n", 0644);
  const std::string GroupOnly = WriteFile("group", "bob:hunter22\n", 0640);
  const struct {
    const char* Name;
    std::vector<std::string> Args;
    std::string Message;
  } Cases[] = {
      {"unknown option", {"--frobnicate"}, "unknown option '--frobnicate'"},
      {"port not a number", {"--port", "14x"}, "--port: '14x' is not a number"},
      {"accounts readable by others", {"--accounts", Shared}, "its mode 0644 lets group or others read"},
      {"accounts readable by the group", {"--accounts", GroupOnly}, "its mode 0640 lets group or others read"},
      {"password file readable by others", {"--password-file", Shared}, "its mode 0644"},
      {"missing accounts file", {"--accounts", TempDir + "/none"}, "cannot read the accounts file"},
      {"NTLM password file readable by others", {"--ntlm-users", Shared}, "its mode 0644"},
      {"TLS key readable by others", {"--tls", "starttls", "--tls-cert", Shared}, "its mode 0644"},
      {"TLS certificate file without a certificate",
       {"--tls-port", std::to_string(FreeLoopbackPort()), "--tls-cert", WriteFile("nocert", "bob:hunter22\n", 0600)},
       "nocert"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<std::string> Args{"--bind", "127.0.0.1", "--port", std::to_string(FreeLoopbackPort()), "--root",
                                  TempDir};
    Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
    TDaemon Daemon(Args);
    EXPECT_EQ(Daemon.Wait(), 1);
    EXPECT_NE(Daemon.Output().find(Case.Message), std::string::npos) << Daemon.Output();
    EXPECT_EQ(Daemon.Output().find("hunter22"), std::string::npos);
    EXPECT_EQ(Daemon.Output().find("Start Server"), std::string::npos);
  }
}

TEST_F(ImapDaemonTest, Help_ListsEveryOptionAndExitsZero) {
  TDaemon Daemon({"--help"});
  EXPECT_EQ(Daemon.Wait(), 0);
  for (const char* Option : {"--port", "--root", "--bind", "--ipv6", "--user", "--password", "--password-file",
                             "--accounts", "--ntlm-users", "--ntlm-from-accounts", "--max-data-size", "--session-timeout", "--threads",
                             "--tls-cert", "--tls-key", "--tls-chain", "--tls", "--tls-port", "--tls-versions",
                             "--lmtp-port", "--lmtp-bind", "--lmtp-socket", "--help"})
    EXPECT_NE(Daemon.Output().find(std::string("  ") + Option + " "), std::string::npos) << Option;
}

TEST(DaemonOptions, Defaults) {
  const TqxDaemonOptions Options = ParseDaemonOptions({});
  EXPECT_EQ(Options.Port, 143);
  EXPECT_EQ(Options.MaxDataSize, 64 * 1024 * 1024);
  EXPECT_TRUE(Options.Root.ends_with("/TrelvanMailBox/"));
  const std::vector<TqxHostAccount> Accounts = DaemonAccounts(Options);
  ASSERT_EQ(Accounts.size(), 1u);
  EXPECT_EQ(Accounts[0].UserName, "TrelvanTester");
  EXPECT_EQ(Accounts[0].Password, "mossgardener");
}

TEST(DaemonOptions, ValuesAreParsedInBothSpellings) {
  const TqxDaemonOptions Options =
      ParseDaemonOptions({"--port=1143", "--max-data-size", "2M", "--session-timeout=30", "--threads", "2:8",
                          "--ipv6", "--bind", "::1"});
  EXPECT_EQ(Options.Port, 1143);
  EXPECT_EQ(Options.MaxDataSize, 2 * 1024 * 1024);
  EXPECT_EQ(Options.SessionTimeOut, 30);
  EXPECT_EQ(Options.MinThreads, 2);
  EXPECT_EQ(Options.MaxThreads, 8);
  EXPECT_TRUE(Options.IpV6);
  EXPECT_EQ(Options.Bind, "::1");
  EXPECT_FALSE(Options.NtlmUsersFile);
  EXPECT_FALSE(Options.NtlmFromAccounts);
  const TqxDaemonOptions Ntlm = ParseDaemonOptions({"--ntlm-users=/etc/ntlm", "--ntlm-from-accounts"});
  EXPECT_EQ(Ntlm.NtlmUsersFile, "/etc/ntlm");
  EXPECT_TRUE(Ntlm.NtlmFromAccounts);
  EXPECT_EQ(Options.PlainTls, stNone);
  EXPECT_FALSE(Options.TlsPort);
  EXPECT_EQ(Options.TlsVersions, (TqxTlsFlags{tfUseTLS12, tfUseTLS13}));
  const TqxDaemonOptions Tls = ParseDaemonOptions({"--tls=require", "--tls-cert", "c.pem", "--tls-key=k.pem",
                                                   "--tls-chain", "ca.pem", "--tls-port", "993",
                                                   "--tls-versions", "1.0,1.3"});
  EXPECT_EQ(Tls.PlainTls, stExplicitRequire);
  EXPECT_EQ(Tls.TlsCertFile, "c.pem");
  EXPECT_EQ(Tls.TlsKeyFile, "k.pem");
  EXPECT_EQ(Tls.TlsChainFile, "ca.pem");
  EXPECT_EQ(Tls.TlsPort, 993);
  EXPECT_EQ(Tls.TlsVersions, (TqxTlsFlags{tfUseTLS, tfUseTLS13}));
  EXPECT_EQ(ParseDaemonOptions({"--tls", "starttls", "--tls-cert", "c.pem"}).PlainTls, stExplicitAllow);
  EXPECT_FALSE(Options.LmtpPort);
  EXPECT_EQ(Options.LmtpBind, "127.0.0.1");
  const TqxDaemonOptions Lmtp = ParseDaemonOptions({"--lmtp-port=2424", "--lmtp-bind", "0.0.0.0"});
  EXPECT_EQ(Lmtp.LmtpPort, 2424);
  EXPECT_EQ(Lmtp.LmtpBind, "0.0.0.0");
  EXPECT_EQ(ParseDaemonOptions({"--lmtp-socket", "/run/lmtp"}).LmtpSocket, "/run/lmtp");
}

TEST(DaemonOptions, WrongValues_AreRefusedNamingTheOption) {
  const struct {
    std::vector<std::string> Args;
    const char* Message;
  } Cases[] = {
      {{"--port", "0"}, "--port: 0 is outside 1..65535"},
      {{"--port", "65536"}, "--port: 65536 is outside 1..65535"},
      {{"--port"}, "--port needs a value"},
      {{"--ipv6=yes"}, "--ipv6 takes no value"},
      {{"--max-data-size", "12Q"}, "--max-data-size: '12Q' is not a size in bytes"},
      {{"--max-data-size", "-5"}, "--max-data-size: '-5' is not a size in bytes"},
      {{"--session-timeout", "3"}, "below the minimum of 5 seconds"},
      {{"--threads", "4"}, "--threads: '4' is not MIN:MAX"},
      {{"--threads", "9:3"}, "--threads: MIN 9 is above MAX 3"},
      {{"--threads", "0:3"}, "--threads MIN: 0 is outside 1..64"},
      {{"--threads", "1:65"}, "--threads MAX: 65 is outside 2..64"},
      {{"--password", "a", "--password-file", "f"}, "exclude each other"},
      {{"--ntlm-from-accounts=yes"}, "--ntlm-from-accounts takes no value"},
      {{"--ntlm-users"}, "--ntlm-users needs a value"},
      {{"--tls", "always", "--tls-cert", "c"}, "--tls: 'always' is neither starttls nor require"},
      {{"--tls", "starttls"}, "--tls and --tls-port need --tls-cert"},
      {{"--tls-port", "993"}, "--tls and --tls-port need --tls-cert"},
      {{"--tls-cert", "c.pem"}, "need --tls or --tls-port"},
      {{"--tls-port", "143", "--tls-cert", "c"}, "--tls-port must differ from --port"},
      {{"--tls-versions", "1.2,3", "--tls-port", "993", "--tls-cert", "c"}, "unknown TLS version \"3\""},
      {{"--tls-versions", "", "--tls-port", "993", "--tls-cert", "c"}, "unknown TLS version \"\""},
      {{"--lmtp-port", "143"}, "--lmtp-port must differ"},
      {{"--lmtp-socket="}, "--lmtp-socket needs a path"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Args[0] + (Case.Args.size() > 1 ? " " + Case.Args[1] : ""));
    try {
      ParseDaemonOptions(Case.Args);
      ADD_FAILURE() << "accepted";
    } catch (const EqxDaemonOptionError& E) {
      EXPECT_NE(std::string(E.what()).find(Case.Message), std::string::npos) << E.what();
    }
  }
}

TEST_F(ImapDaemonTest, AccountsFile_GivesEveryAccountAndKeepsTheDemoOnlyWhenNamed) {
  const std::string File = WriteFile("accounts",
                                     "# comment\n"
                                     "bob:pw1\r\n"
                                     "\n"
                                     "carol:pw2:Carol C:carol@example.org\n",
                                     0600);
  std::vector<TqxHostAccount> Accounts = DaemonAccounts(ParseDaemonOptions({"--accounts", File}));
  ASSERT_EQ(Accounts.size(), 2u);
  EXPECT_EQ(Accounts[0].UserName, "bob");
  EXPECT_EQ(Accounts[0].Password, "pw1");
  EXPECT_EQ(Accounts[0].DisplayName, "bob");
  EXPECT_EQ(Accounts[1].DisplayName, "Carol C");
  EXPECT_EQ(Accounts[1].Email, "carol@example.org");

  Accounts = DaemonAccounts(ParseDaemonOptions({"--accounts", File, "--user", "dave", "--password", "pw3"}));
  ASSERT_EQ(Accounts.size(), 3u);
  EXPECT_EQ(Accounts[0].UserName, "dave");
  EXPECT_EQ(Accounts[0].Password, "pw3");

  const std::string Broken = WriteFile("broken", "bob:pw1\nerin-with-no-password\n", 0600);
  try {
    LoadAccountsFile(Broken);
    ADD_FAILURE() << "accepted";
  } catch (const EqxDaemonOptionError& E) {
    EXPECT_NE(std::string(E.what()).find("line 2,"), std::string::npos) << E.what();
    EXPECT_EQ(std::string(E.what()).find("erin"), std::string::npos) << E.what();
  }
}

TEST_F(ImapDaemonTest, NtlmUsersFile_OwnerOnlyAndEveryLineUnderstood) {
  const std::string Hash = "a4f49c406510bdcab6824ee7c30fd852";
  const std::string Good = WriteFile("smbpasswd",
                                     "alice:1000:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + Hash + ":[U          ]:LCT-0:\n"
                                     "bob:1001:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + Hash + ":[DU         ]:LCT-0:\n",
                                     0600);
  const auto Accounts = LoadNtlmUsersFile(Good);
  ASSERT_TRUE(Accounts);
  EXPECT_EQ(Accounts->Count(), 1u);
  EXPECT_TRUE(Accounts->Find("ALICE"));

  const struct {
    const char* Name;
    std::string File;
    const char* Message;
  } Cases[] = {
      {"group-readable", WriteFile("open", "alice:1000:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + Hash + ":[U]:\n", 0640),
       "chmod 600"},
      {"missing", TempDir + "/none", "cannot read the NTLM password file"},
      {"malformed line", WriteFile("bad", "# ok\nalice:1000:" + Hash + "\n", 0600), ", line 2: "},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    try {
      LoadNtlmUsersFile(Case.File);
      ADD_FAILURE() << "accepted";
    } catch (const EqxDaemonOptionError& E) {
      EXPECT_NE(std::string(E.what()).find(Case.Message), std::string::npos) << E.what();
      EXPECT_NE(std::string(E.what()).find(Case.File), std::string::npos) << E.what();
      EXPECT_EQ(std::string(E.what()).find(Hash.substr(0, 12)), std::string::npos) << E.what();
    }
  }
}

}  // namespace
}  // namespace qx::test
