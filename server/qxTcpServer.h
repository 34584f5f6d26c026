#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/qxComponent.h"
#include "common/qxStream.h"
#include "net/qxSocket.h"
#include "net/qxSocketUtils.h"
#include "server/qxServerGuard.h"
#include "server/qxTcpServerCounters.h"
#include "server/qxTcpServerErrors.h"
#include "server/qxTcpServerThread.h"
#include "server/qxTcpServerWorkItem.h"
#include "server/qxThreadPool.h"
#include "server/qxTimerQueue.h"
#include "server/qxUserConnection.h"

namespace qx {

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
  using TqxConnectionOutputEvent =
      std::function<void(TqxTcpServer& Sender, TqxUserConnection& AConnection, std::string_view AData)>;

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
  // The command server holds each unit's answers so that they leave in one
  // send, and corks a unit's output only when it goes beyond one batch, so
  // that it still leaves in full segments. Any thread; taken by connections
  // accepted afterwards.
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

  // What the server has done so far (see TqxTcpServerCounters): a copy, so
  // a host may log it or a test assert it while the server runs. Any thread.
  TqxTcpServerCounters Counters() const noexcept { return FCounters->Snapshot(); }

  TqxNotifyEvent OnStarting;                      // caller of Start
  TqxNotifyEvent OnStart;                         // caller of Start
  TqxNotifyEvent OnStop;                          // caller of Stop
  TqxServerErrorEvent OnServerError;              // the thread that caught the error
  TqxCreateConnectionEvent OnCreateConnection;    // network thread
  TqxAcceptConnectionEvent OnAcceptConnection;    // network thread (plain streams)
  TqxConnectionEvent OnCloseConnection;           // the thread that closed it; once per connection
  TqxConnectionDataEvent OnReadConnection;        // worker; AData positioned at 0
  TqxConnectionEvent OnWriteConnection;           // worker
  // Every byte a connection is given to send, in order and before TLS
  // encryption, in the pieces its writers hand over (a piece may end inside
  // a line). For a transcript of the output; it must not raise, and must
  // not wait for another connection. Set while stopped.
  TqxConnectionOutputEvent OnSendData;            // the writing thread, under the connection lock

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
  virtual void DoSendData(TqxUserConnection& AConnection, std::string_view AData);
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
  // CurrentConnections forgets AConnection; once.
  void ReleaseConnectionCount(TqxUserConnection& AConnection) noexcept;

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

  const std::shared_ptr<TqxTcpServerCounterSet> FCounters = std::make_shared<TqxTcpServerCounterSet>();
};

}  // namespace qx
