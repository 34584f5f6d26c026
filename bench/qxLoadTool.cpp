// Loopback load against an echo server on TqxTcpServer: request/response
// rate and latency for a number of concurrent connections, and the server's
// resident memory per idle connection. The server runs in a child process so
// that its VmRSS holds nothing of the clients.
//
//   qx_loadtool [--threads N] [--min-threads N] [--seconds S] [--size BYTES]
//               [--idle N] [--clients C,C,...]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/qxLoadSupport.h"
#include "server/qxTcpServer.h"

namespace {

using qx::bench::FreeLoopbackPort;
using qx::bench::ParseIntList;
using qx::bench::Percentile;

using TClock = std::chrono::steady_clock;

struct TOptions {
  int Threads = 8;
  int MinThreads = 8;
  double Seconds = 3.0;
  size_t Size = 64;
  int Idle = 10000;
  std::vector<int> Clients{100, 1000};
};

[[noreturn]] void Fail(const char* AWhat) {
  std::fprintf(stderr, "qx_loadtool: %s: %s\n", AWhat, std::strerror(errno));
  std::exit(1);
}

void RaiseDescriptorLimit() {
  rlimit Limit{};
  if (::getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
    Limit.rlim_cur = Limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &Limit);
  }
}

long ResidentKiB(pid_t APid) {
  std::ifstream Status("/proc/" + std::to_string(APid) + "/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind("VmRSS:", 0) == 0) return std::atol(Line.c_str() + 6);
  return -1;
}

// The child: an echo server driven by one-letter commands on ACommands
// ('c': reply with the connection count, 'q': stop and leave).
int RunServer(const TOptions& AOptions, int ACommands, int AReplies) {
  qx::TqxTcpServer Server;
  Server.SetLocalBinding("127.0.0.1");
  Server.SetPort(FreeLoopbackPort());
  Server.SetMaxConnectionQueue(4096);
  Server.SetSessionTimeOut(0);
  Server.SetMaxThreadCount(AOptions.Threads);
  Server.SetMinThreadCount(AOptions.MinThreads);
  Server.OnReadConnection = [](qx::TqxTcpServer&, qx::TqxUserConnection& AConnection, qx::TqxStream& AData) {
    AConnection.WriteData(&AData);
  };
  Server.OnServerError = [](qx::TqxTcpServer&, qx::TqxUserConnection*, const std::exception& E) {
    std::fprintf(stderr, "server error: %s\n", E.what());
  };
  Server.Start();
  const std::string Port = std::to_string(Server.Port()) + "\n";
  if (::write(AReplies, Port.data(), Port.size()) < 0) return 1;
  char Command;
  while (::read(ACommands, &Command, 1) == 1 && Command != 'q') {
    const std::string Count = std::to_string(Server.ConnectionCount()) + "\n";
    if (::write(AReplies, Count.data(), Count.size()) < 0) return 1;
  }
  Server.Stop();
  return 0;
}

class TServerProcess {
public:
  TServerProcess(const TOptions& AOptions) {
    int ToChild[2], FromChild[2];
    if (::pipe(ToChild) != 0 || ::pipe(FromChild) != 0) Fail("pipe");
    FPid = ::fork();
    if (FPid < 0) Fail("fork");
    if (FPid == 0) {
      ::close(ToChild[1]);
      ::close(FromChild[0]);
      std::_Exit(RunServer(AOptions, ToChild[0], FromChild[1]));
    }
    ::close(ToChild[0]);
    ::close(FromChild[1]);
    FCommands = ToChild[1];
    FReplies = FromChild[0];
    FPort = std::atoi(ReadLine().c_str());
    if (FPort <= 0) Fail("server start");
  }
  ~TServerProcess() {
    if (::write(FCommands, "q", 1) < 0) ::kill(FPid, SIGTERM);
    int Status;
    ::waitpid(FPid, &Status, 0);
  }

  int Port() const { return FPort; }
  pid_t Pid() const { return FPid; }
  int ConnectionCount() {
    if (::write(FCommands, "c", 1) != 1) Fail("command");
    return std::atoi(ReadLine().c_str());
  }

private:
  std::string ReadLine() {
    std::string Line;
    char C;
    while (::read(FReplies, &C, 1) == 1 && C != '\n') Line += C;
    return Line;
  }

  pid_t FPid = -1;
  int FCommands = -1, FReplies = -1, FPort = 0;
};

struct TClientConnection {
  int Fd = -1;
  size_t Got = 0;
  TClock::time_point SentAt;
};

// Opens ACount non-blocking loopback connections, keeping at most a few
// hundred handshakes in flight so that the listener's backlog never overflows.
std::vector<TClientConnection> OpenConnections(int APort, int ACount, int AEpoll) {
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(uint16_t(APort));
  std::vector<TClientConnection> Result(static_cast<size_t>(ACount));
  constexpr int kInFlight = 256;
  int Started = 0, Done = 0, Pending = 0;
  std::vector<epoll_event> Events(kInFlight);
  while (Done < ACount) {
    while (Pending < kInFlight && Started < ACount) {
      const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (Fd < 0) Fail("socket");
      const int One = 1;
      ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
      if (::connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 && errno != EINPROGRESS)
        Fail("connect");
      epoll_event Event{};
      Event.events = EPOLLOUT;
      Event.data.u32 = uint32_t(Started);
      ::epoll_ctl(AEpoll, EPOLL_CTL_ADD, Fd, &Event);
      Result[size_t(Started++)].Fd = Fd;
      ++Pending;
    }
    const int Count = ::epoll_wait(AEpoll, Events.data(), kInFlight, 10000);
    if (Count <= 0) Fail("connect wait");
    for (int I = 0; I < Count; ++I) {
      TClientConnection& Connection = Result[Events[I].data.u32];
      int Error = 0;
      socklen_t Length = sizeof(Error);
      ::getsockopt(Connection.Fd, SOL_SOCKET, SO_ERROR, &Error, &Length);
      if (Error != 0) {
        errno = Error;
        Fail("connect");
      }
      epoll_event Event{};
      Event.events = EPOLLIN;
      Event.data.u32 = Events[I].data.u32;
      ::epoll_ctl(AEpoll, EPOLL_CTL_MOD, Connection.Fd, &Event);
      --Pending;
      ++Done;
    }
  }
  return Result;
}

void CloseConnections(std::vector<TClientConnection>& AConnections) {
  for (auto& Connection : AConnections) ::close(Connection.Fd);
  AConnections.clear();
}

void SendRequest(TClientConnection& AConnection, const std::string& ARequest) {
  AConnection.Got = 0;
  AConnection.SentAt = TClock::now();
  if (::send(AConnection.Fd, ARequest.data(), ARequest.size(), MSG_NOSIGNAL) != ssize_t(ARequest.size()))
    Fail("send");
}

// One request outstanding per connection; each answer sends the next until
// the time is up. Returns the latencies in microseconds.
std::vector<double> RunRounds(std::vector<TClientConnection>& AConnections, int AEpoll, const std::string& ARequest,
                              double ASeconds, double& AElapsed) {
  std::vector<double> Latencies;
  Latencies.reserve(4u << 20);
  std::vector<char> Buffer(ARequest.size());
  std::vector<epoll_event> Events(1024);
  const TClock::time_point Start = TClock::now();
  const TClock::time_point Deadline = Start + std::chrono::duration_cast<TClock::duration>(
                                                  std::chrono::duration<double>(ASeconds));
  for (auto& Connection : AConnections) SendRequest(Connection, ARequest);
  size_t Outstanding = AConnections.size();
  while (Outstanding > 0) {
    const int Count = ::epoll_wait(AEpoll, Events.data(), int(Events.size()), 10000);
    if (Count <= 0) Fail("reply wait");
    const TClock::time_point Now = TClock::now();
    for (int I = 0; I < Count; ++I) {
      TClientConnection& Connection = AConnections[Events[I].data.u32];
      const ssize_t Got = ::recv(Connection.Fd, Buffer.data(), ARequest.size() - Connection.Got, 0);
      if (Got <= 0) {
        if (Got < 0 && errno == EAGAIN) continue;
        Fail("recv");
      }
      Connection.Got += size_t(Got);
      if (Connection.Got < ARequest.size()) continue;
      Latencies.push_back(std::chrono::duration<double, std::micro>(Now - Connection.SentAt).count());
      if (Now < Deadline)
        SendRequest(Connection, ARequest);
      else
        --Outstanding;
    }
  }
  AElapsed = std::chrono::duration<double>(TClock::now() - Start).count();
  return Latencies;
}

bool WaitForCount(TServerProcess& AServer, int ACount) {
  const TClock::time_point Deadline = TClock::now() + std::chrono::seconds(30);
  while (AServer.ConnectionCount() != ACount)
    if (TClock::now() > Deadline) return false;
  return true;
}

void MeasureIdle(TServerProcess& AServer, const TOptions& AOptions) {
  const int Epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const long Before = ResidentKiB(AServer.Pid());
  auto Connections = OpenConnections(AServer.Port(), AOptions.Idle, Epoll);
  if (!WaitForCount(AServer, AOptions.Idle)) Fail("idle connections not all registered");
  const long Accepted = ResidentKiB(AServer.Pid());

  // One small round on each, so that every connection has read and written.
  const std::string Request(AOptions.Size, 'i');
  std::vector<char> Buffer(Request.size());
  for (auto& Connection : Connections) {
    SendRequest(Connection, Request);
    size_t Got = 0;
    while (Got < Request.size()) {
      pollfd Poll{Connection.Fd, POLLIN, 0};
      if (::poll(&Poll, 1, 10000) != 1) Fail("idle round");
      const ssize_t N = ::recv(Connection.Fd, Buffer.data(), Request.size() - Got, 0);
      if (N > 0) Got += size_t(N);
    }
  }
  const long Served = ResidentKiB(AServer.Pid());

  std::printf("idle %d connections: server VmRSS %ld KiB before, %ld KiB accepted, %ld KiB after one round each\n",
              AOptions.Idle, Before, Accepted, Served);
  std::printf("  per connection: %.2f KiB accepted, %.2f KiB after a round (goal <= 32 KiB)\n",
              double(Accepted - Before) / AOptions.Idle, double(Served - Before) / AOptions.Idle);
  CloseConnections(Connections);
  ::close(Epoll);
  WaitForCount(AServer, 0);
}

void MeasureRounds(TServerProcess& AServer, const TOptions& AOptions, int AClients) {
  const int Epoll = ::epoll_create1(EPOLL_CLOEXEC);
  auto Connections = OpenConnections(AServer.Port(), AClients, Epoll);
  if (!WaitForCount(AServer, AClients)) Fail("connections not all registered");
  const std::string Request(AOptions.Size, 'r');
  double Elapsed = 0;
  auto Latencies = RunRounds(Connections, Epoll, Request, AOptions.Seconds, Elapsed);
  const double Rate = double(Latencies.size()) / Elapsed;
  const double P50 = Percentile(Latencies, 0.50);
  const double P99 = Percentile(Latencies, 0.99);
  std::printf("C=%-5d %zu requests of %zu bytes in %.2f s: %.0f req/s, p50 %.0f us, p99 %.0f us\n", AClients,
              Latencies.size(), AOptions.Size, Elapsed, Rate, P50, P99);
  CloseConnections(Connections);
  ::close(Epoll);
  WaitForCount(AServer, 0);
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions Options;
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Name = argv[I];
    const std::string Value = argv[I + 1];
    if (Name == "--threads") {
      Options.Threads = std::stoi(Value);
    } else if (Name == "--min-threads") {
      Options.MinThreads = std::stoi(Value);
    } else if (Name == "--seconds") {
      Options.Seconds = std::stod(Value);
    } else if (Name == "--size") {
      Options.Size = size_t(std::stoul(Value));
    } else if (Name == "--idle") {
      Options.Idle = std::stoi(Value);
    } else if (Name == "--clients") {
      Options.Clients = ParseIntList(Value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", Name.c_str());
      std::exit(2);
    }
  }
  return Options;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions Options = ParseOptions(argc, argv);
  RaiseDescriptorLimit();
  std::printf("echo server: %d..%d workers, %zu-byte requests, %.1f s per run\n", Options.MinThreads,
              Options.Threads, Options.Size, Options.Seconds);
  std::fflush(stdout);
  TServerProcess Server(Options);
  if (Options.Idle > 0) MeasureIdle(Server, Options);
  for (const int Clients : Options.Clients) MeasureRounds(Server, Options, Clients);
  return 0;
}
