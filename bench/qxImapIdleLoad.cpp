// Sessions logged in and waiting in IDLE: the memory each one holds in the
// server, for each --sessions count, against an in-process server with the
// file store and, with --dovecot-port and --dovecot-master-pid
// (scripts/bench-dovecot.sh), against Dovecot in the same run, with the
// ratio. Ours: the growth of this process's resident size (the clients run
// in a forked process). Dovecot: the growth of its master's processes
// summed, both as resident sizes (which count the pages they share once
// per process) and as proportional sizes (Pss, each shared page split
// among its users: what the processes take from the machine).
// Ours also measures how long an APPEND in another session takes to reach
// all the idlers as EXISTS, against the APPEND's own round trip in the
// same run. Every session is on the account bench.
//
//   qx_imap_idleload [--sessions 1000,10000] [--appends M]
//                    [--dovecot-port P --dovecot-master-pid PID [--dovecot-maildir DIR] [--dovecot-owner USER]]

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/qxLoadSupport.h"
#include "bench/qxProcessMemory.h"
#include "bench/qxStoreServer.h"
#include "common/qxUtils.h"
#include "imap/qxImap4Server.h"
#include "store/qxImap4FileHandler.h"

namespace {

using qx::bench::Percentile;
using qx::bench::TMemoryProbe;
using TClock = std::chrono::steady_clock;

constexpr char kProgram[] = "qx_imap_idleload";
// The account scripts/bench-dovecot.sh gives Dovecot too.
constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-pass";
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
    if (ReadLine().rfind("+", 0) != 0) Fail("no continuation");
    Send(kMessage + "\r\n");
    for (std::string Line = ReadLine(); Line.rfind("a OK", 0) != 0; Line = ReadLine())
      if (Line.rfind("a ", 0) == 0) Fail("APPEND: " + Line);
  }
  void StartIdle() {
    Command("a SELECT INBOX");
    Send("a IDLE\r\n");
    if (ReadLine().rfind("+", 0) != 0) Fail("IDLE refused");
  }
  using TLineClient::Fd;
  using TLineClient::Input;
};

struct TOptions {
  std::vector<int> Sessions{1000, 10000};
  int Appends = 20;
  int DovecotPort = 0;
  int DovecotMasterPid = 0;
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions Options;
  for (int I = 1; I < argc; I += 2) {
    const std::string Name = argv[I];
    if (I + 1 >= argc) Fail(Name + " needs a value");
    const std::string Value = argv[I + 1];
    if (Name == "--sessions")
      Options.Sessions = qx::bench::ParseIntList(Value);
    else if (Name == "--appends")
      Options.Appends = std::max(0, std::stoi(Value));
    else if (Name == "--dovecot-port")
      Options.DovecotPort = std::stoi(Value);
    else if (Name == "--dovecot-master-pid")
      Options.DovecotMasterPid = std::stoi(Value);
    else if (Name == "--dovecot-maildir" || Name == "--dovecot-owner")
      continue;  // Dovecot makes the INBOX itself: nothing to fill
    else
      Fail("unknown option " + Name);
  }
  if (Options.Sessions.empty()) Fail("no sessions");
  if ((Options.DovecotPort != 0) != (Options.DovecotMasterPid != 0))
    Fail("--dovecot-port and --dovecot-master-pid go together");
  return Options;
}

void ReadAll(int AFd, void* AData, size_t ASize) {
  char* Next = static_cast<char*>(AData);
  while (ASize > 0) {
    const long Got = ::read(AFd, Next, ASize);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) Fail("the other process went away");
    Next += Got;
    ASize -= size_t(Got);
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

// What the server process asks of the client process, one measurement at
// a time; a port of 0 ends the client process.
struct TRequest {
  int Port = 0;
  int Sessions = 0;
  int Appends = 0;
};

// APPENDs by another session, each timed until every idler has its EXISTS.
void MeasureExists(int APort, const std::vector<std::unique_ptr<TClient>>& AIdlers, int AAppends) {
  const int Poll = ::epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, TClient*> ByFd;
  for (const auto& Idler : AIdlers) {
    epoll_event Event{};
    Event.events = EPOLLIN;
    Event.data.fd = Idler->Fd();
    ::epoll_ctl(Poll, EPOLL_CTL_ADD, Idler->Fd(), &Event);
    ByFd[Idler->Fd()] = Idler.get();
  }

  TClient Writer(APort);
  std::vector<double> RoundTrips;
  std::vector<double> AllReached;
  std::vector<double> EachReached;
  for (int Round = 1; Round <= AAppends; ++Round) {
    const std::string Expected = "* " + std::to_string(Round) + " EXISTS";
    const auto Sent = TClock::now();
    Writer.Append();
    RoundTrips.push_back(std::chrono::duration<double, std::milli>(TClock::now() - Sent).count());
    size_t Waiting = AIdlers.size();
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
  std::printf("ours     APPEND round trip (baseline): median %.2f ms\n", Baseline);
  std::printf("ours     APPEND -> EXISTS in an idler: median %.2f ms (%.1fx), p99 %.2f ms (%.1fx)\n", Median,
              Median / Baseline, P99, P99 / Baseline);
  std::printf("ours     APPEND -> EXISTS in all %zu:  median %.2f ms\n", AIdlers.size(), Percentile(AllReached, 0.5));
  std::fflush(stdout);
}

// The client side, in a process of its own, for each request: the idlers
// ("R" once they all idle), then on "G" the APPEND rounds if asked for,
// then the sessions closed ("D").
int RunClients(int AMaxSessions, int AFromServer, int AToServer) {
  RaiseDescriptorLimit(AMaxSessions + 256);
  for (;;) {
    TRequest Request;
    ReadAll(AFromServer, &Request, sizeof(Request));
    if (Request.Port == 0) return 0;
    std::vector<std::unique_ptr<TClient>> Idlers;
    Idlers.reserve(size_t(Request.Sessions));
    for (int I = 0; I < Request.Sessions; ++I) {
      Idlers.push_back(std::make_unique<TClient>(Request.Port));
      Idlers.back()->StartIdle();
    }
    WriteAll(AToServer, "R", 1);
    char Go;
    ReadAll(AFromServer, &Go, 1);
    if (Request.Appends > 0) MeasureExists(Request.Port, Idlers, Request.Appends);
    Idlers.clear();
    WriteAll(AToServer, "D", 1);
  }
}

// The server side's end of the pipes to the client process.
class TClientProcess {
public:
  TClientProcess(int AToClients, int AFromClients) : FToClients(AToClients), FFromClients(AFromClients) {}

  // Has ARequest.Sessions sessions opened and idling; returns when they are.
  void OpenSessions(const TRequest& ARequest) {
    WriteAll(FToClients, &ARequest, sizeof(ARequest));
    char Ready;
    ReadAll(FFromClients, &Ready, 1);
  }
  // Runs what else the request asked for and closes the sessions.
  void Finish() {
    std::fflush(stdout);
    WriteAll(FToClients, "G", 1);
    char Done;
    ReadAll(FFromClients, &Done, 1);
  }
  void End() {
    const TRequest Stop;
    WriteAll(FToClients, &Stop, sizeof(Stop));
  }

private:
  int FToClients;
  int FFromClients;
};

// KiB per session in our in-process server.
double MeasureOurs(TClientProcess& AClients, int ASessions, int AAppends) {
  qx::bench::TStoreServer Load("qx-idleload", kUser, kPassword, 8);
  qx::TqxImap4Server& Server = Load.Server;
  Server.SetExtensions(qx::TqxImap4Extensions::All());
  Server.Start();
  const TMemoryProbe Probe(0);
  const long Before = Probe.SumKb("VmRSS:");
  AClients.OpenSessions({Server.Port(), ASessions, AAppends});
  const long After = Probe.SumKb("VmRSS:");
  const double PerSession = double(After - Before) / ASessions;
  std::printf("ours     %6d sessions in IDLE: %8.1f KiB each (server RSS %ld -> %ld KiB)\n", ASessions, PerSession,
              Before, After);
  AClients.Finish();
  return PerSession;
}

struct TDovecotMemory {
  double RssPerSession = 0;
  double PssPerSession = 0;
};

TDovecotMemory MeasureDovecot(TClientProcess& AClients, int ASessions, const TOptions& AOptions) {
  const TMemoryProbe Probe(AOptions.DovecotMasterPid, TMemoryProbe::TScope::scAllOfTheMaster);
  const size_t ProcessesBefore = Probe.Count();
  const long RssBefore = Probe.SumKb("VmRSS:");
  const long PssBefore = Probe.SumPssKb();
  AClients.OpenSessions({AOptions.DovecotPort, ASessions, 0});
  const size_t ProcessesAfter = Probe.Count();
  const long RssAfter = Probe.SumKb("VmRSS:");
  const long PssAfter = Probe.SumPssKb();
  TDovecotMemory Result{double(RssAfter - RssBefore) / ASessions, double(PssAfter - PssBefore) / ASessions};
  std::printf("dovecot  %6d sessions in IDLE: %8.1f KiB each by RSS (%ld -> %ld KiB), %8.1f KiB by Pss (%ld -> %ld "
              "KiB); %zu -> %zu processes\n",
              ASessions, Result.RssPerSession, RssBefore, RssAfter, Result.PssPerSession, PssBefore, PssAfter,
              ProcessesBefore, ProcessesAfter);
  AClients.Finish();
  return Result;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions Options = ParseOptions(argc, argv);
  const int MaxSessions = *std::max_element(Options.Sessions.begin(), Options.Sessions.end());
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
    std::_Exit(RunClients(MaxSessions, ToClients[0], ToServer[1]));
  }
  ::close(ToClients[0]);
  ::close(ToServer[1]);
  RaiseDescriptorLimit(MaxSessions + 256);
  TClientProcess Clients(ToClients[1], ToServer[0]);
  std::printf("IDLE load: sessions logged in, INBOX selected, in IDLE; memory is the server's growth\n");
  for (const int Sessions : Options.Sessions) {
    const double Ours = MeasureOurs(Clients, Sessions, Options.Appends);
    if (Options.DovecotPort == 0) continue;
    const TDovecotMemory Dovecot = MeasureDovecot(Clients, Sessions, Options);
    std::printf("ratio    %6d sessions: KiB per session ours/dovecot %.3f by Pss, %.3f by RSS\n", Sessions,
                Ours / Dovecot.PssPerSession, Ours / Dovecot.RssPerSession);
    std::fflush(stdout);
  }
  Clients.End();
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 1;
}
