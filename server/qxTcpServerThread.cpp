#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/qxTcpServer.h"

namespace qx {

namespace {

// Notice ids of the thread's own descriptors; connections count from 16.
constexpr uint64_t cStopNotice = 1;
constexpr uint64_t cTimerNotice = 2;
constexpr uint64_t cListenerNotice = 3;
constexpr uint64_t cLaterNotice = 4;
constexpr uint64_t cLimitsNotice = 5;
constexpr uint64_t cAcceptNotice = 6;
constexpr int cEventBatch = 256;

void CloseDescriptor(int& AHandle) noexcept {
  if (AHandle >= 0) ::close(AHandle);
  AHandle = -1;
}

void AddToEpoll(int AEpoll, int AHandle, uint64_t AId) {
  epoll_event Event{};
  Event.events = EPOLLIN;
  Event.data.u64 = AId;
  if (::epoll_ctl(AEpoll, EPOLL_CTL_ADD, AHandle, &Event) != 0) RaiseSocketError(errno);
}

void DrainCounter(int AHandle) noexcept {
  uint64_t Count;
  while (::read(AHandle, &Count, sizeof(Count)) < 0 && errno == EINTR) {
  }
}

void ArmTimerFd(int AHandle, uint64_t AMilliseconds, bool APeriodic) noexcept {
  itimerspec Interval{};
  Interval.it_value.tv_sec = time_t(AMilliseconds / 1000);
  Interval.it_value.tv_nsec = long(AMilliseconds % 1000) * 1000000L;
  if (APeriodic) Interval.it_interval = Interval.it_value;
  ::timerfd_settime(AHandle, 0, &Interval, nullptr);
}

// The backlog the listener gets: the system's own ceiling for it
// (net.core.somaxconn) unless more is asked for; a short queue drops
// clients under a burst of connections long before the server is busy.
int ListenBacklog(int AAsked) {
  int System = SOMAXCONN;
  if (std::FILE* File = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    int Value = 0;
    if (std::fscanf(File, "%d", &Value) == 1 && Value > 0) System = Value;
    std::fclose(File);
  }
  return std::max(AAsked, System);
}

std::string ResourceText(int AError, uint64_t ARefused) {
  return "Accepting paused, out of resources (" + std::string(std::strerror(AError)) + "); " +
         std::to_string(ARefused) + " attempt(s) refused since the last report";
}

}  // namespace

TqxTcpServerThread::TqxTcpServerThread(TqxTcpServer& AServer) : FServer(AServer) {
  FStopEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FStopEvent < 0) RaiseSocketError(errno);
}

TqxTcpServerThread::~TqxTcpServerThread() {
  WaitFor();
  CloseDescriptor(FTimer);
  CloseDescriptor(FLaterTimer);
  CloseDescriptor(FLimitsTimer);
  CloseDescriptor(FAcceptTimer);
  CloseDescriptor(FEpoll);
  CloseDescriptor(FStopEvent);
}

void TqxTcpServerThread::ResumeAndWaitStarted() {
  {
    std::lock_guard Guard(FStartLock);
    FStarting = true;
    FStartedSignalled = false;
    FStartFailed = false;
    FStartErrorText.clear();
    FStartErrorCode = 0;
  }
  FThread = std::thread([this] { Execute(); });
  std::unique_lock Guard(FStartLock);
  FStartedEvent.wait(Guard, [this] { return FStartedSignalled; });
}

void TqxTcpServerThread::SignalStop() {
  const uint64_t One = 1;
  while (::write(FStopEvent, &One, sizeof(One)) < 0 && errno == EINTR) {
  }
}

void TqxTcpServerThread::WaitFor() {
  if (FThread.joinable()) FThread.join();
}

void TqxTcpServerThread::SignalStarted() {
  std::lock_guard Guard(FStartLock);
  FStartedSignalled = true;
  FStartedEvent.notify_all();
}

void TqxTcpServerThread::RecordError(const std::exception& E) noexcept {
  {
    std::lock_guard Guard(FStartLock);
    if (FStarting) {
      FStartFailed = true;
      FStartErrorText = E.what();
      if (const auto* SocketError = dynamic_cast<const EqxSocketError*>(&E))
        FStartErrorCode = SocketError->ErrorCode();
    }
  }
  FServer.ReportError(nullptr, E);
}

void TqxTcpServerThread::Execute() {
  try {
    {
      std::lock_guard Guard(FServer.FLock);
      FRegistry.clear();
    }
    Setup();
    if (const int TimeOut = FServer.SessionTimeOut(); TimeOut > 0) {
      std::lock_guard Guard(FServer.FLock);
      ArmTimer(uint32_t(TimeOut));
    }
    ArmLimitsTimer();
    SignalStarted();
    Loop();
  } catch (const std::exception& E) {
    RecordError(E);
  }
  try {
    Shutdown();
  } catch (const std::exception& E) {
    RecordError(E);
  }
  SignalStarted();
}

void TqxTcpServerThread::Setup() {
  const std::string& UnixPath = FServer.UnixSocketPath();
  if (UnixPath.empty() && FServer.Port() < 0) RaiseSocketError(cInvalidPort, cInvalidPortErrorCode);
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) RaiseSocketError(errno);
  FTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (FTimer < 0) RaiseSocketError(errno);
  {
    std::lock_guard Guard(FServer.FLock);
    FLaterTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  }
  if (FLaterTimer < 0) RaiseSocketError(errno);
  FLimitsTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (FLimitsTimer < 0) RaiseSocketError(errno);
  {
    std::lock_guard Guard(FServer.FLock);
    FAcceptTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  }
  if (FAcceptTimer < 0) RaiseSocketError(errno);
  AddToEpoll(FEpoll, FLimitsTimer, cLimitsNotice);
  AddToEpoll(FEpoll, FAcceptTimer, cAcceptNotice);
  AddToEpoll(FEpoll, FStopEvent, cStopNotice);
  AddToEpoll(FEpoll, FTimer, cTimerNotice);
  AddToEpoll(FEpoll, FLaterTimer, cLaterNotice);
  if (!UnixPath.empty()) {
    SetupUnixListener(UnixPath);
    return;
  }

  auto Address = TqxIPAddress::CreateBinding(FServer.LocalBinding(), FServer.UseIpV6());
  const int Handle = ::socket(Address->Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (Handle < 0) RaiseSocketError(errno);
  FListener.SetHandle(Handle, Address->Family());
  // Lets a restarted server bind while connections of its last run linger
  // in TIME_WAIT; a port with a live listener still fails to bind.
  const int On = 1;
  if (::setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &On, sizeof(On)) != 0) RaiseSocketError(errno);
  // An IPv6 listener takes IPv4 clients too, whatever the system's default
  // (net.ipv6.bindv6only); they arrive as IPv4-mapped addresses.
  if (Address->Family() == AF_INET6) {
    const int Off = 0;
    if (::setsockopt(Handle, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof(Off)) != 0) RaiseSocketError(errno);
  }
  Address->SetPort(FServer.Port());
  if (::bind(Handle, Address->Address(), Address->AddressLength()) != 0) RaiseSocketError(errno);
  AddToEpoll(FEpoll, Handle, cListenerNotice);
  if (::listen(Handle, ListenBacklog(FServer.MaxConnectionQueue())) != 0) RaiseSocketError(errno);
  auto Bound = TqxIPAddress::CreateForFamily(Address->Family());
  socklen_t Length = Bound->AddressLength();
  if (::getsockname(Handle, Bound->Address(), &Length) != 0) RaiseSocketError(errno);
  FServer.FBoundPort.store(Bound->Port());
}

void TqxTcpServerThread::SetupUnixListener(const std::string& APath) {
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  if (APath.size() >= sizeof(Address.sun_path)) RaiseSocketError(ENAMETOOLONG);
  std::memcpy(Address.sun_path, APath.c_str(), APath.size() + 1);
  const int Handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Handle < 0) RaiseSocketError(errno);
  FListener.SetHandle(Handle, AF_UNIX);
  // A socket left by a run that did not stop cleanly; anything else at the
  // path is not ours to remove, and bind reports it.
  struct stat Info {};
  if (::lstat(APath.c_str(), &Info) == 0 && S_ISSOCK(Info.st_mode)) ::unlink(APath.c_str());
  // umask is the process's, shared with every thread: the mode is set
  // after bind instead. Connecting needs write access, which the usual
  // umask gives no one but the owner meanwhile.
  if (::bind(Handle, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0) RaiseSocketError(errno);
  FUnixPath = APath;
  if (::chmod(APath.c_str(), mode_t(FServer.UnixSocketMode())) != 0) RaiseSocketError(errno);
  AddToEpoll(FEpoll, Handle, cListenerNotice);
  if (::listen(Handle, ListenBacklog(FServer.MaxConnectionQueue())) != 0) RaiseSocketError(errno);
}

void TqxTcpServerThread::Loop() {
  epoll_event Events[cEventBatch];
  for (;;) {
    const int Count = ::epoll_wait(FEpoll, Events, cEventBatch, -1);
    if (Count < 0) {
      if (errno == EINTR) continue;
      RaiseSocketError(errno);
    }
    bool StopSignalled = false;
    for (int I = 0; I < Count; ++I) {
      const uint64_t Id = Events[I].data.u64;
      try {
        switch (Id) {
          case cStopNotice:
            DrainCounter(FStopEvent);
            StopSignalled = true;
            break;
          case cTimerNotice:
            DrainCounter(FTimer);
            FServer.CheckSessionTimeOut(FServer.CurrentTickCount());
            break;
          case cListenerNotice:
            AcceptPending();
            break;
          case cAcceptNotice:
            DrainCounter(FAcceptTimer);
            ResumeAccepting();
            break;
          case cLimitsNotice:
            DrainCounter(FLimitsTimer);
            FServer.CheckConnectionDeadlines(TqxTimerQueue::Now());
            break;
          case cLaterNotice:
            DrainCounter(FLaterTimer);
            RunDueActions();
            break;
          default:
            HandleConnectionNotice(Id, Events[I].events);
            break;
        }
      } catch (const std::exception& E) {
        FServer.ReportError(nullptr, E);
      }
    }
    if (StopSignalled) return;
  }
}

void TqxTcpServerThread::HandleConnectionNotice(uint64_t AId, uint32_t AEvents) {
  std::shared_ptr<IqxUserConnection> Ref;
  {
    std::lock_guard Guard(FServer.FLock);
    const auto Found = FRegistry.find(AId);
    if (Found == FRegistry.end()) return;
    Ref = Found->second;
  }
  TqxUserConnection& Connection = Ref->GetConnection();
  const TqxUserConnection::TqxNoticeAction Action = Connection.TakeNotice(AEvents);
  if (Action.Close) {
    FServer.InternalCloseConnection(&Connection, false);
    return;
  }
  if (Action.Read) FServer.QueueWork(Ref, TqxTcpServerWorkItem::wkRead);
  if (Action.Write) FServer.QueueWork(Ref, TqxTcpServerWorkItem::wkWrite);
}

void TqxTcpServerThread::ArmTimer(uint32_t AMilliseconds) {
  if (FTimer < 0) return;
  itimerspec Interval{};
  Interval.it_value.tv_sec = time_t(AMilliseconds / 1000);
  Interval.it_value.tv_nsec = long(AMilliseconds % 1000) * 1000000L;
  ::timerfd_settime(FTimer, 0, &Interval, nullptr);
}

void TqxTcpServerThread::ArmLaterTimer(uint64_t ADue) {
  if (FLaterTimer < 0) return;
  itimerspec When{};
  When.it_value.tv_sec = time_t(ADue / 1000);
  When.it_value.tv_nsec = long(ADue % 1000) * 1000000L;
  // Absolute: a time already past fires at once.
  ::timerfd_settime(FLaterTimer, TFD_TIMER_ABSTIME, &When, nullptr);
}

void TqxTcpServerThread::RunDueActions() {
  std::vector<TqxTimerQueue::TqxAction> Due;
  {
    std::lock_guard Guard(FServer.FLock);
    Due = FLater.TakeDue(TqxTimerQueue::Now());
    if (const auto Next = FLater.NextDue()) ArmLaterTimer(*Next);
  }
  // Each only queues work; one that fails must not lose the others.
  for (TqxTimerQueue::TqxAction& Action : Due) {
    try {
      Action();
    } catch (const std::exception& E) {
      FServer.ReportError(nullptr, E);
    }
  }
}

void TqxTcpServerThread::AcceptPending() {
  for (;;) {
    int Error = 0;
    switch (FServer.AcceptConnection(*this, Error)) {
      case TqxTcpServer::TqxAcceptResult::arQueueEmpty:
        return;
      case TqxTcpServer::TqxAcceptResult::arOutOfResources:
        PauseAccepting(Error);
        return;
      case TqxTcpServer::TqxAcceptResult::arAccepted:
        if (FRefusedInPause > 0) {
          FServer.ReportError(nullptr, EqxTcpServerError("Accepting again after " + std::to_string(FRefusedInPause) +
                                                             " refused attempt(s)",
                                                         cAcceptResumedErrorCode));
          FRefusedInPause = 0;
          FRefusedSinceLog = 0;
          FLastResourceLog = 0;
        }
        [[fallthrough]];
      case TqxTcpServer::TqxAcceptResult::arFailed:
        if (!ListenerReady()) return;
        break;
    }
  }
}

bool TqxTcpServerThread::ListenerReady() const {
  pollfd Poll{FListener.Handle(), POLLIN, 0};
  return ::poll(&Poll, 1, 0) == 1 && (Poll.revents & POLLIN) != 0;
}

void TqxTcpServerThread::PauseAccepting(int AError) {
  ++FRefusedInPause;
  ++FRefusedSinceLog;
  const uint64_t Now = TqxTimerQueue::Now();
  if (FLastResourceLog == 0 || Now - FLastResourceLog >= uint64_t(FServer.ResourceLogInterval())) {
    FServer.ReportError(nullptr, EqxTcpServerError(ResourceText(AError, FRefusedSinceLog), cAcceptPausedErrorCode));
    FLastResourceLog = Now;
    FRefusedSinceLog = 0;
  }
  // Level-triggered, the waiting peer would wake this thread again at
  // once, and again: the listener is left out until the retry.
  epoll_event Event{};
  Event.data.u64 = cListenerNotice;
  ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, FListener.Handle(), &Event);
  std::lock_guard Guard(FServer.FLock);
  FAcceptPaused.store(true);
  ArmTimerFd(FAcceptTimer, uint64_t(FServer.AcceptRetryInterval()), false);
}

void TqxTcpServerThread::ResumeAccepting() {
  {
    std::lock_guard Guard(FServer.FLock);
    if (!FAcceptPaused.exchange(false)) return;
  }
  epoll_event Event{};
  Event.events = EPOLLIN;
  Event.data.u64 = cListenerNotice;
  if (::epoll_ctl(FEpoll, EPOLL_CTL_MOD, FListener.Handle(), &Event) != 0) RaiseSocketError(errno);
  if (ListenerReady()) AcceptPending();
}

void TqxTcpServerThread::WakeAccepting() {
  if (FAcceptTimer < 0) return;
  itimerspec Soon{};
  // The smallest time that still arms the timer.
  Soon.it_value.tv_nsec = 1;
  ::timerfd_settime(FAcceptTimer, 0, &Soon, nullptr);
}

void TqxTcpServerThread::ArmLimitsTimer() {
  int Shortest = 0;
  for (const int TimeOut : {FServer.LineTimeOut(), FServer.LoginTimeOut()})
    if (TimeOut > 0 && (Shortest == 0 || TimeOut < Shortest)) Shortest = TimeOut;
  if (Shortest == 0) return;
  // A deadline is noticed within a quarter of the shortest limit (at most
  // a second late): a scan of the registry, not a timer per connection.
  ArmTimerFd(FLimitsTimer, uint64_t(std::clamp(Shortest / 4, 10, 1000)), true);
}

void TqxTcpServerThread::Shutdown() {
  {
    std::lock_guard Guard(FServer.FLock);
    ArmTimer(0);
    FLater.Clear();
  }
  FServer.FBoundPort.store(0);
  FListener.Close();
  if (!FUnixPath.empty()) {
    ::unlink(FUnixPath.c_str());
    FUnixPath.clear();
  }
  for (;;) {
    std::shared_ptr<IqxUserConnection> Ref;
    {
      std::lock_guard Guard(FServer.FLock);
      if (FRegistry.empty()) break;
      const auto Last = FRegistry.begin();
      Ref = std::move(Last->second);
      FRegistry.erase(Last);
    }
    TqxUserConnection& Connection = Ref->GetConnection();
    FServer.ReleaseGuardCount(Connection);
    FServer.ReleaseConnectionCount(Connection);
    FServer.SayGoodbye(Connection, TqxFarewell::fwShutdown);
    // One connection that fails to close must not keep the others open.
    try {
      Connection.Abort();
      Connection.Close(false);
    } catch (const std::exception& E) {
      FServer.ReportError(&Connection, E);
    }
    try {
      FServer.DoCloseConnection(Connection);
    } catch (const std::exception& E) {
      FServer.ReportError(&Connection, E);
    }
  }
  {
    std::lock_guard Guard(FServer.FLock);
    FLater.Clear();
    CloseDescriptor(FTimer);
    CloseDescriptor(FLaterTimer);
    CloseDescriptor(FAcceptTimer);
  }
  CloseDescriptor(FLimitsTimer);
  CloseDescriptor(FEpoll);
}

}  // namespace qx
