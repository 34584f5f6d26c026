// NOOP round trips against an in-process TqxImap4Server on loopback: the
// command path (framing, parsing, dispatch, one response line) without any
// storage. Each run keeps a number of NOOPs in flight on every connection
// and counts the answers that come back.
//
//   qx_imap_noopload [--threads N] [--seconds S] [--clients C,C,...]
//                    [--depths D,D,...]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/qxLoadSupport.h"
#include "imap/qxImap4Server.h"

namespace {

using qx::bench::FreeLoopbackPort;
using qx::bench::ParseIntList;
using qx::bench::Percentile;

using TClock = std::chrono::steady_clock;

constexpr char kRequest[] = "a NOOP\r\n";
constexpr char kAnswer[] = "a OK NOOP completed";

struct TOptions {
  int Threads = 8;
  double Seconds = 2.0;
  std::vector<int> Clients{1, 10, 100};
  std::vector<int> Depths{1, 16};
};

[[noreturn]] void Fail(const char* AWhat) {
  std::fprintf(stderr, "qx_imap_noopload: %s: %s\n", AWhat, std::strerror(errno));
  std::exit(1);
}

struct TClientConnection {
  int Fd = -1;
  std::string Input;
  std::deque<TClock::time_point> SentAt;  // one per NOOP in flight
};

// Blocking connect and greeting, then non-blocking for the run.
TClientConnection OpenConnection(int APort) {
  TClientConnection Result;
  Result.Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Result.Fd < 0) Fail("socket");
  const int One = 1;
  ::setsockopt(Result.Fd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(uint16_t(APort));
  if (::connect(Result.Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0) Fail("connect");
  char Buffer[256];
  std::string Greeting;
  while (Greeting.find('\n') == std::string::npos) {
    pollfd Poll{Result.Fd, POLLIN, 0};
    if (::poll(&Poll, 1, 10000) != 1) Fail("greeting wait");
    const ssize_t Got = ::recv(Result.Fd, Buffer, sizeof(Buffer), 0);
    if (Got <= 0) Fail("greeting");
    Greeting.append(Buffer, size_t(Got));
  }
  const int Flags = ::fcntl(Result.Fd, F_GETFL);
  ::fcntl(Result.Fd, F_SETFL, Flags | O_NONBLOCK);
  return Result;
}

void SendNoops(TClientConnection& AConnection, int ACount, TClock::time_point ANow) {
  std::string Data;
  for (int I = 0; I < ACount; ++I) {
    Data += kRequest;
    AConnection.SentAt.push_back(ANow);
  }
  // A few dozen bytes always fit a loopback socket's buffer.
  if (::send(AConnection.Fd, Data.data(), Data.size(), MSG_NOSIGNAL) != ssize_t(Data.size())) Fail("send");
}

void Measure(qx::TqxImap4Server& AServer, const TOptions& AOptions, int AClients, int ADepth) {
  std::vector<TClientConnection> Connections;
  Connections.reserve(size_t(AClients));
  for (int I = 0; I < AClients; ++I) Connections.push_back(OpenConnection(AServer.Port()));
  const int Epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t I = 0; I < Connections.size(); ++I) {
    epoll_event Event{};
    Event.events = EPOLLIN;
    Event.data.u64 = I;
    ::epoll_ctl(Epoll, EPOLL_CTL_ADD, Connections[I].Fd, &Event);
  }

  std::vector<double> Latencies;
  Latencies.reserve(1u << 22);
  std::vector<epoll_event> Events(1024);
  char Buffer[65536];
  const TClock::time_point Start = TClock::now();
  const TClock::time_point Deadline =
      Start + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(AOptions.Seconds));
  for (auto& Connection : Connections) SendNoops(Connection, ADepth, Start);
  size_t InFlight = size_t(AClients) * size_t(ADepth);
  while (InFlight > 0) {
    const int Count = ::epoll_wait(Epoll, Events.data(), int(Events.size()), 10000);
    if (Count <= 0) Fail("answer wait");
    const TClock::time_point Now = TClock::now();
    for (int E = 0; E < Count; ++E) {
      TClientConnection& Connection = Connections[Events[E].data.u64];
      const ssize_t Got = ::recv(Connection.Fd, Buffer, sizeof(Buffer), 0);
      if (Got <= 0) {
        if (Got < 0 && errno == EAGAIN) continue;
        Fail("recv");
      }
      Connection.Input.append(Buffer, size_t(Got));
      int Answered = 0;
      size_t LineStart = 0;
      for (size_t End; (End = Connection.Input.find("\r\n", LineStart)) != std::string::npos; LineStart = End + 2) {
        if (Connection.Input.compare(LineStart, End - LineStart, kAnswer) != 0) {
          std::fprintf(stderr, "unexpected answer: %s\n", Connection.Input.substr(LineStart, End - LineStart).c_str());
          std::exit(1);
        }
        Latencies.push_back(std::chrono::duration<double, std::micro>(Now - Connection.SentAt.front()).count());
        Connection.SentAt.pop_front();
        ++Answered;
      }
      Connection.Input.erase(0, LineStart);
      if (Now < Deadline)
        SendNoops(Connection, Answered, Now);
      else
        InFlight -= size_t(Answered);
    }
  }
  const double Elapsed = std::chrono::duration<double>(TClock::now() - Start).count();
  const double P50 = Percentile(Latencies, 0.50);
  const double P99 = Percentile(Latencies, 0.99);
  std::printf("C=%-4d depth=%-3d %-9s %9zu NOOPs in %.2f s: %9.0f NOOP/s, p50 %6.0f us, p99 %6.0f us\n", AClients,
              ADepth, AServer.TcpNoDelay() ? "nodelay" : "nagle", Latencies.size(), Elapsed,
              double(Latencies.size()) / Elapsed, P50, P99);
  std::fflush(stdout);

  ::close(Epoll);
  for (auto& Connection : Connections) ::close(Connection.Fd);
  const TClock::time_point CloseDeadline = TClock::now() + std::chrono::seconds(30);
  while (AServer.ConnectionCount() > 0 && TClock::now() < CloseDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions Options;
  for (int I = 1; I + 1 < argc; I += 2) {
    const std::string Name = argv[I];
    const std::string Value = argv[I + 1];
    if (Name == "--threads") {
      Options.Threads = std::stoi(Value);
    } else if (Name == "--seconds") {
      Options.Seconds = std::stod(Value);
    } else if (Name == "--clients") {
      Options.Clients = ParseIntList(Value);
    } else if (Name == "--depths") {
      Options.Depths = ParseIntList(Value);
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
  qx::TqxImap4Server Server;
  Server.SetLocalBinding("127.0.0.1");
  Server.SetPort(FreeLoopbackPort());
  Server.SetSessionTimeOut(0);
  Server.SetMaxConnectionQueue(1024);
  Server.SetMaxThreadCount(Options.Threads);
  Server.SetMinThreadCount(Options.Threads);
  Server.OnServerError = [](qx::TqxTcpServer&, qx::TqxUserConnection*, const std::exception& E) {
    std::fprintf(stderr, "server error: %s\n", E.what());
  };
  std::printf("IMAP NOOP load: %d workers, %.1f s per run, client and server in one process\n", Options.Threads,
              Options.Seconds);
  // Each case with and without TCP_NODELAY on the server's sockets.
  for (const int Depth : Options.Depths)
    for (const int Clients : Options.Clients)
      for (const bool NoDelay : {true, false}) {
        Server.SetTcpNoDelay(NoDelay);
        Server.Start();
        Measure(Server, Options, Clients, Depth);
        Server.Stop();
      }
  return 0;
}
