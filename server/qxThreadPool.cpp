#include "server/qxThreadPool.h"

#include <algorithm>
#include <stdexcept>

namespace qx {

TqxWorkerThread::TqxWorkerThread(TqxThreadPool& APool)
    : FPool(APool), FThread([this] { ThreadMain(); }) {}

TqxWorkerThread::~TqxWorkerThread() { Shutdown(); }

void TqxWorkerThread::Terminate() {
  FTerminated.store(true, std::memory_order_release);
  std::lock_guard Guard(FSignalLock);
  FStopSignalled = true;
  FSignal.notify_one();
}

void TqxWorkerThread::Shutdown() {
  Terminate();
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id())
      FThread.detach();
    else
      FThread.join();
  }
  FItem.reset();
}

void TqxWorkerThread::SignalWork() {
  std::lock_guard Guard(FSignalLock);
  FWorkSignalled = true;
  FSignal.notify_one();
}

void TqxWorkerThread::ThreadMain() {
  try {
    for (;;) {
      {
        std::unique_lock Guard(FSignalLock);
        FSignal.wait(Guard, [this] { return FWorkSignalled || FStopSignalled; });
        // Both signals reset on wake, like auto-reset events.
        if (FStopSignalled) {
          FStopSignalled = false;
          return;
        }
        FWorkSignalled = false;
      }
      RunCurrentItem();
      if (Terminated()) return;
    }
  } catch (...) {
    // Outside the item's own guard only the completion step can fail; the
    // worker ends, as a thread whose run raised would.
  }
}

void TqxWorkerThread::RunCurrentItem() {
  // The worker goes on with the oldest queued item itself rather than
  // sleeping until someone hands it one.
  do {
    if (TqxWorkItem* Item = FItem.get()) {
      try {
        FPool.DoRunWorkItem(*Item, *this);
        Item->Execute(*this);
        FPool.DoFinishWorkItem(*Item, *this, Terminated());
      } catch (...) {
        // Items report their own errors; the worker carries on.
      }
      FItem.reset();
    }
  } while (FPool.CompleteWorkItem(*this));
}

int TqxThreadPool::DefaultMaxThreadCount() noexcept {
  // Items also wait on the disk and on locks, so twice the cores keeps them
  // busy; a machine that does not tell gets a modest pool.
  const unsigned Cores = std::thread::hardware_concurrency();
  if (Cores == 0) return 8;
  return std::clamp(int(Cores) * 2, 4, 64);
}

TqxThreadPool::TqxThreadPool() : FMaxThreadCount(DefaultMaxThreadCount()) {}

TqxThreadPool::~TqxThreadPool() { StopAll(); }

void TqxThreadPool::SetMinThreadCount(int AValue) {
  if (AValue >= 1 && AValue <= 64) FMinThreadCount.store(AValue);
}

void TqxThreadPool::SetMaxThreadCount(int AValue) {
  if (AValue >= 2 && AValue <= 64) FMaxThreadCount.store(AValue);
}

TqxWorkerThread& TqxThreadPool::CreateWorkerThread() {
  std::unique_ptr<TqxWorkerThread> Worker;
  DoCreateWorkerThread(Worker);
  if (!Worker) {
    if (InitializeCOM())
      Worker = std::make_unique<TqxWorkerThreadCom>(*this);
    else
      Worker = std::make_unique<TqxWorkerThread>(*this);
  }
  if (&Worker->Pool() != this)
    throw std::invalid_argument("The worker thread belongs to another pool");
  FWorkers.push_back(std::move(Worker));
  return *FWorkers.back();
}

void TqxThreadPool::DoCreateWorkerThread(std::unique_ptr<TqxWorkerThread>& AThread) {
  if (OnCreateWorkerThread) OnCreateWorkerThread(*this, AThread);
}

void TqxThreadPool::DoQueueWorkItem(TqxWorkItem& AItem) {
  if (OnQueueWorkItem) OnQueueWorkItem(*this, AItem);
}

void TqxThreadPool::DoRunWorkItem(TqxWorkItem& AItem, TqxWorkerThread& AThread) {
  if (OnRunWorkItem) OnRunWorkItem(*this, AItem, AThread);
}

void TqxThreadPool::DoFinishWorkItem(TqxWorkItem& AItem, TqxWorkerThread& AThread, bool ATerminated) {
  if (OnFinishWorkItem) OnFinishWorkItem(*this, AItem, AThread, ATerminated);
}

TqxWorkerThread* TqxThreadPool::AcquireIdleWorker() {
  for (auto& Worker : FWorkers)
    if (!Worker->IsBusy()) return Worker.get();
  if (int(FWorkers.size()) < MaxThreadCount()) return &CreateWorkerThread();
  return nullptr;
}

void TqxThreadPool::AssignItem(TqxWorkerThread& AWorker, std::unique_ptr<TqxWorkItem> AItem) {
  AWorker.FItem = std::move(AItem);
  AWorker.FIsBusy.store(true, std::memory_order_release);
  AWorker.SignalWork();
}

void TqxThreadPool::QueueWorkItem(std::unique_ptr<TqxWorkItem> AItem) {
  if (!AItem) return;
  DoQueueWorkItem(*AItem);
  std::unique_ptr<TqxWorkItem> Refused;
  std::vector<std::unique_ptr<TqxWorkerThread>> Retired;
  {
    std::lock_guard Guard(FLock);
    // Through the queue, so that an item never overtakes older ones.
    TqxWorkItem* const Item = AItem.get();
    FQueue.push_back(std::move(AItem));
    try {
      DispatchQueued();
      const int MinCount = MinThreadCount();
      while (int(FWorkers.size()) < MinCount) CreateWorkerThread();
    } catch (...) {
      // The caller learns that its item cannot run; older items stay queued.
      if (!FQueue.empty() && FQueue.back().get() == Item) {
        Refused = std::move(FQueue.back());
        FQueue.pop_back();
      }
      throw;
    }

    // Workers come and go with bursts of load only after a quiet spell:
    // making and joining a thread for every item costs more than the item.
    // An idle worker has already left its completion step (it clears IsBusy
    // last, under this lock), so waiting for its thread cannot deadlock.
    const int MinCount = MinThreadCount();
    const auto RetireBefore = std::chrono::steady_clock::now() - IdleRetireTime();
    for (int I = int(FWorkers.size()) - 1; I >= MinCount; --I) {
      TqxWorkerThread& Worker = *FWorkers[size_t(I)];
      if (Worker.IsBusy() || Worker.FIdleSince > RetireBefore) continue;
      Retired.push_back(std::move(FWorkers[size_t(I)]));
      FWorkers.erase(FWorkers.begin() + I);
    }
  }
  // Joined here, so that the network thread queuing the next item does not
  // wait for them under the lock every worker's completion needs.
  Retired.clear();
}

void TqxThreadPool::DispatchQueued() {
  while (!FQueue.empty()) {
    TqxWorkerThread* Worker = AcquireIdleWorker();
    if (Worker == nullptr) return;
    std::unique_ptr<TqxWorkItem> Item = std::move(FQueue.front());
    FQueue.pop_front();
    AssignItem(*Worker, std::move(Item));
  }
}

bool TqxThreadPool::CompleteWorkItem(TqxWorkerThread& AWorker) {
  std::lock_guard Guard(FLock);
  if (!AWorker.Terminated() && !FQueue.empty()) {
    AWorker.FItem = std::move(FQueue.front());
    FQueue.pop_front();
    return true;
  }
  AWorker.FIdleSince = std::chrono::steady_clock::now();
  AWorker.FIsBusy.store(false, std::memory_order_release);
  return false;
}

void TqxThreadPool::StopAll() {
  std::deque<std::unique_ptr<TqxWorkItem>> Discarded;
  {
    std::lock_guard Guard(FLock);
    Discarded.swap(FQueue);
    for (auto& Worker : FWorkers) Worker->Terminate();
  }
  // Item destructors may release connections; keep them out of the pool lock.
  Discarded.clear();
  // Each worker is taken off the list before it is waited for: a worker
  // finishing its item still needs the pool lock for its completion step.
  for (;;) {
    std::unique_ptr<TqxWorkerThread> Worker;
    {
      std::lock_guard Guard(FLock);
      if (FWorkers.empty()) break;
      Worker = std::move(FWorkers.back());
      FWorkers.pop_back();
    }
    Worker.reset();
  }
}

int TqxThreadPool::WorkerCount() const {
  std::lock_guard Guard(FLock);
  return int(FWorkers.size());
}

int TqxThreadPool::BusyCount() const {
  std::lock_guard Guard(FLock);
  int Count = 0;
  for (const auto& Worker : FWorkers) Count += Worker->IsBusy() ? 1 : 0;
  return Count;
}

int TqxThreadPool::QueuedCount() const {
  std::lock_guard Guard(FLock);
  return int(FQueue.size());
}

}  // namespace qx
