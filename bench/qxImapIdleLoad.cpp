// Sessions waiting in IDLE against an in-process server with the file
// store: the memory each one holds in the server, and how long an APPEND in
// another session takes to reach all of them as EXISTS. The APPEND's own
// round trip, measured in the same run, is the baseline. The clients run
// in a forked process.
//
//   qx_imap_idleload [--sessions N] [--appends M]

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/qxLoadSupport.h"
#include "bench/qxStoreServer.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "store/qxImap4FileHandler.h"

namespace {

using qx::bench::FreeLoopbackPort;
using qx::bench::Percentile;
using TClock = std::chrono::steady_clock;

constexpr char kProgram[] = "qx_imap_idleload";
constexpr char kUser[] = "loaduser";
constexpr char kPassword[] = "loadpass";
const std::string kMessage = "Subject: idle load\r\n\r\nbody\r\n";

[[noreturn]] void Fail(const std::string& AWhat) { qx::bench::FailLoad(kProgram, AWhat); }

class TClient : public qx::bench::TLineClient {
public:
  explicit TClient(int APort) : TLineClient(kProgram, APort) {
    if (ReadLine().rfind("* OK", 0) != 0) Fail("no greeting");
    Command(std::string("a LOGIN ") + kUser + " " + kPassword);
  }
  // Sends ALine and reads up to the tagged answer, which must be OK.
  void Command(const std::string& ALine) {
    Send(ALine + "\r\n");
    for (std::string Line = ReadLine();; Line = ReadLine()) {
      if (Line.rfind("a OK", 0) == 0) return;
      if (Line.rfind("a ", 0) == 0) Fail(ALine + ": " + Line);
    }
  }
  void Append() {
    Send("a APPEND INBOX {" + std::to_string(kMessage.size()) + "}\r\n");
    if (ReadLine().rfind("+ ", 0) != 0) Fail("no continuation");
    Send(kMessage + "\r\n");
    for (std::string Line = ReadLine(); Line.rfind("a OK", 0) != 0; Line = ReadLine())
      if (Line.rfind("a ", 0) == 0) Fail("APPEND: " + Line);
  }
  void StartIdle() {
    Command("a SELECT INBOX");
    Send("a IDLE\r\n");
    if (ReadLine() != "+ idling") Fail("IDLE refused");
  }
  using TLineClient::Fd;
  using TLineClient::Input;
};

long ResidentKiB() {
  std::ifstream Status("/proc/self/status");
  for (std::string Line; std::getline(Status, Line);)
    if (Line.rfind("VmRSS:", 0) == 0) return std::stol(Line.substr(6));
  return 0;
}

struct TOptions {
  int Sessions = 10000;
  int Appends = 20;
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions Options;
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Name = argv[I];
    if (Name == "--sessions")
      Options.Sessions = std::stoi(argv[I + 1]);
    else if (Name == "--appends")
      Options.Appends = std::stoi(argv[I + 1]);
    else
      Fail("unknown option " + Name);
  }
  return Options;
}

// Blocks for one byte from AFd; false at end of file.
bool ReadSignal(int AFd, char& AByte) {
  for (;;) {
    const long Got = ::read(AFd, &AByte, 1);
    if (Got == 1) return true;
    if (Got == 0 || errno != EINTR) return false;
  }
}

void WriteAll(int AFd, const void* AData, size_t ASize) {
  const char* Next = static_cast<const char*>(AData);
  while (ASize > 0) {
    const long Put = ::write(AFd, Next, ASize);
    if (Put < 0 && errno == EINTR) continue;
    if (Put <= 0) Fail("pipe to the other process closed");
    Next += Put;
    ASize -= size_t(Put);
  }
}

void RaiseDescriptorLimit(int ANeeded) {
  rlimit Limit{};
  ::getrlimit(RLIMIT_NOFILE, &Limit);
  Limit.rlim_cur = std::min<rlim_t>(Limit.rlim_max, rlim_t(ANeeded));
  ::setrlimit(RLIMIT_NOFILE, &Limit);
}

// The client side, in a process of its own: the idlers, then the APPEND
// rounds. AToServer says when the idlers are in place; AFromServer gives
// the port first, then the go-ahead for the rounds.
int RunClients(const TOptions& AOptions, int AFromServer, int AToServer) {
  RaiseDescriptorLimit(AOptions.Sessions + 256);
  int Port = 0;
  for (size_t Got = 0; Got < sizeof(Port);) {
    const long N = ::read(AFromServer, reinterpret_cast<char*>(&Port) + Got, sizeof(Port) - Got);
    if (N <= 0) Fail("no port from the server process");
    Got += size_t(N);
  }
  std::vector<std::unique_ptr<TClient>> Idlers;
  Idlers.reserve(size_t(AOptions.Sessions));
  for (int I = 0; I < AOptions.Sessions; ++I) {
    Idlers.push_back(std::make_unique<TClient>(Port));
    Idlers.back()->StartIdle();
  }
  WriteAll(AToServer, "R", 1);
  char Go;
  if (!ReadSignal(AFromServer, Go)) Fail("the server process went away");

  const int Poll = ::epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, TClient*> ByFd;
  for (auto& Idler : Idlers) {
    epoll_event Event{};
    Event.events = EPOLLIN;
    Event.data.fd = Idler->Fd();
    ::epoll_ctl(Poll, EPOLL_CTL_ADD, Idler->Fd(), &Event);
    ByFd[Idler->Fd()] = Idler.get();
  }

  TClient Writer(Port);
  std::vector<double> RoundTrips;
  std::vector<double> AllReached;
  std::vector<double> EachReached;
  for (int Round = 1; Round <= AOptions.Appends; ++Round) {
    const std::string Expected = "* " + std::to_string(Round) + " EXISTS";
    const auto Sent = TClock::now();
    Writer.Append();
    RoundTrips.push_back(std::chrono::duration<double, std::milli>(TClock::now() - Sent).count());
    size_t Waiting = Idlers.size();
    std::vector<epoll_event> Events(1024);
    while (Waiting > 0) {
      const int N = ::epoll_wait(Poll, Events.data(), int(Events.size()), 30000);
      if (N <= 0) Fail("an idler heard nothing within 30 s");
      const auto Now = TClock::now();
      for (int I = 0; I < N; ++I) {
        TClient& Idler = *ByFd[Events[size_t(I)].data.fd];
        char Buffer[4096];
        const long Got = ::recv(Idler.Fd(), Buffer, sizeof(Buffer), 0);
        if (Got <= 0) Fail("an idler was closed");
        Idler.Input().append(Buffer, size_t(Got));
        const size_t At = Idler.Input().find(Expected + "\r\n");
        if (At == std::string::npos) continue;
        Idler.Input().clear();
        EachReached.push_back(std::chrono::duration<double, std::milli>(Now - Sent).count());
        --Waiting;
      }
    }
    AllReached.push_back(std::chrono::duration<double, std::milli>(TClock::now() - Sent).count());
  }
  ::close(Poll);
  const double Baseline = Percentile(RoundTrips, 0.5);
  const double Median = Percentile(EachReached, 0.5);
  const double P99 = Percentile(EachReached, 0.99);
  std::printf("APPEND round trip (baseline): median %.2f ms\n", Baseline);
  std::printf("APPEND -> EXISTS in an idler: median %.2f ms (%.1fx), p99 %.2f ms (%.1fx)\n", Median,
              Median / Baseline, P99, P99 / Baseline);
  std::printf("APPEND -> EXISTS in all %d:  median %.2f ms\n", AOptions.Sessions, Percentile(AllReached, 0.5));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions Options = ParseOptions(argc, argv);
  // The clients run in a process of their own, forked before the server
  // has threads: each process then needs one descriptor per session, and
  // the server's resident memory is its own.
  int ToClients[2];
  int ToServer[2];
  if (::pipe(ToClients) != 0 || ::pipe(ToServer) != 0) Fail("pipe failed");
  std::fflush(stdout);
  const pid_t Child = ::fork();
  if (Child < 0) Fail("fork failed");
  if (Child == 0) {
    ::close(ToClients[1]);
    ::close(ToServer[0]);
    std::_Exit(RunClients(Options, ToClients[0], ToServer[1]));
  }
  ::close(ToClients[0]);
  ::close(ToServer[1]);
  RaiseDescriptorLimit(Options.Sessions + 256);
  int Status = 0;
  {
    qx::bench::TStoreServer Load("qx-idleload", kUser, kPassword, 8);
    qx::TqxImap4Server& Server = Load.Server;
    Server.SetExtensions(qx::TqxImap4Extensions::All());
    Server.Start();
    const long Before = ResidentKiB();
    const int Port = Server.Port();
    WriteAll(ToClients[1], &Port, sizeof(Port));
    char Ready;
    if (!ReadSignal(ToServer[0], Ready)) Fail("the client process failed before its sessions were idling");
    const long After = ResidentKiB();
    std::printf("IDLE load: %d sessions in IDLE, %.1f KiB each in the server (server RSS %ld -> %ld KiB)\n",
                Options.Sessions, double(After - Before) / Options.Sessions, Before, After);
    std::fflush(stdout);
    WriteAll(ToClients[1], "G", 1);
    ::waitpid(Child, &Status, 0);
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 1;
}
