#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/qxStream.h"
#include "net/qxSocket.h"
#include "server/qxTcpServerCounters.h"

namespace qx {

class TqxTcpServer;
class TqxTcpServerThread;
class TqxUserConnection;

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
  // While output is held, WriteData gathers what it is given and sends it
  // once a batch is worth a send, when earlier output already waits for
  // the socket, or at ReleaseOutput: the many short answers of one command
  // (a FETCH of FLAGS over a large mailbox) leave in few sends instead of
  // one each. WriteData answers true for what it holds back. Holds nest:
  // the output goes at the outermost release. With ACorkLongOutput (given
  // by the outermost hold), output that goes beyond one batch leaves
  // corked (TCP_CORK) until that release, so that the tail of each batch
  // and each TLS record fills its segment instead of leaving short on a
  // TCP_NODELAY socket; output of one batch leaves in one send, which a
  // cork would not improve. For the one command running; TqxHeldOutput
  // pairs the calls. Any thread.
  void HoldOutput(bool ACorkLongOutput = false);
  void ReleaseOutput();
  // WriteData that sends at once, held output first, whatever the holds:
  // for a writer paced by the socket (false: the rest waits for the next
  // write notice). Under a hold that corks long output, corked.
  bool WriteDataUnheld(TqxStream* ASource);
  static constexpr int64_t cHeldOutputBatch = 64 * 1024;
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
  // Under FLock; false when the connection is no longer active.
  bool SetCork(bool AValue);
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
  int FOutputHolds = 0;            // guarded by FLock
  bool FCorkLongOutput = false;    // guarded by FLock
  bool FCorked = false;            // guarded by FLock
  // PendingOutput holds only output held back, never offered to the socket.
  bool FHeldOnly = false;  // guarded by FLock
  // Reserved output kept after a flush; more is given back.
  static constexpr int64_t cKeptOutputCapacity = 64 * 1024;
  // Shown every byte WriteData takes (TqxTcpServer::OnSendData); set by the
  // network thread before the connection is shared.
  std::function<void(TqxUserConnection&, std::string_view)> FOnOutput;
  std::atomic<bool> FCloseRequested{false};
  std::atomic<uint32_t> FLastActivity;
  // Set when the guard let the connection in and counts it as open.
  std::atomic<bool> FGuardAdmitted{false};
  // Set when the server counts it among CurrentConnections.
  std::atomic<bool> FCounted{false};
  // The server's counters; set by the network thread before the connection is shared.
  std::shared_ptr<TqxTcpServerCounterSet> FCounters;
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

}  // namespace qx
