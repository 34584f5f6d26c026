#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/qxComponent.h"

namespace qx {

class TqxThreadPool;
class TqxWorkerThread;

// One unit of work. Once handed to QueueWorkItem the item belongs to the
// pool: the worker that runs it destroys it afterwards, and StopAll destroys
// items that never ran. Execute runs on a pool worker; an exception it throws
// is swallowed, so items report their own errors.
class TqxWorkItem {
public:
  virtual ~TqxWorkItem() = default;
  virtual void Execute(TqxWorkerThread& AThread) = 0;
};

// A pool thread with two wake-up signals, work and stop (the stop signal wins
// when both are set). The thread starts at construction and sleeps until the
// pool assigns it an item or tells it to stop. Workers are owned by the pool's
// worker list; only the pool destroys them. Destroying a worker tells it to
// end and waits for its thread, so a descendant whose members the thread might
// touch must call Shutdown first in its own destructor.
class TqxWorkerThread {
public:
  explicit TqxWorkerThread(TqxThreadPool& APool);
  virtual ~TqxWorkerThread();
  TqxWorkerThread(const TqxWorkerThread&) = delete;
  TqxWorkerThread& operator=(const TqxWorkerThread&) = delete;

  TqxThreadPool& Pool() const { return FPool; }
  // True from the moment an item is assigned until the worker has finished
  // it and found nothing more queued. Any thread may read it.
  bool IsBusy() const { return FIsBusy.load(std::memory_order_acquire); }
  // The worker has been told to end: it finishes its current item, then leaves.
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  std::thread::id ThreadId() const { return FThread.get_id(); }

  // Sets the terminate flag, signals the stop event and waits for the thread
  // to end; then destroys an item that was assigned but never started. Safe
  // to call more than once. Called from the worker's own thread (an item
  // that stops its own pool) it detaches instead of waiting for itself.
  void Shutdown();

private:
  friend class TqxThreadPool;

  void Terminate();
  void SignalWork();
  void ThreadMain();
  void RunCurrentItem();

  TqxThreadPool& FPool;
  std::atomic<bool> FIsBusy{false};     // set under the pool lock, cleared by the worker under it
  std::atomic<bool> FTerminated{false};
  std::unique_ptr<TqxWorkItem> FItem;   // written under the pool lock while idle; then the worker's
  std::chrono::steady_clock::time_point FIdleSince;  // guarded by the pool lock; while not busy

  std::mutex FSignalLock;
  std::condition_variable FSignal;
  bool FWorkSignalled = false;  // guarded by FSignalLock
  bool FStopSignalled = false;  // guarded by FSignalLock

  std::thread FThread;  // last member: it starts only when everything above exists
};

// The worker made when InitializeCOM is set. There is no COM on this
// platform, so it behaves exactly as TqxWorkerThread; the type remains so
// that a host can tell which kind the pool made.
class TqxWorkerThreadCom : public TqxWorkerThread {
public:
  using TqxWorkerThread::TqxWorkerThread;
};

// Runs work items on a bounded set of worker threads that grows on demand up
// to MaxThreadCount and keeps MinThreadCount once in use. QueueWorkItem may
// be called from any thread (the server calls it from its network thread);
// StopAll from any thread but a worker of this pool. Assign the events before
// the first item is queued: they are read by the workers without a lock.
class TqxThreadPool : public TqxComponent {
public:
  using TqxCreateWorkerThreadEvent =
      std::function<void(TqxThreadPool& Sender, std::unique_ptr<TqxWorkerThread>& AThread)>;
  using TqxWorkItemEvent = std::function<void(TqxThreadPool& Sender, TqxWorkItem& AItem)>;
  using TqxRunWorkItemEvent =
      std::function<void(TqxThreadPool& Sender, TqxWorkItem& AItem, TqxWorkerThread& AThread)>;
  using TqxFinishWorkItemEvent = std::function<void(
      TqxThreadPool& Sender, TqxWorkItem& AItem, TqxWorkerThread& AThread, bool ATerminated)>;

  TqxThreadPool();
  // Calls StopAll. A descendant that overrides a Do... operation must call
  // StopAll in its own destructor, while its overrides still exist.
  ~TqxThreadPool() override;
  TqxThreadPool(const TqxThreadPool&) = delete;
  TqxThreadPool& operator=(const TqxThreadPool&) = delete;

  int MinThreadCount() const { return FMinThreadCount.load(); }
  // Accepts 1..64; other values are ignored. May exceed MaxThreadCount.
  void SetMinThreadCount(int AValue);
  // DefaultMaxThreadCount until set.
  int MaxThreadCount() const { return FMaxThreadCount.load(); }
  // Accepts 2..64; other values are ignored.
  void SetMaxThreadCount(int AValue);
  // Twice the cores the system reports, within 4..64.
  static int DefaultMaxThreadCount() noexcept;
  // How long a worker beyond MinThreadCount may stay idle before the next
  // queued item retires it; zero retires idle surplus workers at once.
  std::chrono::milliseconds IdleRetireTime() const { return FIdleRetireTime.load(); }
  void SetIdleRetireTime(std::chrono::milliseconds AValue) {
    FIdleRetireTime.store(std::max(AValue, std::chrono::milliseconds::zero()));
  }
  static constexpr std::chrono::milliseconds cDefaultIdleRetireTime{30000};
  bool InitializeCOM() const { return FInitializeCOM.load(); }
  // Workers created from now on are TqxWorkerThreadCom.
  void SetInitializeCOM(bool AValue) { FInitializeCOM.store(AValue); }

  // Fired under the pool lock on the thread that creates a worker; the handler
  // may put a worker constructed for this pool into AThread.
  TqxCreateWorkerThreadEvent OnCreateWorkerThread;
  // Fired on the queuing thread, outside the pool lock, for every item.
  TqxWorkItemEvent OnQueueWorkItem;
  // Fired on the worker, outside the pool lock, just before the item runs.
  TqxRunWorkItemEvent OnRunWorkItem;
  // Fired on the worker just after the item ran without an exception.
  TqxFinishWorkItemEvent OnFinishWorkItem;

  // Takes the item to the back of the queue, from which items go in their
  // order to idle workers, else to new workers while fewer than
  // MaxThreadCount exist; a worker that finishes takes the oldest queued
  // item itself, so no item waits while a worker is idle. Then fills the
  // pool up to MinThreadCount and destroys the workers beyond the first
  // MinThreadCount that have been idle for IdleRetireTime, waiting for
  // their threads outside the pool lock. A failure to create a thread
  // propagates; the item is then destroyed.
  void QueueWorkItem(std::unique_ptr<TqxWorkItem> AItem);

  // Destroys queued items unexecuted and ends every worker, waiting for each
  // (a running item finishes first and sees ATerminated true). The pool stays
  // usable and creates workers again on the next item.
  void StopAll();

  // Snapshots for hosts and tests, taken under the pool lock.
  int WorkerCount() const;
  int BusyCount() const;
  int QueuedCount() const;

protected:
  // Makes one worker and appends it to the worker list. Called under the pool lock.
  virtual TqxWorkerThread& CreateWorkerThread();
  virtual void DoCreateWorkerThread(std::unique_ptr<TqxWorkerThread>& AThread);
  virtual void DoQueueWorkItem(TqxWorkItem& AItem);
  virtual void DoRunWorkItem(TqxWorkItem& AItem, TqxWorkerThread& AThread);
  virtual void DoFinishWorkItem(TqxWorkItem& AItem, TqxWorkerThread& AThread, bool ATerminated);

private:
  friend class TqxWorkerThread;

  // All three need FLock held.
  TqxWorkerThread* AcquireIdleWorker();
  static void AssignItem(TqxWorkerThread& AWorker, std::unique_ptr<TqxWorkItem> AItem);
  // Hands queued items, oldest first, to idle or new workers while there are any.
  void DispatchQueued();
  // The completion step of a worker: true when it took the oldest queued
  // item as its next one; otherwise (nothing queued, or told to end) the
  // worker is marked idle.
  bool CompleteWorkItem(TqxWorkerThread& AWorker);

  std::atomic<int> FMinThreadCount{1};
  std::atomic<int> FMaxThreadCount;
  std::atomic<bool> FInitializeCOM{false};
  std::atomic<std::chrono::milliseconds> FIdleRetireTime{cDefaultIdleRetireTime};

  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TqxWorkerThread>> FWorkers;  // guarded by FLock; creation order
  std::deque<std::unique_ptr<TqxWorkItem>> FQueue;         // guarded by FLock; first in, first out
};

}  // namespace qx
