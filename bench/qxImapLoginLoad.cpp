// LOGIN under load, against an in-process host core (the daemon's own
// wiring: file store, guard with the daemon's default limits, default
// workers). In one run:
//   1. LOGIN/s with a clear-text and with a yescrypt account over 1, 10 and
//      100 connections (--clients). Each round connects, reads the
//      greeting, logs in and logs out; the same round without the LOGIN is
//      the baseline the ratios are taken against. The guard's connection
//      check is off here (its rate limit would refuse the rounds); its
//      login check runs.
//   2. An honest user's LOGIN latency (median, 99th percentile) to the
//      yescrypt account, one round after another from 127.0.0.2: alone,
//      then while 50 connections (one each from 127.0.1.1 to 127.0.1.50)
//      guess that account's password as fast as the server answers them,
//      with the guard on and, for comparison, off. The honest address is on
//      the guard's white list, which spares its many new connections the
//      rate limit (and changes nothing about its logins); everything else
//      keeps the daemon's defaults.
// With --dovecot-port (scripts/bench-dovecot.sh) the run is instead
// LOGIN+LOGOUT rounds/s over each --clients count against ours (the clear
// account, as in 1.) and then Dovecot (its account bench, a plain password
// too: like with like), and the ratio; the yescrypt and guard figures are
// ours alone and are left out.
//
//   qx_imap_loginload [--seconds S] [--clients 1,10,100] [--attack-seconds S] [--attackers N]
//                     [--dovecot-port P [--dovecot-maildir DIR] [--dovecot-owner USER]]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/qxHostCore.h"
#include "bench/qxLoadSupport.h"
#include "security/qxPasswordHash.h"

namespace {

using qx::bench::FreeLoopbackPort;
using qx::bench::Percentile;
using TClock = std::chrono::steady_clock;

constexpr char kClearUser[] = "clear";
constexpr char kClearPassword[] = "clear-pass-1";
constexpr char kHashedUser[] = "hashed";
constexpr char kHashedPassword[] = "hashed-pass-1";

struct TOptions {
  double Seconds = 3.0;
  double AttackSeconds = 10.0;
  int Attackers = 50;
  std::vector<int> Clients{1, 10, 100};
  int DovecotPort = 0;
};

// Dovecot's account, as scripts/bench-dovecot.sh writes it.
constexpr char kDovecotUser[] = "bench";
constexpr char kDovecotPassword[] = "bench-pass";

[[noreturn]] void Fail(const std::string& AWhat) {
  std::fprintf(stderr, "qx_imap_loginload: %s\n", AWhat.c_str());
  std::exit(1);
}

double SecondsSince(TClock::time_point AStart) { return std::chrono::duration<double>(TClock::now() - AStart).count(); }

// A blocking IMAP client from a loopback address of its own. Unlike the
// shared line client it reports a closed or silent connection instead of
// ending the program: a guarded server closes attackers at its stop.
class TLoginClient {
public:
  TLoginClient(int APort, const char* ASource) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int One = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    ::inet_pton(AF_INET, ASource, &Local.sin_addr);
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&Local), sizeof(Local)) != 0) Fail("bind to " + std::string(ASource));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(uint16_t(APort));
    FOpen = ::connect(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 && ReadLine().rfind("* OK", 0) == 0;
  }
  // With a reset instead of an orderly close: thousands of rounds a second
  // would otherwise fill the loopback port space with TIME_WAIT entries, and
  // connect would slow down looking for a free one.
  ~TLoginClient() {
    const linger Reset{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &Reset, sizeof(Reset));
    ::close(FFd);
  }
  TLoginClient(const TLoginClient&) = delete;
  TLoginClient& operator=(const TLoginClient&) = delete;

  bool Open() const noexcept { return FOpen; }
  void Send(const std::string& AText) {
    if (FOpen && ::send(FFd, AText.data(), AText.size(), MSG_NOSIGNAL) != ssize_t(AText.size())) FOpen = false;
  }
  // The next line; empty when the connection closed or stayed silent for
  // 30 s (longer than any wait the guard sets).
  std::string ReadLine() {
    for (;;) {
      if (const size_t End = FInput.find("\r\n"); End != std::string::npos) {
        std::string Line = FInput.substr(0, End);
        FInput.erase(0, End + 2);
        return Line;
      }
      pollfd Poll{FFd, POLLIN, 0};
      char Buffer[4096];
      if (::poll(&Poll, 1, 30000) != 1) return Closed();
      const ssize_t Got = ::recv(FFd, Buffer, sizeof(Buffer), 0);
      if (Got <= 0) return Closed();
      FInput.append(Buffer, size_t(Got));
    }
  }
  // The tagged answer of a command.
  std::string Command(const std::string& ATag, const std::string& AText) {
    Send(ATag + " " + AText + "\r\n");
    for (std::string Line = ReadLine();; Line = ReadLine())
      if (Line.empty() || Line.rfind(ATag + " ", 0) == 0) return Line;
  }

private:
  std::string Closed() {
    FOpen = false;
    return {};
  }

  int FFd = -1;
  bool FOpen = false;
  std::string FInput;
};

// A core on a fresh root with both accounts, the guard with the daemon's
// defaults, on loopback. Stopped and removed with the object.
class TBenchServer {
public:
  TBenchServer(const std::string& AHash, bool AGuard) {
    char Template[] = "/tmp/qx_loginload_XXXXXX";
    if (::mkdtemp(Template) == nullptr) Fail("mkdtemp");
    FRoot = Template;
    FCore.SetRootDir(FRoot + "/mail");
    FCore.SetAccounts({{kClearUser, kClearPassword, kClearUser, "", {}}, {kHashedUser, "", kHashedUser, "", AHash}});
    FCore.SetGuardEnabled(AGuard);
    FCore.Server().SetLocalBinding("127.0.0.1");
    FCore.Server().SetPort(FreeLoopbackPort());
    FCore.Server().SetSessionTimeOut(0);
    FCore.Server().SetMaxConnectionQueue(1024);
    FCore.SetOnError([](const std::string& AText) {
      if (AText != "Connection is blocked") std::fprintf(stderr, "server error: %s\n", AText.c_str());
    });
  }
  ~TBenchServer() {
    FCore.Stop();
    std::filesystem::remove_all(FRoot);
  }
  qx::TqxHostCore& Core() noexcept { return FCore; }
  int Port() { return FCore.Server().Port(); }

private:
  std::string FRoot;
  qx::TqxHostCore FCore;
};

// Rounds per second of AClients threads for ASeconds: connect, greeting,
// LOGIN (unless AUser is empty), LOGOUT.
double Rounds(int APort, int AClients, double ASeconds, const char* AUser, const char* APassword) {
  std::atomic<long> Done{0};
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Threads;
  const TClock::time_point Start = TClock::now();
  for (int I = 0; I < AClients; ++I)
    Threads.emplace_back([&, I] {
      // Many source addresses: many more free ports for the new connections.
      for (int Round = 0; !Stop.load(); ++Round) {
        const std::string Source = "127.0.2." + std::to_string(1 + (I * 25 + Round) % 250);
        TLoginClient Client(APort, Source.c_str());
        if (!Client.Open()) Fail("connect");
        // Servers word their OK differently.
        if (*AUser && Client.Command("a", std::string("LOGIN ") + AUser + " " + APassword).rfind("a OK", 0) != 0)
          Fail("LOGIN refused");
        if (Client.Command("b", "LOGOUT").rfind("b OK", 0) != 0) Fail("LOGOUT");
        ++Done;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(ASeconds));
  Stop = true;
  for (auto& Thread : Threads) Thread.join();
  return double(Done.load()) / SecondsSince(Start);
}

void MeasureThroughput(const std::string& AHash, const TOptions& AOptions) {
  TBenchServer Server(AHash, true);
  // The rounds are new connections as fast as they go: the guard's rate
  // limit would refuse them. Its login check still runs.
  Server.Core().Guard().SetEnableConnectCheck(false);
  Server.Core().Start();
  std::printf("LOGIN throughput, %.1f s per run (one round: connect, greeting, [LOGIN,] LOGOUT)\n", AOptions.Seconds);
  for (const int Clients : AOptions.Clients) {
    const double Baseline = Rounds(Server.Port(), Clients, AOptions.Seconds, "", "");
    const double Clear = Rounds(Server.Port(), Clients, AOptions.Seconds, kClearUser, kClearPassword);
    const double Hashed = Rounds(Server.Port(), Clients, AOptions.Seconds, kHashedUser, kHashedPassword);
    std::printf("  C=%-3d no LOGIN (baseline) %8.0f rounds/s\n", Clients, Baseline);
    std::printf("  C=%-3d clear account       %8.0f LOGIN/s   %.2f of the baseline\n", Clients, Clear,
                Clear / Baseline);
    std::printf("  C=%-3d yescrypt account    %8.0f LOGIN/s   %.3f of the baseline, %.2f of clear\n", Clients, Hashed,
                Hashed / Baseline, Hashed / Clear);
    std::fflush(stdout);
  }
}

// LOGIN+LOGOUT rounds/s of ours (the clear account) and then Dovecot over
// the same connection counts.
void CompareWithDovecot(const TOptions& AOptions) {
  TBenchServer Server(qx::HashPassword(kHashedPassword, "$y$"), true);
  Server.Core().Guard().SetEnableConnectCheck(false);
  Server.Core().Start();
  std::printf("LOGIN+LOGOUT against Dovecot on port %d, %.1f s per run (one round: connect, greeting, LOGIN, "
              "LOGOUT; plain passwords on both)\n",
              AOptions.DovecotPort, AOptions.Seconds);
  for (const int Clients : AOptions.Clients) {
    const double Ours = Rounds(Server.Port(), Clients, AOptions.Seconds, kClearUser, kClearPassword);
    std::printf("ours     C=%-4d %8.0f LOGIN/s\n", Clients, Ours);
    std::fflush(stdout);
    const double Dovecot = Rounds(AOptions.DovecotPort, Clients, AOptions.Seconds, kDovecotUser, kDovecotPassword);
    std::printf("dovecot  C=%-4d %8.0f LOGIN/s\n", Clients, Dovecot);
    std::printf("ratio    C=%-4d LOGIN/s ours/dovecot %.2f\n", Clients, Ours / Dovecot);
    std::fflush(stdout);
  }
}

struct TLatency {
  std::vector<double> Millis;
  int TimedOut = 0;  // no answer within 30 s
  long Guesses = 0;
  double Seconds = 0;
};

// The honest user's rounds from 127.0.0.2 while AAttackers connections
// guess; its LOGIN latencies (send to tagged OK) in ms.
TLatency HonestUnderAttack(const std::string& AHash, bool AGuard, int AAttackers, double ASeconds) {
  TBenchServer Server(AHash, AGuard);
  // Only the honest address gets past the connection rate limit, which its
  // many rounds would meet; the attackers keep one connection each anyway.
  qx::TqxStringList White;
  White.Add("127.0.0.2");
  Server.Core().Guard().SetWhiteIPList(White);
  Server.Core().Start();

  std::atomic<bool> Stop{false};
  std::atomic<long> Guesses{0};
  std::atomic<int> Ready{0};
  std::vector<std::thread> Attackers;
  for (int I = 0; I < AAttackers; ++I)
    Attackers.emplace_back([&, I] {
      const std::string Source = "127.0.1." + std::to_string(I + 1);
      TLoginClient Client(Server.Port(), Source.c_str());
      ++Ready;
      for (long N = 0; !Stop.load() && Client.Open(); ++N) {
        const std::string Answer = Client.Command("g", std::string("LOGIN ") + kHashedUser + " guess" + std::to_string(N));
        if (Answer.rfind("g NO", 0) == 0) ++Guesses;
      }
    });
  while (Ready.load() < AAttackers) std::this_thread::yield();

  TLatency Result;
  const TClock::time_point Start = TClock::now();
  while (SecondsSince(Start) < ASeconds) {
    TLoginClient Client(Server.Port(), "127.0.0.2");
    if (!Client.Open()) Fail("honest connect");
    const TClock::time_point Sent = TClock::now();
    const std::string Answer = Client.Command("h", std::string("LOGIN ") + kHashedUser + " " + kHashedPassword);
    if (Answer.empty()) {
      ++Result.TimedOut;
      continue;
    }
    if (Answer != "h OK LOGIN completed") Fail("honest LOGIN refused: " + Answer);
    Result.Millis.push_back(std::chrono::duration<double, std::milli>(TClock::now() - Sent).count());
    Client.Command("l", "LOGOUT");
  }
  Result.Seconds = SecondsSince(Start);
  Result.Guesses = Guesses.load();
  Stop = true;
  // Attackers waiting for a held answer are let go by the stop.
  Server.Core().Stop();
  for (auto& Thread : Attackers) Thread.join();
  return Result;
}

void PrintLatency(const char* AName, TLatency AResult) {
  const size_t Count = AResult.Millis.size();
  const double P50 = Percentile(AResult.Millis, 0.50);
  const double P99 = Percentile(AResult.Millis, 0.99);
  std::printf("  %-30s %5zu LOGINs (%d timed out): p50 %8.2f ms, p99 %8.2f ms; guesses answered %6.1f/s\n",
              AName, Count, AResult.TimedOut, P50, P99, double(AResult.Guesses) / AResult.Seconds);
  std::fflush(stdout);
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions Options;
  for (int I = 1; I < argc; I += 2) {
    const std::string Name = argv[I];
    if (I + 1 >= argc) Fail(Name + " needs a value");
    const std::string Value = argv[I + 1];
    if (Name == "--seconds")
      Options.Seconds = std::stod(Value);
    else if (Name == "--attack-seconds")
      Options.AttackSeconds = std::stod(Value);
    else if (Name == "--attackers")
      Options.Attackers = std::stoi(Value);
    else if (Name == "--clients")
      Options.Clients = qx::bench::ParseIntList(Value);
    else if (Name == "--dovecot-port")
      Options.DovecotPort = std::stoi(Value);
    else if (Name == "--dovecot-maildir" || Name == "--dovecot-owner")
      continue;  // LOGIN touches no mail: nothing to fill
    else
      Fail("unknown option " + Name);
  }
  return Options;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions Options = ParseOptions(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  if (Options.Clients.empty()) Fail("no clients");
  if (Options.DovecotPort != 0) {
    CompareWithDovecot(Options);
    return 0;
  }
  const std::string Hash = qx::HashPassword(kHashedPassword, "$y$");
  std::printf("IMAP LOGIN load: %u hardware threads, the daemon's default workers and guard limits, client and "
              "server in one process; yescrypt at libcrypt's default cost (%s...)\n",
              std::thread::hardware_concurrency(), Hash.substr(0, 7).c_str());
  MeasureThroughput(Hash, Options);

  std::printf("Honest LOGIN latency (yescrypt account, new connection each), %d guessing connections, %.1f s each\n",
              Options.Attackers, Options.AttackSeconds);
  PrintLatency("alone", HonestUnderAttack(Hash, true, 0, Options.AttackSeconds));
  PrintLatency("while they guess, guard on", HonestUnderAttack(Hash, true, Options.Attackers, Options.AttackSeconds));
  PrintLatency("while they guess, guard off", HonestUnderAttack(Hash, false, Options.Attackers, Options.AttackSeconds));
  return 0;
}
