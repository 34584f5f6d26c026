#include "server/qxThreadPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/qxGate.h"
#include "testing/qxPatience.h"
#include "testing/qxPollUntil.h"

using namespace qx;
using namespace qx::test;

namespace {

// What the items and the pool's events saw, with one condition to wait on.
struct TProbe {
  std::mutex Lock;
  std::condition_variable Changed;
  int Queued = 0, Started = 0, Destroyed = 0, Runs = 0, Finishes = 0;
  std::map<int, TqxWorkerThread*> ExecutedBy;  // item id -> worker
  std::vector<int> DestroyedIds;
  std::vector<bool> FinishTerminated;

  template <class TPred> bool WaitFor(TPred APred) {
    std::unique_lock Guard(Lock);
    return Changed.wait_for(Guard, cPatience, APred);
  }
  template <class TChange> void Update(TChange AChange) {
    std::lock_guard Guard(Lock);
    AChange();
    Changed.notify_all();
  }
};

class TTestItem : public TqxWorkItem {
public:
  TTestItem(TProbe& AProbe, int AId, TGate* AGate, bool AThrows)
      : FProbe(AProbe), FId(AId), FGate(AGate), FThrows(AThrows) {}
  ~TTestItem() override {
    FProbe.Update([&] {
      ++FProbe.Destroyed;
      FProbe.DestroyedIds.push_back(FId);
    });
  }
  void Execute(TqxWorkerThread& AThread) override {
    FProbe.Update([&] {
      ++FProbe.Started;
      FProbe.ExecutedBy[FId] = &AThread;
    });
    if (FGate) FGate->Wait();
    if (FThrows) throw std::runtime_error("item failed");
  }
  int Id() const { return FId; }

private:
  TProbe& FProbe;
  int FId;
  TGate* FGate;
  bool FThrows;
};

enum class TThrowIn { None, RunHandler, Execute, FinishHandler };

class ThreadPoolTest : public ::testing::Test {
protected:
  void SetUp() override {
    Pool.OnQueueWorkItem = [this](TqxThreadPool&, TqxWorkItem&) { Probe.Update([&] { ++Probe.Queued; }); };
    Pool.OnRunWorkItem = [this](TqxThreadPool&, TqxWorkItem&, TqxWorkerThread&) {
      Probe.Update([&] { ++Probe.Runs; });
    };
    Pool.OnFinishWorkItem = [this](TqxThreadPool&, TqxWorkItem&, TqxWorkerThread&, bool ATerminated) {
      Probe.Update([&] {
        ++Probe.Finishes;
        Probe.FinishTerminated.push_back(ATerminated);
      });
    };
  }
  // Items still blocked would keep the pool's destructor waiting.
  void TearDown() override {
    for (auto& Gate : Gates) Gate.Open();
  }

  void Queue(int AId, TGate* AGate = nullptr, bool AThrows = false) {
    Pool.QueueWorkItem(std::make_unique<TTestItem>(Probe, AId, AGate, AThrows));
  }
  bool WaitIdle() {
    return PollUntil([this] { return Pool.BusyCount() == 0; });
  }

  TProbe Probe;
  std::deque<TGate> Gates{8};
  TqxThreadPool Pool;  // last: destroyed first, while probe and gates exist
};

}  // namespace

TEST_F(ThreadPoolTest, SixItemsOnPoolOfFive_FiveWorkersAndTheFirstFinisherTakesTheSixthItself) {
  Pool.SetMaxThreadCount(5);
  for (int Id = 0; Id < 5; ++Id) Queue(Id, &Gates[size_t(Id)]);
  Queue(5);
  ASSERT_TRUE(Probe.WaitFor([&] { return Probe.Started == 5; }));
  EXPECT_EQ(Pool.WorkerCount(), 5);
  EXPECT_EQ(Pool.QueuedCount(), 1);
  EXPECT_EQ(Probe.Queued, 6);

  // No other completion is needed to hand the sixth on.
  Gates[0].Open();
  ASSERT_TRUE(Probe.WaitFor([&] { return Probe.Started == 6; }));
  EXPECT_EQ(Probe.ExecutedBy[5], Probe.ExecutedBy[0]);
  EXPECT_EQ(Pool.QueuedCount(), 0);
  EXPECT_EQ(Pool.WorkerCount(), 5);
}

TEST_F(ThreadPoolTest, QueuedItems_RunInTheOrderQueuedAndNeverWaitBesideAnIdleWorker) {
  // One worker, so that the order of the runs is the order of the queue.
  Pool.SetMaxThreadCount(2);
  Queue(0, &Gates[0]);
  Queue(1, &Gates[1]);
  ASSERT_TRUE(Probe.WaitFor([&] { return Probe.Started == 2; }));
  for (int Id = 2; Id < 8; ++Id) Queue(Id);
  EXPECT_EQ(Pool.QueuedCount(), 6);

  // The worker of item 1 stays busy; item 0's worker alone drains the
  // queue, oldest first, while newer items keep arriving behind them.
  Gates[0].Open();
  Queue(8);
  ASSERT_TRUE(Probe.WaitFor([&] { return Probe.Started == 9; }));
  EXPECT_EQ(Pool.QueuedCount(), 0);
  ASSERT_TRUE(Probe.WaitFor([&] { return Probe.Destroyed == 8; }));
  EXPECT_EQ((std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8}), Probe.DestroyedIds);
  for (int Id = 2; Id < 9; ++Id) EXPECT_EQ(Probe.ExecutedBy[Id], Probe.ExecutedBy[0]) << Id;

  // With a worker idle, a new item is taken at once: nothing stays queued.
  ASSERT_TRUE(PollUntil([&] { return Pool.BusyCount() == 1; }));
  Queue(9, &Gates[2]);
  EXPECT_EQ(Pool.QueuedCount(), 0);
  ASSERT_TRUE(Probe.WaitFor([&] { return Probe.Started == 10; }));
  Gates[1].Open();
  Gates[2].Open();
}

TEST_F(ThreadPoolTest, DefaultMaxThreadCount_FollowsTheCoresWithinBounds) {
  const int Cores = int(std::thread::hardware_concurrency());
  const int Default = TqxThreadPool::DefaultMaxThreadCount();
  EXPECT_EQ(Pool.MaxThreadCount(), Default);
  EXPECT_GE(Default, 4);
  EXPECT_LE(Default, 64);
  if (Cores > 0) {
    EXPECT_EQ(Default, std::clamp(Cores * 2, 4, 64));
  }
}

TEST_F(ThreadPoolTest, NewItemGoesToIdleWorker_SurplusIdleWorkersRetireFromTheBackOnlyAfterTheirIdleTime) {
  // A burst leaves three workers; the next item reuses the first. Retiring
  // the others at once would make and join a thread for nearly every item
  // of a steady load.
  const struct {
    std::chrono::milliseconds RetireTime;
    int WorkersAfterNextItem;
  } Cases[] = {{TqxThreadPool::cDefaultIdleRetireTime, 3}, {std::chrono::milliseconds::zero(), 1}};
  EXPECT_EQ(Pool.IdleRetireTime(), TqxThreadPool::cDefaultIdleRetireTime);
  int Id = 0;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.RetireTime.count());
    Pool.SetIdleRetireTime(Case.RetireTime);
    const int First = Id;
    for (int Burst = 0; Burst < 3; ++Burst, ++Id) Queue(Id, &Gates[size_t(Id)]);
    ASSERT_TRUE(Probe.WaitFor([&] { return Probe.Started == Id; }));
    for (int Burst = First; Burst < Id; ++Burst) Gates[size_t(Burst)].Open();
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Pool.WorkerCount(), 3) << "idle workers are retired only when an item is queued";

    Queue(Id++);
    EXPECT_EQ(Pool.WorkerCount(), Case.WorkersAfterNextItem);
    ASSERT_TRUE(Probe.WaitFor([&] { return Probe.Started == Id; }));
    EXPECT_EQ(Probe.ExecutedBy[Id - 1], Probe.ExecutedBy[0]);
    ASSERT_TRUE(WaitIdle());
  }
}

TEST_F(ThreadPoolTest, MinThreadCountTwo_OneItemLeavesOneBusyAndOneIdleWorker_BothKept) {
  Pool.SetMinThreadCount(2);
  Queue(0, &Gates[0]);
  EXPECT_EQ(Pool.WorkerCount(), 2);
  EXPECT_EQ(Pool.BusyCount(), 1);

  Gates[0].Open();
  ASSERT_TRUE(WaitIdle());
  Queue(1);
  EXPECT_EQ(Pool.WorkerCount(), 2);
  ASSERT_TRUE(Probe.WaitFor([&] { return Probe.Destroyed == 2; }));
  EXPECT_EQ(Pool.WorkerCount(), 2);
}

TEST_F(ThreadPoolTest, Setters_IgnoreValuesOutOfRange) {
  const struct {
    const char* Name;
    bool Min;
    int Value;
    int Expected;
  } Cases[] = {
      {"max 1", false, 1, -1},  {"max 65", false, 65, -1}, {"max 0", false, 0, -1},
      {"max 2", false, 2, 2},   {"max 64", false, 64, 64}, {"min 0", true, 0, 1},
      {"min 65", true, 65, 1},  {"min -3", true, -3, 1},   {"min 64", true, 64, 64},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxThreadPool Fresh;
    if (Case.Min) {
      Fresh.SetMinThreadCount(Case.Value);
      EXPECT_EQ(Fresh.MinThreadCount(), Case.Expected);
      EXPECT_EQ(Fresh.MaxThreadCount(), TqxThreadPool::DefaultMaxThreadCount());
    } else {
      Fresh.SetMaxThreadCount(Case.Value);
      // -1: the value is ignored and the default stays.
      EXPECT_EQ(Fresh.MaxThreadCount(), Case.Expected < 0 ? TqxThreadPool::DefaultMaxThreadCount() : Case.Expected);
      EXPECT_EQ(Fresh.MinThreadCount(), 1);
    }
  }
}

TEST_F(ThreadPoolTest, StopAll_DiscardsQueuedItemsUnrunAndFinishesRunningOnesAsTerminated) {
  Pool.SetMaxThreadCount(2);
  Queue(0, &Gates[0]);
  Queue(1, &Gates[1]);
  for (int Id = 2; Id < 5; ++Id) Queue(Id);
  ASSERT_TRUE(Probe.WaitFor([&] { return Probe.Started == 2; }));
  ASSERT_EQ(Pool.QueuedCount(), 3);

  std::thread Stopper([&] { Pool.StopAll(); });
  // The queued items go first; only then are the running ones let go.
  ASSERT_TRUE(Probe.WaitFor([&] { return Probe.Destroyed == 3; }));
  EXPECT_EQ((std::vector<int>{2, 3, 4}), Probe.DestroyedIds);
  Gates[0].Open();
  Gates[1].Open();
  Stopper.join();

  EXPECT_EQ(Probe.Runs, 2);
  EXPECT_EQ(Probe.Started, 2);
  EXPECT_EQ(Probe.Destroyed, 5);
  EXPECT_EQ((std::vector<bool>{true, true}), Probe.FinishTerminated);
  EXPECT_EQ(Pool.WorkerCount(), 0);
  EXPECT_EQ(Pool.QueuedCount(), 0);

  Queue(5);
  EXPECT_EQ(Pool.WorkerCount(), 1);
  ASSERT_TRUE(Probe.WaitFor([&] { return Probe.Started == 3 && Probe.Destroyed == 6; }));
}

TEST_F(ThreadPoolTest, FailureInItemOrHandlers_ItemDestroyedAndWorkerServesTheNext) {
  const struct {
    const char* Name;
    TThrowIn Where;
    int ExpectedStarted;   // items whose Execute ran
    int ExpectedFinishes;  // OnFinishWorkItem calls
  } Cases[] = {
      {"execute", TThrowIn::Execute, 2, 1},
      {"run handler", TThrowIn::RunHandler, 1, 1},
      {"finish handler", TThrowIn::FinishHandler, 2, 2},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TProbe Local;
    TqxThreadPool Fresh;
    Fresh.OnRunWorkItem = [&](TqxThreadPool&, TqxWorkItem&, TqxWorkerThread&) {
      if (Case.Where == TThrowIn::RunHandler && Local.Runs == 0) {
        Local.Update([&] { ++Local.Runs; });
        throw std::runtime_error("run handler failed");
      }
      Local.Update([&] { ++Local.Runs; });
    };
    Fresh.OnFinishWorkItem = [&](TqxThreadPool&, TqxWorkItem&, TqxWorkerThread&, bool) {
      const bool First = Local.Finishes == 0;
      Local.Update([&] { ++Local.Finishes; });
      if (Case.Where == TThrowIn::FinishHandler && First) throw std::runtime_error("finish handler failed");
    };
    Fresh.QueueWorkItem(std::make_unique<TTestItem>(Local, 0, nullptr, Case.Where == TThrowIn::Execute));
    ASSERT_TRUE(Local.WaitFor([&] { return Local.Destroyed == 1; }));
    ASSERT_TRUE(PollUntil([&] { return Fresh.BusyCount() == 0; }));
    Fresh.QueueWorkItem(std::make_unique<TTestItem>(Local, 1, nullptr, false));
    ASSERT_TRUE(Local.WaitFor([&] { return Local.Destroyed == 2; }));
    Fresh.StopAll();

    EXPECT_EQ(Local.Started, Case.ExpectedStarted);
    EXPECT_EQ(Local.Finishes, Case.ExpectedFinishes);
    EXPECT_EQ(Local.ExecutedBy.count(1), 1u);
  }
}

namespace {
class TTaggedWorker : public TqxWorkerThread {
public:
  using TqxWorkerThread::TqxWorkerThread;
};
}  // namespace

TEST_F(ThreadPoolTest, CreateWorkerThread_HonoursHandlerAndInitializeCOM) {
  const struct {
    const char* Name;
    bool InitializeCOM;
    bool HandlerSupplies;
  } Cases[] = {{"plain", false, false}, {"com", true, false}, {"handler", true, true}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TProbe Local;
    TqxThreadPool Fresh;
    Fresh.SetInitializeCOM(Case.InitializeCOM);
    if (Case.HandlerSupplies)
      Fresh.OnCreateWorkerThread = [](TqxThreadPool& Sender, std::unique_ptr<TqxWorkerThread>& AThread) {
        AThread = std::make_unique<TTaggedWorker>(Sender);
      };
    Fresh.QueueWorkItem(std::make_unique<TTestItem>(Local, 0, nullptr, false));
    ASSERT_TRUE(Local.WaitFor([&] { return Local.Destroyed == 1; }));
    TqxWorkerThread* Worker = Local.ExecutedBy[0];
    EXPECT_EQ(dynamic_cast<TTaggedWorker*>(Worker) != nullptr, Case.HandlerSupplies);
    EXPECT_EQ(dynamic_cast<TqxWorkerThreadCom*>(Worker) != nullptr, Case.InitializeCOM && !Case.HandlerSupplies);
  }
}

TEST_F(ThreadPoolTest, CreateWorkerThread_WorkerOfAnotherPoolIsRefusedAndItemDestroyed) {
  TqxThreadPool Other;
  Pool.OnCreateWorkerThread = [&](TqxThreadPool&, std::unique_ptr<TqxWorkerThread>& AThread) {
    AThread = std::make_unique<TqxWorkerThread>(Other);
  };
  EXPECT_THROW(Queue(0), std::invalid_argument);
  EXPECT_EQ(Probe.Destroyed, 1);
  EXPECT_EQ(Probe.Started, 0);
  EXPECT_EQ(Pool.WorkerCount(), 0);
}
