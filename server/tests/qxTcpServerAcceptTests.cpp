// The accept loop when the process runs out of descriptors: a server in a
// child process with a small descriptor limit pauses accepting instead of
// spinning, reports the condition once per interval rather than per
// attempt, and takes the waiting peer by itself once a descriptor is free.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/qxTcpServer.h"
#include "testing/qxClient.h"
#include "testing/qxPatience.h"

// Present when UBSan checks dynamic types: it tests memory with a pipe on
// each new type it meets, which fails once the descriptors run out.
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void*, void*, void*) __attribute__((weak));

namespace qx::test {
namespace {

int OpenDescriptors() {
  int Count = 0;
  if (DIR* Dir = ::opendir("/proc/self/fd")) {
    while (const dirent* Entry = ::readdir(Dir)) Count += Entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(Dir);
  }
  return Count - 1;  // the directory's own descriptor
}

void WriteAll(int AFd, const std::string& AText) {
  size_t Done = 0;
  while (Done < AText.size()) {
    const ssize_t Wrote = ::write(AFd, AText.data() + Done, AText.size() - Done);
    if (Wrote <= 0) return;
    Done += size_t(Wrote);
  }
}

// The child: a server that greets each connection with "hi", reports its
// errors as "code message" lines on ALog and its port on APort, and stops
// when AStop reaches its end. Never returns.
[[noreturn]] void RunChildServer(int APort, int ALog, int AStop, int ASpare) {
  {
    TqxTcpServer Server;
    Server.SetLocalBinding("127.0.0.1");
    Server.SetPort(0);
    Server.SetSessionTimeOut(0);
    Server.SetAcceptRetryInterval(5);
    Server.SetResourceLogInterval(200);
    Server.OnServerError = [ALog](TqxTcpServer&, TqxUserConnection*, const std::exception& E) {
      const auto* Socket = dynamic_cast<const EqxSocketError*>(&E);
      WriteAll(ALog, std::to_string(Socket ? Socket->ErrorCode() : 0) + " " + E.what() + "\n");
    };
    Server.OnAcceptConnection = [](TqxTcpServer&, TqxUserConnection& AConnection, bool&) {
      TqxMemoryStream Hello(std::string("hi"));
      AConnection.WriteData(&Hello);
    };
    Server.Start();
    // Room for the test's first few clients, then no more.
    rlimit Limit{};
    ::getrlimit(RLIMIT_NOFILE, &Limit);
    Limit.rlim_cur = rlim_t(OpenDescriptors() + ASpare);
    if (::setrlimit(RLIMIT_NOFILE, &Limit) != 0) WriteAll(ALog, "setrlimit failed\n");
    WriteAll(APort, std::to_string(Server.BoundPort()) + "\n");
    char Byte;
    while (::read(AStop, &Byte, 1) > 0) {
    }
    Server.Stop();
  }
  ::_exit(0);
}

class TChildServer {
public:
  explicit TChildServer(int ASpare) {
    int Port[2], Log[2], Stop[2];
    EXPECT_EQ(::pipe2(Port, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(Log, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(Stop, O_CLOEXEC), 0);
    FPid = ::fork();
    if (FPid == 0) {
      ::close(Port[0]);
      ::close(Log[0]);
      ::close(Stop[1]);
      RunChildServer(Port[1], Log[1], Stop[0], ASpare);
    }
    ::close(Port[1]);
    ::close(Log[1]);
    ::close(Stop[0]);
    FLog = Log[0];
    FStop = Stop[1];
    std::string Text;
    char Byte;
    while (Text.find('\n') == std::string::npos && WaitReadable(Port[0]) && ::read(Port[0], &Byte, 1) == 1)
      Text += Byte;
    ::close(Port[0]);
    FPort = std::atoi(Text.c_str());
  }
  ~TChildServer() {
    ::close(FStop);
    // A bounded wait for the child's end: its pid as a descriptor to poll.
    const int PidFd = int(::syscall(SYS_pidfd_open, FPid, 0));
    bool Ended = PidFd >= 0 && WaitReadable(PidFd);
    if (!Ended) ::kill(FPid, SIGKILL);
    int Status = 0;
    ::waitpid(FPid, &Status, 0);
    EXPECT_TRUE(Ended && WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the child server did not stop cleanly";
    if (PidFd >= 0) ::close(PidFd);
    ::close(FLog);
  }
  TChildServer(const TChildServer&) = delete;
  TChildServer& operator=(const TChildServer&) = delete;

  int Port() const { return FPort; }
  int LogFd() const { return FLog; }

  // The next report line of the child; empty after cPatience.
  std::string NextLogLine() {
    for (;;) {
      if (const size_t End = FLogText.find('\n'); End != std::string::npos) {
        std::string Line = FLogText.substr(0, End);
        FLogText.erase(0, End + 1);
        return Line;
      }
      char Buffer[512];
      if (!WaitReadable(FLog)) return {};
      const ssize_t Got = ::read(FLog, Buffer, sizeof(Buffer));
      if (Got <= 0) return {};
      FLogText.append(Buffer, size_t(Got));
    }
  }
  static bool WaitReadable(int AFd) {
    pollfd Poll{AFd, POLLIN, 0};
    return ::poll(&Poll, 1, int(std::chrono::milliseconds(cPatience).count())) == 1;
  }

private:
  pid_t FPid = -1;
  int FLog = -1;
  int FStop = -1;
  int FPort = 0;
  std::string FLogText;
};

bool StartsWithCode(const std::string& ALine, int ACode) { return ALine.rfind(std::to_string(ACode) + " ", 0) == 0; }

// The number in "...; N attempt(s) refused since the last report".
int RefusedSinceLastReport(const std::string& ALine) {
  const size_t At = ALine.rfind("; ");
  return At == std::string::npos ? -1 : std::atoi(ALine.c_str() + At + 2);
}

TEST(TcpServerAcceptTest, OutOfDescriptors_PausesReportsPerIntervalAndRecoversByItself) {
  if (&__ubsan_handle_dynamic_type_cache_miss != nullptr)
    GTEST_SKIP() << "UBSan's type checks need free descriptors; the ThreadSanitizer build runs this";
  TChildServer Child(3);
  ASSERT_GT(Child.Port(), 0);
  // Clients are greeted until the descriptors run out; the one that is not
  // waits in the listener's queue while the child reports the pause.
  std::vector<std::unique_ptr<TClient>> Greeted;
  std::unique_ptr<TClient> Waiting;
  while (!Waiting && Greeted.size() < 64) {
    auto Client = std::make_unique<TClient>(Child.Port());
    ASSERT_TRUE(Client->Connected());
    pollfd Polls[2] = {{Client->Fd(), POLLIN, 0}, {Child.LogFd(), POLLIN, 0}};
    ASSERT_GT(::poll(Polls, 2, int(std::chrono::milliseconds(cPatience).count())), 0);
    if (Polls[0].revents & POLLIN) {
      ASSERT_EQ(Client->ReceiveSome(16), "hi") << Child.NextLogLine();
      Greeted.push_back(std::move(Client));
    } else {
      Waiting = std::move(Client);
    }
  }
  ASSERT_TRUE(Waiting);
  ASSERT_FALSE(Greeted.empty());
  const std::string First = Child.NextLogLine();
  ASSERT_TRUE(StartsWithCode(First, cAcceptPausedErrorCode)) << First;
  EXPECT_NE(First.find(std::strerror(EMFILE)), std::string::npos) << First;
  EXPECT_EQ(RefusedSinceLastReport(First), 1);
  // The next report comes an interval later and counts the retries in
  // between: one line for many attempts, not one per attempt.
  const std::string Second = Child.NextLogLine();
  ASSERT_TRUE(StartsWithCode(Second, cAcceptPausedErrorCode)) << Second;
  EXPECT_GT(RefusedSinceLastReport(Second), 3) << Second;

  // A descriptor comes free: the waiting client is taken without a new
  // connection to wake the listener.
  Greeted.front().reset();
  EXPECT_EQ(Waiting->ReceiveSome(16), "hi");
  std::string Line = Child.NextLogLine();
  while (StartsWithCode(Line, cAcceptPausedErrorCode)) Line = Child.NextLogLine();
  EXPECT_TRUE(StartsWithCode(Line, cAcceptResumedErrorCode)) << Line;
}

}  // namespace
}  // namespace qx::test
