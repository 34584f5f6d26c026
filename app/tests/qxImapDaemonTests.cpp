#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/qxImapDaemon.h"
#include "security/qxPasswordHash.h"
#include "testing/qxImapClient.h"
#include "testing/qxPatience.h"

extern char** environ;

namespace qx::test {
namespace {

// The built daemon, run with its standard error on a pipe. The destructor
// kills one the test left running.
class TDaemon {
public:
  // AInput, when given, is the daemon's standard input (then closed).
  explicit TDaemon(const std::vector<std::string>& AArgs, const std::string* AInput = nullptr) {
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0) return;
    int Input[2] = {-1, -1};
    if (AInput && ::pipe2(Input, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
    if (AInput) posix_spawn_file_actions_adddup2(&Actions, Input[0], STDIN_FILENO);
    std::vector<std::string> Args{TRELVAN_IMAPD_PATH};
    Args.insert(Args.end(), AArgs.begin(), AArgs.end());
    std::vector<char*> Argv;
    for (std::string& Arg : Args) Argv.push_back(Arg.data());
    Argv.push_back(nullptr);
    if (::posix_spawn(&FPid, TRELVAN_IMAPD_PATH, &Actions, nullptr, Argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&Actions);
    ::close(Pipe[1]);
    FOutput = Pipe[0];
    if (AInput) {
      ::close(Input[0]);
      // A few bytes: they fit the pipe, so this never waits for the child.
      (void)::write(Input[1], AInput->data(), AInput->size());
      ::close(Input[1]);
    }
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
  // cPatience.
  bool WaitForOutput(const std::string& AText) {
    while (FText.find(AText) == std::string::npos)
      if (!ReadMore()) return false;
    return true;
  }
  // The ports the first log line names once the servers listen (what the
  // system chose for port 0); all 0 when the daemon ended without it or
  // after cPatience. Tls and Lmtp stay 0 when not served.
  struct TPorts {
    int Imap = 0;
    int Tls = 0;
    int Lmtp = 0;
  };
  TPorts WaitForPorts() {
    TPorts Ports;
    if (!WaitForOutput(" serving IMAP on ")) return Ports;
    const size_t Start = FText.find(" serving IMAP on ");
    while (FText.find('\n', Start) == std::string::npos)
      if (!ReadMore()) return Ports;
    const std::string Line = FText.substr(Start, FText.find('\n', Start) - Start);
    const auto Number = [&](const std::regex& APattern) {
      std::smatch Match;
      return std::regex_search(Line, Match, APattern) ? std::stoi(Match[1]) : 0;
    };
    Ports.Imap = Number(std::regex(R"(^ serving IMAP on \S+:(\d+),)"));
    Ports.Tls = Number(std::regex(R"(, TLS port (\d+),)"));
    Ports.Lmtp = Number(std::regex(R"(, LMTP on [^,/]*:(\d+),)"));
    return Ports;
  }
  // WaitForPorts().Imap.
  int WaitForPort() { return WaitForPorts().Imap; }
  void Signal(int ASignal) { ::kill(FPid, ASignal); }
  // Reads the output to its end, which comes when the process exits, then
  // its exit code; -1 when it did not exit within cPatience or died of a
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
    if (::poll(&Poll, 1, int(std::chrono::milliseconds(cPatience).count())) != 1) return false;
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
  TDaemon Daemon({"--port", "0", "--bind", "127.0.0.1", "--root", TempDir + "/mail", "--user", "alice",
                  "--password-file", PasswordFile});
  const int Port = Daemon.WaitForPort();
  ASSERT_GT(Port, 0) << Daemon.Output();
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
  ASSERT_GE(Lines.size(), 4u);
  for (const std::string& Line : Lines) EXPECT_TRUE(std::regex_match(Line, Stamped)) << Line;
  // The first line says what is served, before the server's own banner.
  for (const std::string& Part :
       {" trelvan-imapd serving IMAP on 127.0.0.1:" + std::to_string(Port) + ", no TLS, root " + TempDir + "/mail, 1 account(s), guard on, extensions "})
    EXPECT_NE(Lines[0].find(Part), std::string::npos) << Lines[0];
  EXPECT_NE(Lines[0].find(" IDLE"), std::string::npos) << Lines[0];
  EXPECT_TRUE(Lines[1].ends_with(" =================="));
  EXPECT_TRUE(Lines[2].ends_with(" Start Server"));
  EXPECT_TRUE(Lines.back().ends_with(" Stop Server"));
}

TEST_F(ImapDaemonTest, ServingLine_NamesTlsModesLmtpAndTheGuardAsConfigured) {
  const TqxDaemonOptions Options = ParseDaemonOptions({"--port", "1143", "--bind", "::1", "--root", "/srv/mail",
                                                       "--tls", "require", "--tls-port", "1993", "--tls-cert", "c.pem",
                                                       "--no-guard", "--lmtp-port", "2424"});
  TqxHostCore Core;
  Core.SetAccounts({{"a", "pw", "", {}, {}}, {"b", "pw", "", {}, {}}});
  const std::string Line = DaemonServingLine(Options, Core);
  EXPECT_TRUE(Line.starts_with("trelvan-imapd serving IMAP on ::1:1143, STARTTLS required, TLS port 1993, LMTP on "
                               "127.0.0.1:2424, root /srv/mail, 2 account(s), guard off, extensions "))
      << Line;
}

// Each level shows its own lines and those of the levels before it; none
// shows a password, given plainly or as a literal, or an APPENDed body.
TEST_F(ImapDaemonTest, LogLevels_ShowTheirLines_NeverAPasswordOrAMessageBody) {
  const std::string Body = "Subject: hush\r\n\r\nthe-body-words-stay-out\r\n";
  const struct {
    const char* Level;
    std::vector<std::string> Shown;
    std::vector<std::string> Hidden;
  } Cases[] = {
      {"errors", {"Start Server", "Stop Server"}, {"Accept Connection", "Authenticate user", "Command:", "Reply:"}},
      {"connections", {"Accept Connection. Host: 127.0.0.1", "Authenticate user: alice"}, {"Command:", "Reply:"}},
      {"commands",
       {"Accept Connection", "Command: LOGIN alice ********", "Reply: a1 OK LOGIN completed", "Command: APPEND INBOX {"},
       {"Literal:"}},
      {"full", {"Command: LOGIN alice ********", "Literal: 12 bytes", "Literal: " + std::to_string(Body.size()) + " bytes"},
       {}},
  };
  const std::string PasswordFile = WriteFile("pw", "rainy-meadow\n", 0600);
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Level);
    TDaemon Daemon({"--port", "0", "--bind", "127.0.0.1", "--root", TempDir + "/mail", "--user", "alice",
                    "--password-file", PasswordFile, "--log-level", Case.Level, "--lmtp-port", "0"});
    const TDaemon::TPorts Ports = Daemon.WaitForPorts();
    ASSERT_GT(Ports.Imap, 0) << Daemon.Output();
    ASSERT_GT(Ports.Lmtp, 0) << Daemon.Output();
    EXPECT_NE(Ports.Lmtp, Ports.Imap);
    const int Port = Ports.Imap;
    {
      TImapClient Plain(Port);
      ASSERT_TRUE(Plain.Connected());
      Plain.ReadLine();
      Plain.Send("a1 LOGIN alice rainy-meadow\r\n");
      EXPECT_EQ(Plain.ReadLine(), "a1 OK LOGIN completed");
      Plain.Send("a2 LOGOUT\r\n");
      Plain.ReadLines(2);
    }
    {
      // The password again, as a literal.
      TImapClient Client(Port);
      ASSERT_TRUE(Client.Connected());
      Client.ReadLine();
      Client.Send("a1 LOGIN alice {12}\r\n");
      EXPECT_TRUE(Client.ReadLine().starts_with("+"));
      Client.Send("rainy-meadow\r\n");
      EXPECT_EQ(Client.ReadLine(), "a1 OK LOGIN completed");
      Client.Send("a3 APPEND INBOX {" + std::to_string(Body.size()) + "}\r\n");
      EXPECT_TRUE(Client.ReadLine().starts_with("+"));
      Client.Send(Body + "\r\n");
      EXPECT_TRUE(Client.ReadLine().starts_with("a3 OK")) << Daemon.Output();
      Client.Send("a4 LOGOUT\r\n");
      Client.ReadLines(2);
    }
    Daemon.Signal(SIGUSR1);
    ASSERT_TRUE(Daemon.WaitForOutput("Counters LMTP: ")) << Daemon.Output();
    Daemon.Signal(SIGTERM);
    EXPECT_EQ(Daemon.Wait(), 0);

    const std::string& Output = Daemon.Output();
    EXPECT_NE(Output.find("Counters IMAP: connections "), std::string::npos) << Output;
    EXPECT_NE(Output.find(" 2 total, 0 refused"), std::string::npos) << Output;
    for (const std::string& Text : Case.Shown) EXPECT_NE(Output.find(Text), std::string::npos) << Text << "\n" << Output;
    for (const std::string& Text : Case.Hidden) EXPECT_EQ(Output.find(Text), std::string::npos) << Text << "\n" << Output;
    EXPECT_EQ(Output.find("rainy-meadow"), std::string::npos) << Output;
    EXPECT_EQ(Output.find("the-body-words"), std::string::npos) << Output;
    EXPECT_EQ(Output.find("hush"), std::string::npos) << Output;
  }
}

// The full level shows what the server sends too, FETCH's answers
// included, and treats a literal the same both ways: its size, never its
// bytes.
TEST_F(ImapDaemonTest, FullLogLevel_ShowsLiteralsBothWaysBySizeOnly) {
  const std::string Body = "Subject: hush\r\n\r\nthe-body-words-stay-out\r\n";
  const std::string Size = std::to_string(Body.size());
  const struct {
    const char* Name;
    std::string Line;
    std::string Literal;
    std::vector<std::string> Shown;  // log lines, in this order
  } Cases[] = {
      {"a LOGIN password as a literal", "a1 LOGIN alice {12}", "rainy-meadow",
       {"Command: LOGIN alice ********", "Literal: 12 bytes", "Reply: a1 OK LOGIN completed"}},
      {"an APPEND literal", "a2 APPEND INBOX {" + Size + "}", Body,
       {"Command: APPEND INBOX {" + Size + "}", "Literal: " + Size + " bytes"}},
      {"SELECT", "s1 SELECT INBOX", "", {"Reply: * 1 EXISTS"}},
      {"FETCH BODY[]", "a3 FETCH 1 (BODY.PEEK[])", "",
       {"Command: FETCH 1 (BODY.PEEK[])", "Reply: * 1 FETCH (BODY[] {" + Size + "})", "Literal: " + Size + " bytes",
        "Reply: a3 OK FETCH completed"}},
      {"FETCH of a header field", "a4 FETCH 1 (BODY.PEEK[HEADER.FIELDS (SUBJECT)])", "",
       {"Reply: * 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {17})", "Literal: 17 bytes"}},
  };
  const std::string PasswordFile = WriteFile("pw", "rainy-meadow\n", 0600);
  TDaemon Daemon({"--port", "0", "--bind", "127.0.0.1", "--root", TempDir + "/mail", "--user", "alice",
                  "--password-file", PasswordFile, "--log-level", "full"});
  const int Port = Daemon.WaitForPort();
  ASSERT_GT(Port, 0) << Daemon.Output();
  {
    TImapClient Client(Port);
    ASSERT_TRUE(Client.Connected());
    Client.ReadLine();
    for (const auto& Case : Cases) {
      SCOPED_TRACE(Case.Name);
      const std::string Tag = Case.Line.substr(0, Case.Line.find(' '));
      if (Case.Literal.empty()) {
        EXPECT_TRUE(Exchange(Client, Case.Line + "\r\n").back().starts_with(Tag + " OK"));
        continue;
      }
      Client.Send(Case.Line + "\r\n");
      EXPECT_TRUE(Client.ReadLine().starts_with("+"));
      Client.Send(Case.Literal + "\r\n");
      const std::vector<std::string> Answer = ReadAnswer(Client, Tag);
      EXPECT_TRUE(Answer.back().starts_with(Tag + " OK")) << Answer.back();
    }
    Exchange(Client, "a9 LOGOUT\r\n");
  }
  ASSERT_TRUE(Daemon.WaitForOutput("Close Connection")) << Daemon.Output();
  Daemon.Signal(SIGTERM);
  EXPECT_EQ(Daemon.Wait(), 0);

  const std::string& Output = Daemon.Output();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    size_t From = 0;
    for (const std::string& Line : Case.Shown) {
      From = Output.find(" " + Line + "\n", From);
      ASSERT_NE(From, std::string::npos) << Line << "\n" << Output;
    }
  }
  // Each reply once: SendResponse's no longer beside the output's.
  EXPECT_EQ(Output.find("Reply: a1 OK"), Output.rfind("Reply: a1 OK")) << Output;
  for (const char* Secret : {"rainy-meadow", "the-body-words", "hush"})
    EXPECT_EQ(Output.find(Secret), std::string::npos) << Secret << "\n" << Output;
}

TEST_F(ImapDaemonTest, StopsOnSigintWithAClientConnectedAndExitsZero) {
  TDaemon Daemon({"--port", "0", "--bind", "127.0.0.1", "--root", TempDir});
  const int Port = Daemon.WaitForPort();
  ASSERT_GT(Port, 0) << Daemon.Output();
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
  Blocker.Server().SetPort(0);
  Blocker.Start();
  const std::string Port = std::to_string(Blocker.Server().BoundPort());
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
       {"--tls-port", "0", "--tls-cert", WriteFile("nocert", "bob:hunter22\n", 0600)},
       "nocert"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<std::string> Args{"--bind", "127.0.0.1", "--port", "0", "--root", TempDir};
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
                             "--output-ceiling", "--stalled-output",
                             "--max-line", "--max-line-before-login", "--line-timeout", "--login-timeout",
                             "--max-connections",
                             "--tls-cert", "--tls-key", "--tls-chain", "--tls", "--tls-port", "--tls-versions",
                             "--guard-failures", "--guard-max-delay", "--guard-connections", "--guard-rate",
                             "--no-guard", "--hash-password", "--hash-method", "--lmtp-port", "--lmtp-bind",
                             "--lmtp-socket", "--help"})
    EXPECT_NE(Daemon.Output().find(std::string("  ") + Option + " "), std::string::npos) << Option;
}

TEST(DaemonOptions, Defaults) {
  const TqxDaemonOptions Options = ParseDaemonOptions({});
  EXPECT_EQ(Options.Port, 143);
  EXPECT_EQ(Options.MaxDataSize, 64 * 1024 * 1024);
  EXPECT_EQ(Options.OutputCeiling, 4 * 1024 * 1024);
  EXPECT_EQ(Options.StalledOutputTimeOut, 60);
  EXPECT_TRUE(Options.Root.ends_with("/TrelvanMailBox/"));
  const std::vector<TqxHostAccount> Accounts = DaemonAccounts(Options);
  ASSERT_EQ(Accounts.size(), 1u);
  EXPECT_EQ(Accounts[0].UserName, "TrelvanTester");
  EXPECT_EQ(Accounts[0].Password, "mossgardener");
  EXPECT_TRUE(Options.Guard);
  EXPECT_EQ(Options.GuardLimits.FreeFailures, 3);
  EXPECT_EQ(Options.GuardLimits.MaxDelay, 15000);
  EXPECT_EQ(Options.GuardLimits.MaxOpenConnections, 20);
  EXPECT_EQ(Options.GuardLimits.RateCount, 60);
  EXPECT_EQ(Options.GuardLimits.RatePeriod, 60000);
  EXPECT_FALSE(Options.HashPassword);
  // What one peer may make the server hold or wait for.
  EXPECT_EQ(Options.Limits.MaxLineLength, 64 * 1024);
  EXPECT_EQ(Options.Limits.MaxLineLengthBeforeLogin, 4096);
  EXPECT_EQ(Options.Limits.LineTimeOut, 60000);
  EXPECT_EQ(Options.Limits.LoginTimeOut, 60000);
  EXPECT_EQ(Options.Limits.MaxConnections, 1000);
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
  EXPECT_EQ(Options.LogLevel, TqxHostLogLevel::llCommands);
  EXPECT_EQ(ParseDaemonOptions({"--log-level=full"}).LogLevel, TqxHostLogLevel::llFull);
  EXPECT_EQ(ParseDaemonOptions({"--log-level", "errors"}).LogLevel, TqxHostLogLevel::llErrors);
  const TqxDaemonOptions Output = ParseDaemonOptions({"--output-ceiling", "512K", "--stalled-output=15"});
  EXPECT_EQ(Output.OutputCeiling, 512 * 1024);
  EXPECT_EQ(Output.StalledOutputTimeOut, 15);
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
  const TqxDaemonOptions Guard = ParseDaemonOptions(
      {"--guard-failures=5", "--guard-max-delay", "30", "--guard-connections", "0", "--guard-rate", "10/30"});
  EXPECT_TRUE(Guard.Guard);
  EXPECT_EQ(Guard.GuardLimits.FreeFailures, 5);
  EXPECT_EQ(Guard.GuardLimits.MaxDelay, 30000);
  EXPECT_EQ(Guard.GuardLimits.MaxOpenConnections, 0);
  EXPECT_EQ(Guard.GuardLimits.RateCount, 10);
  EXPECT_EQ(Guard.GuardLimits.RatePeriod, 30000);
  EXPECT_FALSE(ParseDaemonOptions({"--no-guard"}).Guard);
  const TqxDaemonOptions Hash = ParseDaemonOptions({"--hash-password", "--hash-method", "bcrypt"});
  EXPECT_TRUE(Hash.HashPassword);
  EXPECT_EQ(Hash.HashPrefix, "$2b$");
  EXPECT_FALSE(Options.LmtpPort);
  EXPECT_EQ(Options.LmtpBind, "127.0.0.1");
  const TqxDaemonOptions Lmtp = ParseDaemonOptions({"--lmtp-port=2424", "--lmtp-bind", "0.0.0.0"});
  EXPECT_EQ(Lmtp.LmtpPort, 2424);
  EXPECT_EQ(Lmtp.LmtpBind, "0.0.0.0");
  EXPECT_EQ(ParseDaemonOptions({"--lmtp-socket", "/run/lmtp"}).LmtpSocket, "/run/lmtp");
  // Port 0 asks for a free port: given for all three, they are three ports.
  const TqxDaemonOptions Free =
      ParseDaemonOptions({"--port", "0", "--tls-port", "0", "--tls-cert", "c.pem", "--lmtp-port", "0"});
  EXPECT_EQ(Free.Port, 0);
  EXPECT_EQ(Free.TlsPort, 0);
  EXPECT_EQ(Free.LmtpPort, 0);
  const TqxDaemonOptions Limits =
      ParseDaemonOptions({"--max-line=8K", "--max-line-before-login", "2K", "--line-timeout", "0",
                          "--login-timeout=90", "--max-connections", "0"});
  EXPECT_EQ(Limits.Limits.MaxLineLength, 8192);
  EXPECT_EQ(Limits.Limits.MaxLineLengthBeforeLogin, 2048);
  EXPECT_EQ(Limits.Limits.LineTimeOut, 0);
  EXPECT_EQ(Limits.Limits.LoginTimeOut, 90000);
  EXPECT_EQ(Limits.Limits.MaxConnections, 0);
}

TEST(DaemonOptions, WrongValues_AreRefusedNamingTheOption) {
  const struct {
    std::vector<std::string> Args;
    const char* Message;
  } Cases[] = {
      {{"--port", "-1"}, "--port: -1 is outside 0..65535"},
      {{"--port", "65536"}, "--port: 65536 is outside 0..65535"},
      {{"--tls-port", "65536", "--tls-cert", "c"}, "--tls-port: 65536 is outside 0..65535"},
      {{"--lmtp-port", "-1"}, "--lmtp-port: -1 is outside 0..65535"},
      {{"--port"}, "--port needs a value"},
      {{"--log-level", "loud"}, "--log-level: 'loud' is not errors, connections, commands or full"},
      {{"--ipv6=yes"}, "--ipv6 takes no value"},
      {{"--max-data-size", "12Q"}, "--max-data-size: '12Q' is not a size in bytes"},
      {{"--max-data-size", "-5"}, "--max-data-size: '-5' is not a size in bytes"},
      {{"--session-timeout", "3"}, "below the minimum of 5 seconds"},
      {{"--output-ceiling", "0"}, "--output-ceiling must be at least 1 byte"},
      {{"--stalled-output", "0"}, "--stalled-output: 0 is outside"},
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
      {{"--user", "../escape"}, "--user: '../escape' is not a safe directory name"},
      {{"--guard-rate", "10"}, "--guard-rate: '10' is not N/SECONDS"},
      {{"--guard-rate", "0/5"}, "--guard-rate N: 0 is outside 1..1000000"},
      {{"--guard-max-delay", "soon"}, "--guard-max-delay: 'soon' is not a number"},
      {{"--guard-failures", "-1"}, "--guard-failures: -1 is outside 0..1000"},
      {{"--no-guard=1"}, "--no-guard takes no value"},
      {{"--hash-method", "md5", "--hash-password"}, "--hash-method: 'md5' is none of yescrypt, sha512, bcrypt"},
      {{"--hash-method", "sha512"}, "--hash-method needs --hash-password"},
      {{"--lmtp-port", "143"}, "--lmtp-port must differ"},
      {{"--lmtp-socket="}, "--lmtp-socket needs a path"},
      {{"--max-line", "8191"}, "--max-line: below the minimum of 8K"},
      {{"--max-line-before-login", "1000"}, "--max-line-before-login: below the minimum of 1K"},
      {{"--line-timeout", "-1"}, "--line-timeout: -1 is outside"},
      {{"--login-timeout", "soon"}, "--login-timeout: 'soon' is not a number"},
      {{"--max-connections", "-3"}, "--max-connections: -3 is outside"},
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

  const struct {
    const char* Name;
    std::string Text;
    const char* Message;
  } Broken[] = {
      {"no password", "bob:pw1\nerin-with-no-password\n", "line 2, is not user:password"},
      {"a name that climbs out of the root", "bob:pw1\n../escape:pw2\n",
       "line 2: the user name '../escape' is not a safe directory name"},
      {"a name with a slash", "a/b:pw2\n", "line 1: the user name 'a/b' is not a safe directory name"},
      {"a name that is the root", "..:pw2\n", "line 1: the user name '..' is not"},
      {"a hash libcrypt cannot check", "bob:pw1\n# x\ncarol:$6$salt$short\n",
       "line 3, holds a password hash that libcrypt cannot check"},
  };
  for (const auto& Case : Broken) {
    SCOPED_TRACE(Case.Name);
    try {
      LoadAccountsFile(WriteFile("broken", Case.Text, 0600));
      ADD_FAILURE() << "accepted";
    } catch (const EqxDaemonOptionError& E) {
      EXPECT_NE(std::string(E.what()).find(Case.Message), std::string::npos) << E.what();
      EXPECT_EQ(std::string(E.what()).find("pw"), std::string::npos) << E.what();
    }
  }
}

TEST_F(ImapDaemonTest, AccountsFile_WithAnUnsafeName_StartsNothingAndCreatesNothing) {
  const std::string File = WriteFile("accounts", "../escape:pw\n", 0600);
  TDaemon Daemon({"--bind", "127.0.0.1", "--port", "0", "--root", TempDir + "/mail/", "--accounts", File});
  EXPECT_EQ(Daemon.Wait(), 1);
  EXPECT_NE(Daemon.Output().find("line 1: the user name '../escape'"), std::string::npos) << Daemon.Output();
  EXPECT_FALSE(std::filesystem::exists(TempDir + "/mail"));
  EXPECT_FALSE(std::filesystem::exists(TempDir + "/escape"));
}

TEST_F(ImapDaemonTest, HashPassword_PrintsAHashTheAccountsFileTakes_LoginAndPlainThenWork) {
  const std::string Password = "a long: pass phrase";
  const std::string Input = Password + "\n";
  std::string Yescrypt;
  for (const auto& [Method, Prefix] : {std::pair{"yescrypt", "$y$"}, std::pair{"sha512", "$6$"},
                                       std::pair{"bcrypt", "$2b$"}}) {
    SCOPED_TRACE(Method);
    TDaemon Hasher({"--hash-password", "--hash-method", Method}, &Input);
    EXPECT_EQ(Hasher.Wait(), 0);
    const std::string Hash = Hasher.Output().substr(0, Hasher.Output().find('\n'));
    EXPECT_TRUE(Hash.starts_with(Prefix)) << Hasher.Output();
    EXPECT_TRUE(VerifyPasswordHash(Password, Hash)) << Hash;
    EXPECT_EQ(Hasher.Output().find(Password), std::string::npos);
    if (Hash.starts_with("$y$")) Yescrypt = Hash;
  }
  const std::string Empty = "\n";
  TDaemon NoPassword({"--hash-password"}, &Empty);
  EXPECT_EQ(NoPassword.Wait(), 1);
  EXPECT_NE(NoPassword.Output().find("no password given"), std::string::npos) << NoPassword.Output();

  const std::string File = WriteFile("accounts", "erin:" + Yescrypt + ":Erin\n", 0600);
  TDaemon Daemon({"--bind", "127.0.0.1", "--port", "0", "--root", TempDir + "/mail", "--accounts", File});
  const int Port = Daemon.WaitForPort();
  ASSERT_GT(Port, 0) << Daemon.Output();
  TImapClient Client(Port);
  Client.ReadLine();
  // Only PLAIN can serve a hashed account, and no account is kept in clear.
  Client.Send("c1 CAPABILITY\r\n");
  EXPECT_TRUE(Client.ReadLine().starts_with("* CAPABILITY IMAP4REV1 AUTH=PLAIN SASL-IR "));
  EXPECT_EQ(Client.ReadLine(), "c1 OK CAPABILITY completed");
  Client.Send("a1 LOGIN erin \"" + Password + "\"\r\n");
  EXPECT_EQ(Client.ReadLine(), "a1 OK LOGIN completed");
  TImapClient Plain(Port);
  Plain.ReadLine();
  // "\0erin\0a long: pass phrase"
  Plain.Send("p1 AUTHENTICATE PLAIN AGVyaW4AYSBsb25nOiBwYXNzIHBocmFzZQ==\r\n");
  EXPECT_EQ(Plain.ReadLine(), "p1 OK AUTHENTICATE completed");
  Daemon.Signal(SIGTERM);
  EXPECT_EQ(Daemon.Wait(), 0);
}

TEST_F(ImapDaemonTest, Guard_OnByDefaultWithItsOptions_OffWithNoGuard) {
  for (const bool Guarded : {true, false}) {
    SCOPED_TRACE(Guarded ? "guarded" : "--no-guard");
    std::vector<std::string> Args{"--bind", "127.0.0.1", "--port", "0", "--root", TempDir + "/mail",
                                  "--guard-connections", "1"};
    if (!Guarded) Args.push_back("--no-guard");
    TDaemon Daemon(Args);
    const int Port = Daemon.WaitForPort();
    ASSERT_GT(Port, 0) << Daemon.Output();
    TImapClient First(Port);
    EXPECT_EQ(First.ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
    TImapClient Second(Port);
    if (Guarded) {
      EXPECT_TRUE(Second.WaitForEnd());
      EXPECT_TRUE(Daemon.WaitForOutput("Error: Connection is blocked")) << Daemon.Output();
    } else {
      EXPECT_EQ(Second.ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
    }
    Daemon.Signal(SIGTERM);
    EXPECT_EQ(Daemon.Wait(), 0);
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
      {"unsafe user name",
       WriteFile("unsafe", "alice:1000:XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX:" + Hash + ":[U]:\n../x:1:X:" + Hash + ":[U]:\n",
                 0600),
       ", line 2: the user name '../x' is not a safe directory name"},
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
