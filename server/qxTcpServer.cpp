#include "server/qxTcpServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/qxTickCount.h"

namespace qx {

TqxTcpServer::TqxTcpServer() { SocketStartup(); }

TqxTcpServer::~TqxTcpServer() {
  try {
    Stop();
  } catch (...) {
  }
  SetGuard(nullptr);
  CleanupServer();
  SocketCleanup();
}

TqxThreadPool& TqxTcpServer::ThreadPool() {
  // Made on first use rather than in the constructor, where an override of
  // CreateThreadPool could not yet be reached.
  std::call_once(FPoolOnce, [this] { FThreadPool = CreateThreadPool(); });
  return *FThreadPool;
}

void TqxTcpServer::SetBatchSize(int AValue) { FBatchSize.store(AValue); }

void TqxTcpServer::SetSessionTimeOut(int AValue) noexcept {
  if (AValue >= cMinSessionTimeOut || AValue <= 0) FSessionTimeOut.store(AValue);
}

void TqxTcpServer::SetGuard(TqxServerGuard* AGuard) {
  TqxServerGuard* Old = FGuard.exchange(AGuard);
  if (Old == AGuard) return;
  if (Old) Old->RemoveFreeNotification(this);
  if (AGuard)
    AGuard->AddFreeNotification(this, [this, AGuard](TqxComponent&) {
      TqxServerGuard* Expected = AGuard;
      FGuard.compare_exchange_strong(Expected, nullptr);
    });
}

int TqxTcpServer::ConnectionCount() const {
  std::lock_guard Guard(FLock);
  return FThread ? int(FThread->FRegistry.size()) : 0;
}

void TqxTcpServer::Start() {
  if (Active()) throw EqxTcpServerError(cServerStarted, cServerStartedErrorCode);
  DoStarting();
  ThreadPool();
  TqxTcpServerThread* Thread;
  {
    auto Created = std::make_unique<TqxTcpServerThread>(*this);
    std::lock_guard Guard(FLock);
    FThread = std::move(Created);
    Thread = FThread.get();
  }
  FActive.store(true);
  try {
    Thread->ResumeAndWaitStarted();
    bool Failed;
    std::string Text;
    int Code;
    {
      std::lock_guard Guard(Thread->FStartLock);
      Thread->FStarting = false;
      Failed = Thread->FStartFailed;
      Text = Thread->FStartErrorText;
      Code = Thread->FStartErrorCode;
    }
    if (Failed || !Text.empty() || Code != 0)
      throw EqxTcpServerError(Text.empty() ? cServerStartError : Text, Code == 0 ? cServerStartErrorCode : Code);
  } catch (...) {
    InternalStop();
    throw;
  }
  DoStart();
}

void TqxTcpServer::Stop() {
  if (!Active()) return;
  InternalStop();
  DoStop();
}

void TqxTcpServer::InternalStop() {
  FStopping.store(true);
  struct TqxRelease {
    TqxTcpServer& Server;
    ~TqxRelease() {
      std::unique_ptr<TqxTcpServerThread> Thread;
      {
        std::lock_guard Guard(Server.FLock);
        Thread = std::move(Server.FThread);
      }
      Server.FActive.store(false);
      Server.FStopping.store(false);
    }
  } Release{*this};

  ThreadPool().StopAll();
  TqxTcpServerThread* Thread;
  {
    std::lock_guard Guard(FLock);
    Thread = FThread.get();
  }
  if (Thread) {
    Thread->SignalStop();
    Thread->WaitFor();
  }
}

void TqxTcpServer::CloseConnection(TqxUserConnection& AConnection) {
  if (!Active()) throw EqxTcpServerError(cServerNotStarted, cServerNotStartedErrorCode);
  InternalCloseConnection(&AConnection, true);
}

void TqxTcpServer::InternalCloseConnection(TqxUserConnection* AConnection, bool ANotifyPeer) {
  if (!AConnection) return;
  std::shared_ptr<IqxUserConnection> Ref;
  {
    std::lock_guard Guard(FLock);
    if (FThread) {
      const auto Found = FThread->FRegistry.find(AConnection->FNoticeId);
      if (Found != FThread->FRegistry.end() && &Found->second->GetConnection() == AConnection) {
        Ref = std::move(Found->second);
        FThread->FRegistry.erase(Found);
        // A descriptor has come free.
        if (FThread->FAcceptPaused.load()) FThread->WakeAccepting();
      }
    }
  }
  if (!Ref) return;
  ReleaseGuardCount(*AConnection);
  ReleaseConnectionCount(*AConnection);
  AConnection->Abort();
  // OnCloseConnection follows every registered connection out, also when
  // the close itself failed.
  try {
    AConnection->Close(ANotifyPeer);
  } catch (...) {
    DoCloseConnection(*AConnection);
    throw;
  }
  DoCloseConnection(*AConnection);
}

void TqxTcpServer::ReleaseConnectionCount(TqxUserConnection& AConnection) noexcept {
  if (AConnection.FCounted.exchange(false)) TqxTcpServerCounterSet::Add(FCounters->CurrentConnections, -1);
}

void TqxTcpServer::ReleaseGuardCount(TqxUserConnection& AConnection) noexcept {
  if (!AConnection.FGuardAdmitted.exchange(false)) return;
  try {
    if (TqxServerGuard* Guard = this->Guard()) Guard->ConnectionClosed(AConnection.PeerIP());
  } catch (const std::exception& E) {
    ReportError(&AConnection, E);
  }
}

uint32_t TqxTcpServer::CheckSessionTimeOut(uint32_t ANow) {
  std::vector<std::shared_ptr<IqxUserConnection>> Expired;
  uint32_t Next;
  {
    std::lock_guard Guard(FLock);
    if (!FThread) return 0;
    FThread->ArmTimer(0);
    const int TimeOut = SessionTimeOut();
    if (TimeOut <= 0) return 0;
    const uint32_t Limit = uint32_t(TimeOut);
    Next = Limit;
    for (const auto& [Id, Ref] : FThread->FRegistry) {
      const TqxUserConnection& Connection = Ref->GetConnection();
      uint32_t Idle = ANow - Connection.LastActivity();
      // A worker may stamp an activity after ANow was read; that wraps to a
      // huge idle time and must count as none.
      if (Idle > 0x80000000u) Idle = 0;
      const uint32_t ConnectionLimit = std::max(Limit, Connection.TimeOutFloor());
      if (Idle > uint32_t(cMinSessionTimeOut) && Idle > ConnectionLimit) {
        Expired.push_back(Ref);
      } else {
        const uint32_t Remaining = ConnectionLimit - Idle;
        if (Remaining < Next) Next = Remaining;
      }
    }
    // A zero interval would disarm the timer instead of firing at once.
    if (Next == 0) Next = 1;
    FThread->ArmTimer(Next);
  }
  for (const auto& Ref : Expired) {
    TqxUserConnection& Connection = Ref->GetConnection();
    try {
      InternalCloseConnection(&Connection, true);
    } catch (const EqxSocketError&) {
    } catch (const std::exception& E) {
      ReportError(&Connection, E);
    }
  }
  return Next;
}

uint32_t TqxTcpServer::CurrentTickCount() { return GetTickCount(); }

TqxTcpServer::TqxAcceptResult TqxTcpServer::AcceptConnection(TqxTcpServerThread& AThread, int& AError) {
  std::shared_ptr<TqxUserConnection> Connection;
  bool PeerTaken = false;
  try {
    Connection = CreateConnection();
    if (!Connection) throw EqxTcpServerError(cConnectionNotCreated, cConnectionNotCreatedErrorCode);
    Connection->FNoticeId = AThread.FNextNoticeId++;
    Connection->FCounters = FCounters;
    size_t Open;
    {
      std::lock_guard Guard(FLock);
      AThread.FRegistry.emplace(Connection->FNoticeId, Connection);
      Open = AThread.FRegistry.size();
    }
    std::lock_guard ConnectionGuard(Connection->ConnectionLock());
    Connection->Socket().SetHandle(AThread.FListener.Handle(), AThread.FListener.Family());
    InitConnectionStream(*Connection);
    Connection->SetBatchSize(BatchSize());
    // Each read step takes a bounded bite; the rest is read on the next notice.
    Connection->SetReadLimit(std::max<int64_t>(cMaxReadPerStep, BatchSize()));
    Connection->SetBitsPerSec(BitsPerSec());
    Connection->SetUseIpV6(UseIpV6());
    Connection->OnReady = [this](TqxConnection* Sender) {
      if (auto* User = dynamic_cast<TqxUserConnection*>(Sender)) ConnectionReady(*User);
    };
    Connection->FOnOutput = [this](TqxUserConnection& AUser, std::string_view AData) { DoSendData(AUser, AData); };
    TqxNetworkStream& Stream = Connection->GetNetworkStream();
    try {
      Stream.Accept();
    } catch (const EqxSocketError& E) {
      const int Code = E.ErrorCode();
      if (Code == EAGAIN || Code == EWOULDBLOCK || Code == EMFILE || Code == ENFILE || Code == ENOBUFS ||
          Code == ENOMEM) {
        if (Connection->Socket().Handle() == AThread.FListener.Handle())
          Connection->Socket().SetHandle(TqxSocket::cInvalidHandle, 0);
        DiscardUnaccepted(AThread, *Connection);
        if (Code == EAGAIN || Code == EWOULDBLOCK) return TqxAcceptResult::arQueueEmpty;
        AError = Code;
        return TqxAcceptResult::arOutOfResources;
      }
      throw;
    }
    PeerTaken = true;
    if (TcpNoDelay()) {
      const int One = 1;
      // A socket that refuses it (not TCP) still works, only with Nagle.
      ::setsockopt(Connection->Socket().Handle(), IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
    }
    Connection->SetActive(true);
    Stream.AfterAccept();
    if (TqxServerGuard* Guard = this->Guard()) {
      // The port listened on, also when the system chose it (port 0).
      const int ListenPort = UnixSocketPath().empty() ? BoundPort() : Port();
      if (!Guard->CanConnect(Connection->PeerIP(), ListenPort)) {
        TqxTcpServerCounterSet::Add(FCounters->RefusedConnections);
        SayGoodbye(*Connection, TqxFarewell::fwAddressRefused);
        throw EqxTcpServerError(cConnectionBlocked, cConnectionBlockedErrorCode);
      }
      Connection->FGuardAdmitted.store(true);
    }
    if (const int Max = MaxConnections(); Max > 0 && Open > size_t(Max)) {
      TqxTcpServerCounterSet::Add(FCounters->RefusedConnections);
      SayGoodbye(*Connection, TqxFarewell::fwTooManyConnections);
      throw EqxTcpServerError(cTooManyConnections, cTooManyConnectionsErrorCode);
    }
    if (const int TimeOut = LoginTimeOut(); TimeOut > 0)
      Connection->FLoginDeadline.store(TqxTimerQueue::Now() + uint64_t(TimeOut));
    TqxTcpServerCounterSet::Add(FCounters->TotalConnections);
    TqxTcpServerCounterSet::Add(FCounters->CurrentConnections);
    Connection->FCounted.store(true);
    Connection->RegisterNotices(AThread.FEpoll, Connection->FNoticeId);
    Stream.NotifyReady();
    return TqxAcceptResult::arAccepted;
  } catch (const std::exception& E) {
    // The listener was only lent to the connection; closing must not reach it.
    if (Connection && Connection->Socket().Handle() == AThread.FListener.Handle())
      Connection->Socket().SetHandle(TqxSocket::cInvalidHandle, 0);
    // A peer left waiting would be reported again at once, and again: take
    // it off the queue and drop it.
    if (!PeerTaken) DropWaitingPeer(AThread.FListener.Handle());
    ReportError(Connection.get(), E);
    try {
      InternalCloseConnection(Connection.get(), false);
    } catch (const std::exception& E2) {
      ReportError(nullptr, E2);
    }
  }
  return TqxAcceptResult::arFailed;
}

void TqxTcpServer::DiscardUnaccepted(TqxTcpServerThread& AThread, TqxUserConnection& AConnection) noexcept {
  std::lock_guard Guard(FLock);
  AThread.FRegistry.erase(AConnection.FNoticeId);
}

void TqxTcpServer::SayGoodbye(TqxUserConnection& AConnection, TqxFarewell AReason) noexcept {
  try {
    SendFarewell(AConnection, AReason);
  } catch (...) {
    // A peer that cannot take the farewell is closed all the same.
  }
}

void TqxTcpServer::SendFarewell(TqxUserConnection&, TqxFarewell) {}

void TqxTcpServer::NoteLoggedIn(TqxUserConnection& AConnection) noexcept {
  AConnection.FLoggedIn.store(true);
  AConnection.FLoginDeadline.store(0);
}

void TqxTcpServer::NoteInputLine(TqxUserConnection& AConnection, bool AUnfinished) noexcept {
  if (!AUnfinished) {
    AConnection.FLineDeadline.store(0);
    return;
  }
  const int TimeOut = LineTimeOut();
  if (TimeOut <= 0) return;
  // Only the first byte of the line starts the clock: later bytes, however
  // few, do not move it.
  uint64_t None = 0;
  AConnection.FLineDeadline.compare_exchange_strong(None, TqxTimerQueue::Now() + uint64_t(TimeOut));
}

void TqxTcpServer::CheckConnectionDeadlines(uint64_t ANow) {
  std::vector<std::pair<std::shared_ptr<IqxUserConnection>, TqxFarewell>> Expired;
  {
    std::lock_guard Guard(FLock);
    if (!FThread) return;
    for (const auto& [Id, Ref] : FThread->FRegistry) {
      const TqxUserConnection& Connection = Ref->GetConnection();
      const uint64_t Login = Connection.FLoginDeadline.load();
      const uint64_t Line = Connection.FLineDeadline.load();
      if (Login != 0 && Login <= ANow && !Connection.LoggedIn())
        Expired.emplace_back(Ref, TqxFarewell::fwLoginTimeOut);
      else if (Line != 0 && Line <= ANow)
        Expired.emplace_back(Ref, TqxFarewell::fwLineTimeOut);
    }
  }
  for (const auto& [Ref, Reason] : Expired) {
    TqxUserConnection& Connection = Ref->GetConnection();
    SayGoodbye(Connection, Reason);
    if (Reason == TqxFarewell::fwLoginTimeOut)
      ReportError(&Connection, EqxTcpServerError(cLoginTimedOut, cLoginTimedOutErrorCode));
    else
      ReportError(&Connection, EqxTcpServerError(cLineTimedOut, cLineTimedOutErrorCode));
    try {
      InternalCloseConnection(&Connection, true);
    } catch (const EqxSocketError&) {
    } catch (const std::exception& E) {
      ReportError(&Connection, E);
    }
  }
}

void TqxTcpServer::DropWaitingPeer(int AListener) noexcept {
  const int Peer = ::accept4(AListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (Peer >= 0) ::close(Peer);
}

void TqxTcpServer::ConnectionReady(TqxUserConnection& AConnection) {
  // Once per connection: a stream installed later (STARTTLS) must not repeat it.
  AConnection.OnReady = nullptr;
  bool Handled = false;
  DoAcceptConnection(AConnection, Handled);
}

void TqxTcpServer::QueueWork(std::shared_ptr<IqxUserConnection> AConnection, TqxTcpServerWorkItem::TqxKind AKind) {
  QueueItem(std::make_unique<TqxTcpServerWorkItem>(*this, std::move(AConnection), AKind));
}

void TqxTcpServer::QueueAction(std::shared_ptr<IqxUserConnection> AConnection, TqxConnectionAction AAction) {
  QueueItem(std::make_unique<TqxTcpServerWorkItem>(*this, std::move(AConnection), std::move(AAction)));
}

bool TqxTcpServer::RunLater(TqxUserConnection& AConnection, uint32_t AMilliseconds, TqxConnectionAction AAction) {
  // Weak: a connection that closes meanwhile is not kept alive for it.
  std::weak_ptr<TqxUserConnection> Target = AConnection.weak_from_this();
  auto Fire = [this, Target, Action = std::move(AAction)]() mutable {
    if (const std::shared_ptr<TqxUserConnection> Connection = Target.lock(); Connection && Connection->Active())
      QueueAction(Connection, std::move(Action));
  };
  std::lock_guard Guard(FLock);
  if (!FThread || FStopping.load()) return false;
  const uint64_t Due = TqxTimerQueue::Now() + AMilliseconds;
  if (FThread->FLater.Add(Due, std::move(Fire))) FThread->ArmLaterTimer(Due);
  return true;
}

void TqxTcpServer::QueueReadStep(TqxUserConnection& AConnection) {
  QueueWork(AConnection.shared_from_this(), TqxTcpServerWorkItem::wkRead);
}

void TqxTcpServer::WatchOutput(TqxUserConnection& AConnection) {
  if (!AConnection.Active() || !AConnection.OutputPending()) return;
  if (AConnection.FOutputWatched.exchange(true)) return;
  ScheduleOutputCheck(AConnection, uint32_t(StalledOutputTimeOut()));
}

void TqxTcpServer::ScheduleOutputCheck(TqxUserConnection& AConnection, uint32_t AMilliseconds) {
  // One timer entry per connection with waiting output, not a worker.
  if (!RunLater(AConnection, AMilliseconds, [this](TqxUserConnection& AUser) { CheckStalledOutput(AUser); }))
    AConnection.FOutputWatched.store(false);
}

void TqxTcpServer::CheckStalledOutput(TqxUserConnection& AConnection) {
  if (!AConnection.OutputPending()) {
    AConnection.FOutputWatched.store(false);
    // Output may have begun to wait again just before the flag dropped.
    WatchOutput(AConnection);
    return;
  }
  const uint32_t Limit = uint32_t(StalledOutputTimeOut());
  uint32_t Stalled = GetTickCount() - AConnection.LastOutputProgress();
  if (Stalled > 0x80000000u) Stalled = 0;
  if (Stalled < Limit) {
    ScheduleOutputCheck(AConnection, Limit - Stalled);
    return;
  }
  ReportError(&AConnection, EqxTcpServerError(cOutputStalled, cOutputStalledErrorCode));
  InternalCloseConnection(&AConnection, false);
}

void TqxTcpServer::QueueItem(std::unique_ptr<TqxTcpServerWorkItem> AItem) {
  if (FStopping.load()) return;
  TqxUserConnection& Connection = AItem->Connection();
  AItem->CountQueued(FCounters);
  try {
    ThreadPool().QueueWorkItem(std::move(AItem));
  } catch (const std::exception& E) {
    // Without its work item the connection would never be served again.
    ReportError(&Connection, E);
    InternalCloseConnection(&Connection, true);
  }
}

void TqxTcpServer::ReportError(TqxUserConnection* AConnection, const std::exception& E) noexcept {
  try {
    DoServerError(AConnection, E);
  } catch (...) {
  }
}

void TqxTcpServer::DoServerError(TqxUserConnection* AConnection, const std::exception& E) {
  if (OnServerError) OnServerError(*this, AConnection, E);
}

void TqxTcpServer::DoCreateConnection(std::shared_ptr<TqxUserConnection>& AConnection) {
  if (OnCreateConnection) OnCreateConnection(*this, AConnection);
}

void TqxTcpServer::DoAcceptConnection(TqxUserConnection& AConnection, bool& Handled) {
  if (OnAcceptConnection) OnAcceptConnection(*this, AConnection, Handled);
}

void TqxTcpServer::DoCloseConnection(TqxUserConnection& AConnection) {
  if (OnCloseConnection) OnCloseConnection(*this, AConnection);
}

void TqxTcpServer::DoReadConnection(TqxUserConnection& AConnection, TqxStream& AData) {
  if (OnReadConnection) OnReadConnection(*this, AConnection, AData);
}

void TqxTcpServer::DoWriteConnection(TqxUserConnection& AConnection) {
  if (OnWriteConnection) OnWriteConnection(*this, AConnection);
}

void TqxTcpServer::DoSendData(TqxUserConnection& AConnection, std::string_view AData) {
  if (OnSendData) OnSendData(*this, AConnection, AData);
}

void TqxTcpServer::DoStarting() {
  if (OnStarting) OnStarting(*this);
}

void TqxTcpServer::DoStart() {
  if (OnStart) OnStart(*this);
}

void TqxTcpServer::DoStop() {
  if (OnStop) OnStop(*this);
}

void TqxTcpServer::CleanupServer() { FThreadPool.reset(); }

std::shared_ptr<TqxUserConnection> TqxTcpServer::CreateConnection() {
  std::shared_ptr<TqxUserConnection> Connection;
  DoCreateConnection(Connection);
  if (!Connection) Connection = CreateDefaultConnection();
  return Connection;
}

std::shared_ptr<TqxUserConnection> TqxTcpServer::CreateDefaultConnection() {
  return std::make_shared<TqxUserConnection>();
}

std::unique_ptr<TqxThreadPool> TqxTcpServer::CreateThreadPool() { return std::make_unique<TqxThreadPool>(); }

void TqxTcpServer::InitConnectionStream(TqxUserConnection& AConnection) {
  AConnection.SetNetworkStream(std::make_unique<TqxNetworkStream>());
}

}  // namespace qx
