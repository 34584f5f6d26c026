#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/qxComponent.h"
#include "common/qxStream.h"
#include "net/qxSocket.h"
#include "net/qxSocketUtils.h"
#include "server/qxServerGuard.h"
#include "server/qxThreadPool.h"
#include "server/qxTimerQueue.h"

namespace qx {

class TqxTcpServer;
class TqxTcpServerThread;
class TqxUserConnection;

// The server's own conditions. The texts are the ones hosts and logs have
// always matched on, spelling included.
inline constexpr int cServerStartErrorCode = -299;
inline constexpr char cServerStartError[] = "An unknown error occured during starting the server";
inline constexpr int cServerStartedErrorCode = -300;
inline constexpr char cServerStarted[] = "The server is already started";
inline constexpr int cServerNotStartedErrorCode = -301;
inline constexpr char cServerNotStarted[] = "The server is not started";
inline constexpr int cConnectionBlockedErrorCode = -302;
inline constexpr char cConnectionBlocked[] = "Connection is blocked";
inline constexpr int cConnectionNotCreatedErrorCode = -303;
inline constexpr char cConnectionNotCreated[] = "Connection is not created";
inline constexpr int cOutputStalledErrorCode = -309;
inline constexpr char cOutputStalled[] = "The client took none of its output in time";
inline constexpr int cTooManyConnectionsErrorCode = -304;
inline constexpr char cTooManyConnections[] = "Too many connections";
inline constexpr int cLineTimedOutErrorCode = -305;
inline constexpr char cLineTimedOut[] = "Input line not finished in time";
inline constexpr int cLoginTimedOutErrorCode = -306;
inline constexpr char cLoginTimedOut[] = "Not logged in in time";
inline constexpr int cAcceptPausedErrorCode = -307;
inline constexpr int cAcceptResumedErrorCode = -308;

// Why the server closes a connection of its own accord; a protocol server
// says goodbye in its own words (TqxTcpServer::SendFarewell).
enum class TqxFarewell : uint8_t {
  fwTooManyConnections,  // the server's MaxConnections
  fwAddressRefused,      // the guard refused the peer's address
  fwLineTimeOut,         // a line not finished within LineTimeOut
  fwLoginTimeOut,        // not logged in within LoginTimeOut
  fwShutdown,            // the server stops
};

class EqxTcpServerError : public EqxSocketError {
public:
  using EqxSocketError::EqxSocketError;
};

// The shared handle of a server connection. The server's registry and every
// queued work item hold one (as std::shared_ptr<IqxUserConnection>), so a
// connection lives while it is registered or a work item for it is queued or
// running, even after it left the registry.
class IqxUserConnection {
public:
  virtual ~IqxUserConnection() = default;
  virtual TqxUserConnection& GetConnection() = 0;
};

// One accepted connection. Everything done to it (read, write, close) is
// serialised by its connection lock, a recursive lock that handlers may take
// again; a thread holding it may take the server lock, never the reverse.
// Created by the server (or an OnCreateConnection handler) as a shared_ptr.
class TqxUserConnection : public TqxConnection,
                          public IqxUserConnection,
                          public std::enable_shared_from_this<TqxUserConnection> {
public:
  TqxUserConnection();
  ~TqxUserConnection() override;

  TqxUserConnection& GetConnection() override { return *this; }

  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }
  std::recursive_mutex& ConnectionLock() { return FLock; }

  // CloseRequested with all output sent, or the peer closed (the stream's
  // NeedClose). Any thread.
  bool ShouldClose() override;
  void ReleaseResources() override;
  // Both run under the connection lock; Close also stops the socket's
  // readiness notices before the socket goes.
  void Close(bool ANotifyPeer) override;
  void CloseSession(bool ANotifyPeer) override;
  // Under the connection lock: notes the activity and appends everything
  // available now to ADestination.
  bool ReadData(TqxStream* ADestination) override;
  // Under the connection lock: appends ASource's bytes after its position to
  // PendingOutput and sends as much of PendingOutput as the socket takes.
  // True when nothing is left; false when the rest waits for the next write
  // notice. True without sending when the connection is no longer active.
  // Any thread; ASource stays the caller's.
  bool WriteData(TqxStream* ASource) override;
  // Bytes of output the socket has not taken yet. Any thread.
  int64_t PendingOutputSize();
  // Output waits for the client: in PendingOutput or in the stream (a TLS
  // record). Any thread.
  bool OutputPending();
  // Tick count when the client last took output, or when output began to
  // wait for it. Any thread.
  uint32_t LastOutputProgress() const noexcept { return FLastOutputProgress.load(std::memory_order_relaxed); }
  // WriteData, after which the server closes the connection at the end of
  // the work step that has sent the last of the output. Any thread.
  bool WriteDataAndClose(TqxStream* ASource);

  // Set by WriteDataAndClose; the server then closes after the current step.
  bool CloseRequested() const noexcept { return FCloseRequested.load(); }
  void SetCloseRequested(bool AValue) noexcept { FCloseRequested.store(AValue); }
  // Tick count (GetTickCount) of the last read or write; set at creation.
  // Any thread.
  uint32_t LastActivity() const noexcept { return FLastActivity.load(std::memory_order_relaxed); }
  void SetLastActivity(uint32_t ATick) noexcept { FLastActivity.store(ATick, std::memory_order_relaxed); }
  // A session time-out of at least this many milliseconds, whatever the
  // server's SessionTimeOut (0: the server's alone). For a client that
  // waits for news on purpose (IMAP IDLE). Any thread.
  uint32_t TimeOutFloor() const noexcept { return FTimeOutFloor.load(std::memory_order_relaxed); }
  void SetTimeOutFloor(uint32_t AMilliseconds) noexcept { FTimeOutFloor.store(AMilliseconds, std::memory_order_relaxed); }
  // Output the socket has not taken yet. Use under the connection lock.
  TqxMemoryStream& PendingOutput() { return FPendingOutput; }
  // Set once the peer has logged in (TqxTcpServer::NoteLoggedIn); from
  // then on the login time limit no longer applies. Any thread.
  bool LoggedIn() const noexcept { return FLoggedIn.load(); }

private:
  friend class TqxTcpServer;
  friend class TqxTcpServerThread;

  // What the network thread does about one readiness report.
  struct TqxNoticeAction {
    bool Read = false;
    bool Write = false;
    bool Close = false;
  };

  // Readiness bookkeeping. The notices keep the meaning of per-socket event
  // messages: read (off from its notice until the read step re-arms it),
  // write (armed only after a write found the socket full), close (once).
  // All of it runs under FNoticeLock, which nests inside the connection lock
  // and the server lock and takes no other lock.
  void RegisterNotices(int AEpoll, uint64_t AId);
  void UnregisterNotices() noexcept;
  TqxNoticeAction TakeNotice(uint32_t AEvents);
  void BeginRead();
  void EndRead(bool AReadAgain);
  void ArmWrite();
  uint32_t NoticeMask() const;
  void ApplyNoticeMask();

  std::recursive_mutex FLock;
  TqxMemoryStream FPendingOutput;  // guarded by FLock
  std::atomic<bool> FCloseRequested{false};
  std::atomic<uint32_t> FLastActivity;
  // Set when the guard let the connection in and counts it as open.
  std::atomic<bool> FGuardAdmitted{false};
  std::atomic<uint32_t> FTimeOutFloor{0};
  std::atomic<uint32_t> FLastOutputProgress{0};
  // A check of stalled output is scheduled (TqxTcpServer::WatchOutput).
  std::atomic<bool> FOutputWatched{false};
  std::atomic<bool> FLoggedIn{false};
  // Times of TqxTimerQueue's clock by which an input line must have ended
  // and the peer must have logged in; 0: none.
  std::atomic<uint64_t> FLineDeadline{0};
  std::atomic<uint64_t> FLoginDeadline{0};
  uint64_t FNoticeId = 0;  // set by the network thread before the connection is shared

  std::mutex FNoticeLock;
  int FEpoll = -1;             // guarded by FNoticeLock; -1 while not registered
  bool FReadPending = false;   // guarded by FNoticeLock
  bool FReading = false;       // guarded by FNoticeLock
  bool FWritePending = false;  // guarded by FNoticeLock
  bool FCloseSeen = false;     // guarded by FNoticeLock
  bool FParked = false;        // guarded by FNoticeLock; a hang-up waits for the read step
};

// Work a server does for one connection on a worker, with no lock held.
using TqxConnectionAction = std::function<void(TqxUserConnection& AConnection)>;

// One read or write step of a connection, or an action for it, run by a
// pool worker. Holds the connection's shared handle; never lets an
// exception reach the pool.
class TqxTcpServerWorkItem : public TqxWorkItem {
public:
  enum TqxKind { wkRead = 0, wkWrite = 1, wkAction = 2 };

  TqxTcpServerWorkItem(TqxTcpServer& AServer, std::shared_ptr<IqxUserConnection> AConnection, TqxKind AKind)
      : FServer(AServer), FConnection(std::move(AConnection)), FKind(AKind) {}
  // Runs AAction, unless the connection has closed by then.
  TqxTcpServerWorkItem(TqxTcpServer& AServer, std::shared_ptr<IqxUserConnection> AConnection,
                       TqxConnectionAction AAction)
      : FServer(AServer), FConnection(std::move(AConnection)), FKind(wkAction), FAction(std::move(AAction)) {}

  void Execute(TqxWorkerThread& AThread) override;

  TqxKind Kind() const noexcept { return FKind; }
  TqxUserConnection& Connection() const { return FConnection->GetConnection(); }

private:
  TqxTcpServer& FServer;
  std::shared_ptr<IqxUserConnection> FConnection;
  TqxKind FKind;
  TqxConnectionAction FAction;
};

// The network thread of a running server: listener, readiness notices of
// every connection, the session timer, and the closing at stop. One per
// running server, owned by it, created suspended by Start.
class TqxTcpServerThread {
public:
  explicit TqxTcpServerThread(TqxTcpServer& AServer);
  ~TqxTcpServerThread();
  TqxTcpServerThread(const TqxTcpServerThread&) = delete;
  TqxTcpServerThread& operator=(const TqxTcpServerThread&) = delete;

  // Start's side: starts the thread and waits until it listens or gave up.
  void ResumeAndWaitStarted();
  // Stop's side: any thread but this one.
  void SignalStop();
  void WaitFor();

private:
  friend class TqxTcpServer;

  void Execute();
  void Setup();
  void SetupUnixListener(const std::string& APath);
  void Loop();
  void Shutdown();
  void SignalStarted();
  void RecordError(const std::exception& E) noexcept;
  void HandleConnectionNotice(uint64_t AId, uint32_t AEvents);
  // The one-shot session timer; 0 disarms. Needs the server lock.
  void ArmTimer(uint32_t AMilliseconds);
  // The timer of the later actions, for the time ADue of TqxTimerQueue's
  // clock. Needs the server lock.
  void ArmLaterTimer(uint64_t ADue);
  // Hands the later actions that are due to the pool.
  void RunDueActions();
  // Accepts until the listener's queue is empty, or pauses when the
  // process is out of descriptors.
  void AcceptPending();
  bool ListenerReady() const;
  // Out of descriptors: the listener is left unwatched until a connection
  // closes or AcceptRetryInterval passes; the condition is logged once per
  // ResourceLogInterval, not per attempt.
  void PauseAccepting(int AError);
  void ResumeAccepting();
  // Any thread, under the server lock: a paused listener tries again now.
  void WakeAccepting();
  // The limits timer: the line and login deadlines of every connection.
  void ArmLimitsTimer();

  TqxTcpServer& FServer;
  std::thread FThread;
  int FStopEvent = -1;  // eventfd, made with the object so that Stop can always signal it
  int FEpoll = -1;
  int FTimer = -1;  // timerfd
  int FLaterTimer = -1;  // timerfd, absolute times of FLater
  int FLimitsTimer = -1;  // timerfd, periodic while a line or login time limit is set
  int FAcceptTimer = -1;  // timerfd, the retry of a paused listener; guarded by the server lock
  std::atomic<bool> FAcceptPaused{false};
  // Network thread only: the attempts refused since the condition was last
  // logged, when that was, and the attempts of the whole pause.
  uint64_t FRefusedSinceLog = 0;
  uint64_t FRefusedInPause = 0;
  uint64_t FLastResourceLog = 0;
  TqxSocket FListener;
  // The Unix socket this thread made, removed at shutdown.
  std::string FUnixPath;
  uint64_t FNextNoticeId = 16;  // network thread only; lower ids name the thread's own descriptors

  // The registry of live connections by notice id (a hash lookup instead of
  // a search through a list).
  std::unordered_map<uint64_t, std::shared_ptr<IqxUserConnection>> FRegistry;  // guarded by the server lock
  // What RunLater scheduled; dropped unrun when the thread ends.
  TqxTimerQueue FLater;  // guarded by the server lock

  std::mutex FStartLock;
  std::condition_variable FStartedEvent;
  bool FStarting = false;          // guarded by FStartLock
  bool FStartedSignalled = false;  // guarded by FStartLock
  bool FStartFailed = false;       // guarded by FStartLock
  std::string FStartErrorText;     // guarded by FStartLock
  int FStartErrorCode = 0;         // guarded by FStartLock
};

// Listens on one TCP port, accepts connections, turns socket readiness into
// read and write work items for its worker pool and closes idle connections.
// It knows no protocol: descendants override the Do... and Process...
// operations. Start and Stop are called from the host's thread (never from a
// handler); configure the properties while the server is stopped unless a
// property says otherwise. Handlers of the connection events run on the
// network thread or on workers and must be thread-safe.
//
// A descendant that overrides a virtual operation must call Stop in its own
// destructor: the network thread and the workers call the overrides.
class TqxTcpServer : public TqxComponent {
public:
  using TqxNotifyEvent = std::function<void(TqxTcpServer& Sender)>;
  using TqxServerErrorEvent =
      std::function<void(TqxTcpServer& Sender, TqxUserConnection* AConnection, const std::exception& E)>;
  using TqxCreateConnectionEvent =
      std::function<void(TqxTcpServer& Sender, std::shared_ptr<TqxUserConnection>& AConnection)>;
  using TqxAcceptConnectionEvent =
      std::function<void(TqxTcpServer& Sender, TqxUserConnection& AConnection, bool& Handled)>;
  using TqxConnectionEvent = std::function<void(TqxTcpServer& Sender, TqxUserConnection& AConnection)>;
  using TqxConnectionDataEvent =
      std::function<void(TqxTcpServer& Sender, TqxUserConnection& AConnection, TqxStream& AData)>;

  static constexpr int cMinSessionTimeOut = 5000;
  // Most bytes one read step takes from a connection's socket.
  static constexpr int64_t cMaxReadPerStep = 256 * 1024;

  TqxTcpServer();
  ~TqxTcpServer() override;
  TqxTcpServer(const TqxTcpServer&) = delete;
  TqxTcpServer& operator=(const TqxTcpServer&) = delete;

  // Waits until the network thread listens. Raises EqxTcpServerError: -300
  // when already active, or the start failure's message and code (after
  // OnServerError has reported it on the network thread).
  void Start();
  // Discards queued work, waits for the workers, closes the listener and
  // every connection (OnCloseConnection for each), then fires OnStop.
  // Nothing when not active. Never from a handler.
  void Stop();
  bool Active() const noexcept { return FActive.load(); }
  // True while Stop runs: work that waits must give up. Any thread.
  bool Stopping() const noexcept { return FStopping.load(); }
  // Closes AConnection from the server side, notifying the peer; -301 when
  // not active. Any thread.
  void CloseConnection(TqxUserConnection& AConnection);
  // Runs AAction for AConnection on a pool worker once AMilliseconds have
  // passed: the network thread's timer hands it over, and no thread waits
  // for it meanwhile. The action is dropped when the connection has closed
  // by then, or when the server stops first: Stop never waits for it. False
  // (and nothing scheduled) while the server is not running or stopping.
  // Any thread.
  bool RunLater(TqxUserConnection& AConnection, uint32_t AMilliseconds, TqxConnectionAction AAction);

  // Live registered connections. Any thread.
  int ConnectionCount() const;
  // The port the listener is bound to: Port, or the one the system chose
  // when Port is 0. 0 while not active (and for a Unix socket). Any thread.
  int BoundPort() const noexcept { return FBoundPort.load(); }

  const std::string& ServerName() const { return FServerName; }
  void SetServerName(std::string AValue) { FServerName = std::move(AValue); }
  int Port() const noexcept { return FPort.load(); }
  // 0 lets the system choose a free port (see BoundPort); negative values
  // fail at Start.
  void SetPort(int AValue) noexcept { FPort.store(AValue); }
  // When set, the server listens on a Unix stream socket at this path
  // instead of a TCP port: a stale socket there is replaced, the new one
  // gets UnixSocketMode, and it is removed at Stop. Peers show "unix" as
  // their address. Set while stopped.
  const std::string& UnixSocketPath() const noexcept { return FUnixSocketPath; }
  void SetUnixSocketPath(std::string AValue) { FUnixSocketPath = std::move(AValue); }
  unsigned UnixSocketMode() const noexcept { return FUnixSocketMode; }
  void SetUnixSocketMode(unsigned AValue) noexcept { FUnixSocketMode = AValue & 07777; }
  int BatchSize() const noexcept { return FBatchSize.load(); }
  // Copied into each new connection. Any thread.
  virtual void SetBatchSize(int AValue);
  // The listen backlog asked for; the listener gets at least the system's
  // somaxconn.
  int MaxConnectionQueue() const noexcept { return FMaxConnectionQueue.load(); }
  void SetMaxConnectionQueue(int AValue) noexcept { FMaxConnectionQueue.store(AValue); }
  // Forwarded to the pool, which validates them (1..64 and 2..64).
  int MinThreadCount() { return ThreadPool().MinThreadCount(); }
  void SetMinThreadCount(int AValue) { ThreadPool().SetMinThreadCount(AValue); }
  int MaxThreadCount() { return ThreadPool().MaxThreadCount(); }
  void SetMaxThreadCount(int AValue) { ThreadPool().SetMaxThreadCount(AValue); }
  // Copied into each new connection; 0 unlimited. Any thread.
  int BitsPerSec() const noexcept { return FBitsPerSec.load(); }
  void SetBitsPerSec(int AValue) noexcept { FBitsPerSec.store(AValue); }
  // TCP_NODELAY on every accepted socket (on by default). A response is
  // often written in pieces (a literal, then the tagged line); with Nagle
  // the last piece waits for the client to acknowledge the one before,
  // which a client with delayed acknowledgements holds back up to 40 ms.
  // The command server then also corks each unit's answers, so that they
  // still leave in full segments. Any thread; taken by connections accepted
  // afterwards.
  bool TcpNoDelay() const noexcept { return FTcpNoDelay.load(); }
  void SetTcpNoDelay(bool AValue) noexcept { FTcpNoDelay.store(AValue); }
  bool UseIpV6() const noexcept { return FUseIpV6.load(); }
  void SetUseIpV6(bool AValue) noexcept { FUseIpV6.store(AValue); }
  // Empty: the wildcard address of the family.
  const std::string& LocalBinding() const { return FLocalBinding; }
  void SetLocalBinding(std::string AValue) { FLocalBinding = std::move(AValue); }
  // Idle ms after which a connection is closed; 0 or less disables the
  // check. Values 1..4999 are ignored. Any thread; a running server takes a
  // change at its next check.
  int SessionTimeOut() const noexcept { return FSessionTimeOut.load(); }
  void SetSessionTimeOut(int AValue) noexcept;
  // Bytes of output a connection may have waiting for its client before
  // it stops producing: its commands wait (holding no worker) until the
  // client reads. Values below 1 are ignored. Any thread.
  static constexpr int64_t cDefaultOutputCeiling = 4 * 1024 * 1024;
  int64_t OutputCeiling() const noexcept { return FOutputCeiling.load(); }
  void SetOutputCeiling(int64_t AValue) noexcept {
    if (AValue >= 1) FOutputCeiling.store(AValue);
  }
  // Ms after which a connection whose client takes none of its waiting
  // output is closed, whatever SessionTimeOut says (also after
  // WriteDataAndClose). Values below 1 are ignored. Any thread; taken by
  // the next check of each connection.
  static constexpr int cDefaultStalledOutputTimeOut = 60000;
  int StalledOutputTimeOut() const noexcept { return FStalledOutputTimeOut.load(); }
  void SetStalledOutputTimeOut(int AValue) noexcept {
    if (AValue >= 1) FStalledOutputTimeOut.store(AValue);
  }
  // Connections open at once; one more is refused with a farewell and a
  // reported error. 0: no limit; negative values are ignored. Any thread.
  int MaxConnections() const noexcept { return FMaxConnections.load(); }
  void SetMaxConnections(int AValue) noexcept {
    if (AValue >= 0) FMaxConnections.store(AValue);
  }
  // Ms from the first byte of an input line to its end, however slowly the
  // bytes come (a trickle is no activity here); a connection over it is
  // closed with a farewell. 0: no limit. Which input is a line is the
  // descendant's to say (NoteInputLine). Set while stopped.
  int LineTimeOut() const noexcept { return FLineTimeOut.load(); }
  void SetLineTimeOut(int AValue) noexcept {
    if (AValue >= 0) FLineTimeOut.store(AValue);
  }
  // Ms a connection may stay without logging in (NoteLoggedIn); then it is
  // closed with a farewell. 0: no limit. Set while stopped.
  int LoginTimeOut() const noexcept { return FLoginTimeOut.load(); }
  void SetLoginTimeOut(int AValue) noexcept {
    if (AValue >= 0) FLoginTimeOut.store(AValue);
  }
  // Out of descriptors, the listener waits this many ms (or until a
  // connection closes) before it tries again; at least 1. Set while
  // stopped.
  int AcceptRetryInterval() const noexcept { return FAcceptRetryInterval.load(); }
  void SetAcceptRetryInterval(int AValue) noexcept {
    if (AValue >= 1) FAcceptRetryInterval.store(AValue);
  }
  // The condition of running out of descriptors (or memory) is reported at
  // most once per this many ms while it lasts; at least 1. Any thread.
  int ResourceLogInterval() const noexcept { return FResourceLogInterval.load(); }
  void SetResourceLogInterval(int AValue) noexcept {
    if (AValue >= 1) FResourceLogInterval.store(AValue);
  }
  // Asked about every new connection. Not owned: the server drops the
  // reference when the guard is destroyed. Set while stopped.
  TqxServerGuard* Guard() const noexcept { return FGuard.load(); }
  void SetGuard(TqxServerGuard* AGuard);

  // Owned by the server; created on first use by CreateThreadPool.
  TqxThreadPool& ThreadPool();

  TqxNotifyEvent OnStarting;                      // caller of Start
  TqxNotifyEvent OnStart;                         // caller of Start
  TqxNotifyEvent OnStop;                          // caller of Stop
  TqxServerErrorEvent OnServerError;              // the thread that caught the error
  TqxCreateConnectionEvent OnCreateConnection;    // network thread
  TqxAcceptConnectionEvent OnAcceptConnection;    // network thread (plain streams)
  TqxConnectionEvent OnCloseConnection;           // the thread that closed it; once per connection
  TqxConnectionDataEvent OnReadConnection;        // worker; AData positioned at 0
  TqxConnectionEvent OnWriteConnection;           // worker

protected:
  friend class TqxTcpServerWorkItem;
  friend class TqxTcpServerThread;

  virtual void ProcessReadConnection(TqxUserConnection& AConnection);
  virtual void ProcessWriteConnection(TqxUserConnection& AConnection);
  virtual void DoServerError(TqxUserConnection* AConnection, const std::exception& E);
  virtual void DoCreateConnection(std::shared_ptr<TqxUserConnection>& AConnection);
  virtual void DoAcceptConnection(TqxUserConnection& AConnection, bool& Handled);
  virtual void DoCloseConnection(TqxUserConnection& AConnection);
  virtual void DoReadConnection(TqxUserConnection& AConnection, TqxStream& AData);
  virtual void DoWriteConnection(TqxUserConnection& AConnection);
  virtual void DoStarting();
  virtual void DoStart();
  virtual void DoStop();
  // Frees the pool; the destructor calls it after Stop.
  virtual void CleanupServer();
  virtual std::shared_ptr<TqxUserConnection> CreateConnection();
  virtual std::shared_ptr<TqxUserConnection> CreateDefaultConnection();
  virtual std::unique_ptr<TqxThreadPool> CreateThreadPool();
  // Gives the connection a plain network stream.
  virtual void InitConnectionStream(TqxUserConnection& AConnection);

  // Reads what is available into AData with the connection's read notice
  // off; true when AData grew (or is absent). Under the connection lock.
  bool ReadConnectionData(TqxUserConnection& AConnection, TqxStream* AData);

  // Takes AConnection out of the registry and, if it was there, aborts and
  // closes it and fires OnCloseConnection. Any thread; never under the
  // server lock.
  void InternalCloseConnection(TqxUserConnection* AConnection, bool ANotifyPeer);
  // The guard's count of open connections forgets AConnection; once.
  void ReleaseGuardCount(TqxUserConnection& AConnection) noexcept;

  // The idle check the session timer runs on the network thread, with the
  // tick count ANow. Closes connections idle longer than SessionTimeOut (and
  // longer than 5000 ms) and re-arms the one-shot timer for the next one
  // that could expire. Returns the interval armed, 0 when the timer stays
  // off. Any thread.
  uint32_t CheckSessionTimeOut(uint32_t ANow);
  // The clock of the session timer: GetTickCount. Network thread.
  virtual uint32_t CurrentTickCount();

  // The peer of AConnection has logged in: the login time limit is off for
  // it. Any thread.
  void NoteLoggedIn(TqxUserConnection& AConnection) noexcept;
  // Whether AConnection holds the start of an input line that has not
  // ended: the line time limit runs from the first such note until one
  // says it has ended. Any thread.
  void NoteInputLine(TqxUserConnection& AConnection, bool AUnfinished) noexcept;
  // Says goodbye to AConnection, which the server is about to close for
  // AReason. Nothing here: the generic server knows no protocol. Called on
  // the network thread (no worker runs for AConnection at stop); what the
  // socket does not take at once is dropped with the connection.
  virtual void SendFarewell(TqxUserConnection& AConnection, TqxFarewell AReason);
  // The line and login time limits, on the network thread at ANow of
  // TqxTimerQueue's clock: each connection past one gets its farewell, a
  // reported error and is closed.
  void CheckConnectionDeadlines(uint64_t ANow);

  // Reports E through DoServerError; an exception from the handler is dropped.
  void ReportError(TqxUserConnection* AConnection, const std::exception& E) noexcept;
  // What a read work item does: read steps while the connection is open,
  // not held and its stream still holds data, each followed by the writes
  // the stream asks for. On a worker, outside the connection lock.
  void RunReadSteps(TqxUserConnection& AConnection);
  // A connection whose input waits (a descendant's hold): the read steps
  // leave it alone until it is released. False here. Any thread.
  virtual bool InputHeld(TqxUserConnection& AConnection);

  // A read step for AConnection on a worker: for input left in the socket
  // while the connection's earlier units ran. Any thread.
  void QueueReadStep(TqxUserConnection& AConnection);
  // After each work step: while output waits for the client, a check
  // closes the connection once the client has taken none of it for
  // StalledOutputTimeOut. No thread waits for it. Any thread.
  void WatchOutput(TqxUserConnection& AConnection);

  // Asks for a write notice although no write found the socket full: work
  // that waits for "the next write notice" would otherwise wait forever
  // when the socket took everything at once. Any thread.
  static void RequestWriteNotice(TqxUserConnection& AConnection) { AConnection.ArmWrite(); }

private:
  enum class TqxAcceptResult : uint8_t { arAccepted, arQueueEmpty, arOutOfResources, arFailed };
  // One peer off the listener's queue. AError: the errno of an
  // arOutOfResources.
  TqxAcceptResult AcceptConnection(TqxTcpServerThread& AThread, int& AError);
  // A connection that never got its peer leaves the registry without a
  // close event.
  void DiscardUnaccepted(TqxTcpServerThread& AThread, TqxUserConnection& AConnection) noexcept;
  static void DropWaitingPeer(int AListener) noexcept;
  void ConnectionReady(TqxUserConnection& AConnection);
  void QueueWork(std::shared_ptr<IqxUserConnection> AConnection, TqxTcpServerWorkItem::TqxKind AKind);
  void QueueAction(std::shared_ptr<IqxUserConnection> AConnection, TqxConnectionAction AAction);
  void QueueItem(std::unique_ptr<TqxTcpServerWorkItem> AItem);
  // The scheduled check of WatchOutput, on a worker.
  void CheckStalledOutput(TqxUserConnection& AConnection);
  void ScheduleOutputCheck(TqxUserConnection& AConnection, uint32_t AMilliseconds);
  // Stop's steps 2 to 5: everything but OnStop.
  void InternalStop();
  // SendFarewell with its exceptions dropped: a connection about to be
  // refused or closed goes whether or not it could take the farewell.
  void SayGoodbye(TqxUserConnection& AConnection, TqxFarewell AReason) noexcept;

  std::string FServerName;
  std::atomic<int> FPort{0};
  std::atomic<int> FBatchSize{TqxConnection::cDefaultBatchSize};
  std::atomic<int> FMaxConnectionQueue{100};
  std::atomic<int> FBitsPerSec{0};
  std::atomic<bool> FTcpNoDelay{true};
  std::atomic<bool> FUseIpV6{false};
  std::string FLocalBinding;
  std::string FUnixSocketPath;
  unsigned FUnixSocketMode = 0660;
  std::atomic<int> FSessionTimeOut{600000};
  std::atomic<int64_t> FOutputCeiling{cDefaultOutputCeiling};
  std::atomic<int> FStalledOutputTimeOut{cDefaultStalledOutputTimeOut};
  std::atomic<int> FMaxConnections{0};
  std::atomic<int> FLineTimeOut{0};
  std::atomic<int> FLoginTimeOut{0};
  std::atomic<int> FAcceptRetryInterval{100};
  std::atomic<int> FResourceLogInterval{60000};
  std::atomic<int> FBoundPort{0};
  std::atomic<TqxServerGuard*> FGuard{nullptr};

  // The server lock: the registry, the timer bookkeeping and FThread.
  mutable std::mutex FLock;
  std::unique_ptr<TqxTcpServerThread> FThread;  // guarded by FLock; present while active
  std::atomic<bool> FActive{false};
  std::atomic<bool> FStopping{false};

  std::once_flag FPoolOnce;
  std::unique_ptr<TqxThreadPool> FThreadPool;
};

}  // namespace qx
