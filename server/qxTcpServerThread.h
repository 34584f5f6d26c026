#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "net/qxSocket.h"
#include "server/qxTimerQueue.h"
#include "server/qxUserConnection.h"

namespace qx {

class TqxTcpServer;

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

}  // namespace qx
