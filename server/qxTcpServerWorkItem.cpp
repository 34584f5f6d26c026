#include "server/qxTcpServerWorkItem.h"

#include "server/qxTcpServer.h"

namespace qx {

namespace {

// BusyWorkers for as long as one work item runs, however it ends.
class TqxBusyWorker {
public:
  explicit TqxBusyWorker(TqxTcpServerCounterSet* ACounters) noexcept : FCounters(ACounters) {
    if (FCounters) TqxTcpServerCounterSet::Add(FCounters->BusyWorkers);
  }
  ~TqxBusyWorker() {
    if (FCounters) TqxTcpServerCounterSet::Add(FCounters->BusyWorkers, -1);
  }
  TqxBusyWorker(const TqxBusyWorker&) = delete;
  TqxBusyWorker& operator=(const TqxBusyWorker&) = delete;

private:
  TqxTcpServerCounterSet* FCounters;
};

}  // namespace

TqxTcpServerWorkItem::~TqxTcpServerWorkItem() {
  if (FQueued) TqxTcpServerCounterSet::Add(FCounters->QueuedWorkItems, -1);
}

void TqxTcpServerWorkItem::CountQueued(std::shared_ptr<TqxTcpServerCounterSet> ACounters) noexcept {
  FCounters = std::move(ACounters);
  FQueued = true;
  TqxTcpServerCounterSet::Add(FCounters->QueuedWorkItems);
}

void TqxTcpServerWorkItem::Execute(TqxWorkerThread&) {
  if (FQueued) {
    FQueued = false;
    TqxTcpServerCounterSet::Add(FCounters->QueuedWorkItems, -1);
  }
  const TqxBusyWorker Busy(FCounters.get());
  TqxUserConnection& Connection = this->Connection();
  try {
    {
      std::lock_guard Guard(Connection.ConnectionLock());
      Connection.InitProgress(0, 0);
    }
    if (FKind == wkRead) {
      FServer.RunReadSteps(Connection);
    } else if (FKind == wkAction) {
      if (Connection.Active()) FAction(Connection);
    } else {
      FServer.ProcessWriteConnection(Connection);
    }
    if (Connection.ShouldClose())
      FServer.InternalCloseConnection(&Connection, true);
    else
      FServer.WatchOutput(Connection);
  } catch (const std::exception& E) {
    FServer.ReportError(&Connection, E);
    try {
      FServer.InternalCloseConnection(&Connection, true);
    } catch (const std::exception& E2) {
      FServer.ReportError(nullptr, E2);
    }
  }
}

}  // namespace qx
