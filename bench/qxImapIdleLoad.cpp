// Sessions waiting in IDLE against an in-process server with the file
// store: the memory each one holds, and how long an APPEND in another
// session takes to reach all of them as EXISTS. The APPEND's own round
// trip, measured in the same run, is the baseline.
//
//   qx_imap_idleload [--sessions N] [--appends M]

#include <sys/epoll.h>
#include <sys/resource.h>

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

}  // namespace

int main(int argc, char** argv) {
  const TOptions Options = ParseOptions(argc, argv);
  // Each session is two descriptors here: the client's and the server's.
  rlimit Limit{};
  ::getrlimit(RLIMIT_NOFILE, &Limit);
  Limit.rlim_cur = std::min<rlim_t>(Limit.rlim_max, rlim_t(2 * Options.Sessions + 256));
  ::setrlimit(RLIMIT_NOFILE, &Limit);

  {
    qx::bench::TStoreServer Load("qx-idleload", kUser, kPassword, 8);
    qx::TqxImap4Server& Server = Load.Server;
    Server.SetExtensions(qx::TqxImap4Extensions::All());
    Server.Start();

    const long Before = ResidentKiB();
    std::vector<std::unique_ptr<TClient>> Idlers;
    Idlers.reserve(size_t(Options.Sessions));
    for (int I = 0; I < Options.Sessions; ++I) {
      Idlers.push_back(std::make_unique<TClient>(Server.Port()));
      Idlers.back()->StartIdle();
    }
    const long After = ResidentKiB();
    std::printf("IDLE load: %d sessions in IDLE, %.1f KiB each (process RSS %ld -> %ld KiB, both ends)\n",
                Options.Sessions, double(After - Before) / Options.Sessions, Before, After);

    const int Poll = ::epoll_create1(EPOLL_CLOEXEC);
    std::unordered_map<int, TClient*> ByFd;
    for (auto& Idler : Idlers) {
      epoll_event Event{};
      Event.events = EPOLLIN;
      Event.data.fd = Idler->Fd();
      ::epoll_ctl(Poll, EPOLL_CTL_ADD, Idler->Fd(), &Event);
      ByFd[Idler->Fd()] = Idler.get();
    }

    TClient Writer(Server.Port());
    std::vector<double> RoundTrips;
    std::vector<double> AllReached;
    std::vector<double> EachReached;
    for (int Round = 1; Round <= Options.Appends; ++Round) {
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
    std::printf("APPEND -> EXISTS in all %d:  median %.2f ms\n", Options.Sessions, Percentile(AllReached, 0.5));
    Idlers.clear();
  }
  return 0;
}
