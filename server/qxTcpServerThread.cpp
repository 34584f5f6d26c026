#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/qxTcpServer.h"

namespace qx {

namespace {

// Notice ids of the thread's own descriptors; connections count from 16.
constexpr uint64_t cStopNotice = 1;
constexpr uint64_t cTimerNotice = 2;
constexpr uint64_t cListenerNotice = 3;
constexpr uint64_t cLaterNotice = 4;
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

}  // namespace

TqxTcpServerThread::TqxTcpServerThread(TqxTcpServer& AServer) : FServer(AServer) {
  FStopEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FStopEvent < 0) RaiseSocketError(errno);
}

TqxTcpServerThread::~TqxTcpServerThread() {
  WaitFor();
  CloseDescriptor(FTimer);
  CloseDescriptor(FLaterTimer);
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
  if (UnixPath.empty() && FServer.Port() < 1) RaiseSocketError(cInvalidPort, cInvalidPortErrorCode);
  FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) RaiseSocketError(errno);
  FTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (FTimer < 0) RaiseSocketError(errno);
  {
    std::lock_guard Guard(FServer.FLock);
    FLaterTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  }
  if (FLaterTimer < 0) RaiseSocketError(errno);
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
  if (::listen(Handle, FServer.MaxConnectionQueue()) != 0) RaiseSocketError(errno);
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
  if (::listen(Handle, FServer.MaxConnectionQueue()) != 0) RaiseSocketError(errno);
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
            FServer.AcceptConnection(*this);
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

void TqxTcpServerThread::Shutdown() {
  {
    std::lock_guard Guard(FServer.FLock);
    ArmTimer(0);
    FLater.Clear();
  }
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
  }
  CloseDescriptor(FEpoll);
}

}  // namespace qx
