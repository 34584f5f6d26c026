// How well a TqxImap4Server over the file store serves ordinary clients
// while others try to wear it down: idle connections that only hold a
// socket, and clients that ask for a large FETCH (BODY.PEEK[] over a few
// MB of mail) and never read the answer. The active clients log in,
// select, fetch and log out in rounds; the tool reports their commands per
// second and the 99th-percentile command latency without and with the
// hostile clients, and the server's peak RSS in each run. The server runs
// in a child process, so that its RSS is its own.
//
//   qx_imap_hostileload [--seconds S] [--active N] [--idle N] [--hostile N]
//                       [--threads N] [--big-messages N] [--big-size BYTES]

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/qxLoadSupport.h"
#include "bench/qxStoreServer.h"
#include "common/qxUtils.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr char kProgram[] = "qx_imap_hostileload";
constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-pass";
constexpr char kHostileUser[] = "hostile";
// An answer not here by then counts as lost; the client gives up its round.
constexpr int kAnswerTimeOutMs = 10000;

struct TOptions {
  double Seconds = 10;
  int Active = 100;
  int Idle = 1000;
  int Hostile = 50;
  int Threads = 16;
  int BigMessages = 3;
  int BigSize = 1024 * 1024;
  int SmallMessages = 20;
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions Options;
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Name = argv[I], Value = argv[I + 1];
    if (Name == "--seconds")
      Options.Seconds = std::stod(Value);
    else if (Name == "--active")
      Options.Active = std::stoi(Value);
    else if (Name == "--idle")
      Options.Idle = std::stoi(Value);
    else if (Name == "--hostile")
      Options.Hostile = std::stoi(Value);
    else if (Name == "--threads")
      Options.Threads = std::stoi(Value);
    else if (Name == "--big-messages")
      Options.BigMessages = std::stoi(Value);
    else if (Name == "--big-size")
      Options.BigSize = std::stoi(Value);
    else
      qx::bench::FailLoad(kProgram, "unknown option " + Name);
  }
  return Options;
}

// A loopback client whose every wait is bounded: a server that does not
// answer makes the round fail instead of the tool.
class TClient {
public:
  explicit TClient(int APort, int AReceiveBuffer = 0) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (AReceiveBuffer > 0) ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &AReceiveBuffer, sizeof(AReceiveBuffer));
    const int One = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(uint16_t(APort));
    FOk = ::connect(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
  }
  ~TClient() { ::close(FFd); }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Ok() const { return FOk; }
  bool Send(const std::string& AData) {
    size_t Done = 0;
    while (FOk && Done < AData.size()) {
      const ssize_t N = ::send(FFd, AData.data() + Done, AData.size() - Done, MSG_NOSIGNAL);
      if (N <= 0)
        FOk = false;
      else
        Done += size_t(N);
    }
    return FOk;
  }
  // The next line, or false when none came in time.
  bool ReadLine(std::string& ALine) {
    for (;;) {
      const size_t End = FInput.find("\r\n");
      if (End != std::string::npos) {
        ALine = FInput.substr(0, End);
        FInput.erase(0, End + 2);
        return true;
      }
      if (!Receive()) return false;
    }
  }
  // Sends "t " + ACommand and reads up to the tagged OK; false otherwise.
  bool Command(const std::string& ACommand) {
    if (!Send("t " + ACommand + "\r\n")) return false;
    std::string Line;
    while (ReadLine(Line)) {
      if (Line.rfind("t ", 0) == 0) return Line.rfind("t OK", 0) == 0;
      // A literal's bytes may hold anything: skip them whole.
      const size_t Open = Line.rfind('{');
      if (Line.size() > 2 && Line.back() == '}' && Open != std::string::npos) {
        const size_t Size = std::stoul(Line.substr(Open + 1, Line.size() - Open - 2));
        while (FInput.size() < Size)
          if (!Receive()) return false;
        FInput.erase(0, Size);
      }
    }
    return false;
  }

private:
  bool Receive() {
    pollfd Poll{FFd, POLLIN, 0};
    if (!FOk || ::poll(&Poll, 1, kAnswerTimeOutMs) != 1) return FOk = false;
    char Buffer[65536];
    const ssize_t N = ::recv(FFd, Buffer, sizeof(Buffer), 0);
    if (N <= 0) return FOk = false;
    FInput.append(Buffer, size_t(N));
    return true;
  }

  int FFd = -1;
  bool FOk = false;
  std::string FInput;
};

std::string SmallMessage(int AIndex) {
  return "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.net>\r\nSubject: note " + std::to_string(AIndex) +
         "\r\nDate: Tue, 15 Nov 1994 08:12:31 +0200\r\n\r\nHello Bob.\r\n";
}

std::string BigMessage(int AIndex, int ASize) {
  std::string Text = "From: Mallory <m@example.org>\r\nSubject: big " + std::to_string(AIndex) + "\r\n\r\n";
  const std::string Line = std::string(76, char('a' + AIndex % 26)) + "\r\n";
  while (int(Text.size()) < ASize) Text += Line;
  return Text;
}

void Append(TClient& AClient, const std::string& AMessage) {
  AClient.Send("t APPEND INBOX {" + std::to_string(AMessage.size()) + "}\r\n");
  std::string Line;
  if (!AClient.ReadLine(Line) || Line.rfind("+", 0) != 0) qx::bench::FailLoad(kProgram, "APPEND refused: " + Line);
  AClient.Send(AMessage + "\r\n");
  if (!AClient.ReadLine(Line) || Line.rfind("t OK", 0) != 0) qx::bench::FailLoad(kProgram, "APPEND failed: " + Line);
}

// The server process: serves until its parent closes the control pipe.
[[noreturn]] void ServeChild(const TOptions& AOptions, int APortPipe, int AControl) {
  {
    qx::bench::TStoreServer Load("qx-hostileload", kUser, kPassword, AOptions.Threads);
    qx::CreateDirectoryPath(Load.Root + "/" + kHostileUser);
    auto* Hostile = Load.Server.UserAccounts().Add();
    Hostile->SetUserName(kHostileUser);
    Hostile->SetPassword(kPassword);
    Load.Server.SetMaxConnectionQueue(4096);
    Load.Server.Start();
    const int Port = Load.Server.Port();
    if (::write(APortPipe, &Port, sizeof(Port)) != sizeof(Port)) std::_Exit(1);
    char Byte;
    while (::read(AControl, &Byte, 1) > 0) {
    }
  }
  std::_Exit(0);
}

// VmHWM of APid in KiB.
long PeakRss(pid_t APid) {
  std::ifstream Status("/proc/" + std::to_string(APid) + "/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind("VmHWM:", 0) == 0) return std::stol(Line.substr(6));
  return -1;
}

void ResetPeakRss(pid_t APid) {
  std::ofstream Clear("/proc/" + std::to_string(APid) + "/clear_refs");
  Clear << "5";
}

struct TRunResult {
  double CommandsPerSecond = 0;
  double P99Ms = 0;
  long Failed = 0;
};

TRunResult RunActive(int APort, const TOptions& AOptions) {
  std::mutex Lock;
  std::vector<double> Latencies;
  std::atomic<long> Commands{0}, Failed{0};
  const auto Deadline =
      TClock::now() + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(AOptions.Seconds));
  const auto Start = TClock::now();
  std::vector<std::thread> Threads;
  for (int I = 0; I < AOptions.Active; ++I)
    Threads.emplace_back([&] {
      std::vector<double> Mine;
      const auto Timed = [&](TClient& AClient, const std::string& ACommand) {
        const auto Before = TClock::now();
        const bool Ok = AClient.Command(ACommand);
        Mine.push_back(std::chrono::duration<double, std::milli>(TClock::now() - Before).count());
        (Ok ? Commands : Failed) += 1;
        return Ok;
      };
      while (TClock::now() < Deadline) {
        TClient Client(APort);
        std::string Greeting;
        if (!Client.Ok() || !Client.ReadLine(Greeting)) {
          ++Failed;
          continue;
        }
        if (!Timed(Client, std::string("LOGIN ") + kUser + " " + kPassword)) continue;
        if (!Timed(Client, "SELECT INBOX")) continue;
        for (int Round = 0; Round < 5 && TClock::now() < Deadline; ++Round)
          if (!Timed(Client, "FETCH 1:* (FLAGS ENVELOPE)")) break;
        Client.Command("LOGOUT");
      }
      std::lock_guard Guard(Lock);
      Latencies.insert(Latencies.end(), Mine.begin(), Mine.end());
    });
  for (auto& Thread : Threads) Thread.join();
  TRunResult Result;
  Result.CommandsPerSecond = double(Commands.load()) / std::chrono::duration<double>(TClock::now() - Start).count();
  Result.P99Ms = qx::bench::Percentile(Latencies, 0.99);
  Result.Failed = Failed.load();
  return Result;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions Options = ParseOptions(argc, argv);
  // Both ends of every connection live on this machine: the server's in
  // the child, the clients' here.
  rlimit Files{};
  ::getrlimit(RLIMIT_NOFILE, &Files);
  Files.rlim_cur = Files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &Files);

  int PortPipe[2], Control[2];
  if (::pipe(PortPipe) != 0 || ::pipe(Control) != 0) qx::bench::FailLoad(kProgram, "pipe");
  const pid_t Child = ::fork();
  if (Child < 0) qx::bench::FailLoad(kProgram, "fork");
  if (Child == 0) {
    ::close(PortPipe[0]);
    ::close(Control[1]);
    ServeChild(Options, PortPipe[1], Control[0]);
  }
  ::close(PortPipe[1]);
  ::close(Control[0]);
  int Port = 0;
  if (::read(PortPipe[0], &Port, sizeof(Port)) != sizeof(Port)) qx::bench::FailLoad(kProgram, "server did not start");

  {
    std::string Line;
    TClient Filler(Port);
    Filler.ReadLine(Line);
    Filler.Command(std::string("LOGIN ") + kUser + " " + kPassword);
    for (int I = 0; I < Options.SmallMessages; ++I) Append(Filler, SmallMessage(I));
    TClient BigFiller(Port);
    BigFiller.ReadLine(Line);
    BigFiller.Command(std::string("LOGIN ") + kHostileUser + " " + kPassword);
    for (int I = 0; I < Options.BigMessages; ++I) Append(BigFiller, BigMessage(I, Options.BigSize));
  }
  std::printf("IMAP hostile load: %d active clients (LOGIN, SELECT, 5x FETCH 1:* (FLAGS ENVELOPE) of %d messages, "
              "LOGOUT), %d server threads, %.0f s per run\n",
              Options.Active, Options.SmallMessages, Options.Threads, Options.Seconds);

  ResetPeakRss(Child);
  const TRunResult Calm = RunActive(Port, Options);
  std::printf("alone:           %9.0f commands/s  p99 %8.1f ms  failed %ld  server peak RSS %ld MiB\n",
              Calm.CommandsPerSecond, Calm.P99Ms, Calm.Failed, PeakRss(Child) / 1024);
  std::fflush(stdout);

  ResetPeakRss(Child);
  std::vector<std::unique_ptr<TClient>> Idle;
  for (int I = 0; I < Options.Idle; ++I) {
    Idle.push_back(std::make_unique<TClient>(Port));
    std::string Greeting;
    if (!Idle.back()->ReadLine(Greeting)) qx::bench::FailLoad(kProgram, "an idle connection got no greeting");
  }
  std::vector<std::unique_ptr<TClient>> Hostile;
  int Unanswered = 0;
  for (int I = 0; I < Options.Hostile; ++I) {
    Hostile.push_back(std::make_unique<TClient>(Port, 4096));
    TClient& Client = *Hostile.back();
    if (Unanswered > 0) {
      // The server already stopped answering: waiting for each would only
      // take the timeout again and again.
      Client.Send(std::string("t LOGIN ") + kHostileUser + " " + kPassword +
                  "\r\nt SELECT INBOX\r\nt FETCH 1:* BODY.PEEK[]\r\n");
      continue;
    }
    std::string Greeting;
    if (!Client.ReadLine(Greeting) || !Client.Command(std::string("LOGIN ") + kHostileUser + " " + kPassword) ||
        !Client.Command("SELECT INBOX")) {
      // The hostile clients so far hold the server.
      ++Unanswered;
      continue;
    }
    Client.Send("t FETCH 1:* BODY.PEEK[]\r\n");
  }
  if (Unanswered > 0) std::printf("hostile clients unanswered before their FETCH: %d\n", Unanswered);
  const TRunResult Worn = RunActive(Port, Options);
  std::printf("with %d idle, %d non-reading: %9.0f commands/s  p99 %8.1f ms  failed %ld  server peak RSS %ld MiB\n",
              Options.Idle, Options.Hostile, Worn.CommandsPerSecond, Worn.P99Ms, Worn.Failed, PeakRss(Child) / 1024);
  std::printf("ratio: %.2f of the commands/s alone, p99 %.1fx\n", Worn.CommandsPerSecond / Calm.CommandsPerSecond,
              Calm.P99Ms > 0 ? Worn.P99Ms / Calm.P99Ms : 0.0);
  std::fflush(stdout);

  Hostile.clear();
  Idle.clear();
  ::close(Control[1]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  return 0;
}
