#pragma once

#include <functional>
#include <memory>

#include "server/qxTcpServerCounters.h"
#include "server/qxThreadPool.h"
#include "server/qxUserConnection.h"

namespace qx {

class TqxTcpServer;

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

  // Counts the item as queued until it starts or is dropped unrun.
  ~TqxTcpServerWorkItem() override;
  TqxTcpServerWorkItem(const TqxTcpServerWorkItem&) = delete;
  TqxTcpServerWorkItem& operator=(const TqxTcpServerWorkItem&) = delete;

  void Execute(TqxWorkerThread& AThread) override;
  // Before the item goes to the pool: QueuedWorkItems counts it until it
  // starts, BusyWorkers while it runs.
  void CountQueued(std::shared_ptr<TqxTcpServerCounterSet> ACounters) noexcept;

  TqxKind Kind() const noexcept { return FKind; }
  TqxUserConnection& Connection() const { return FConnection->GetConnection(); }

private:
  TqxTcpServer& FServer;
  std::shared_ptr<IqxUserConnection> FConnection;
  TqxKind FKind;
  TqxConnectionAction FAction;
  std::shared_ptr<TqxTcpServerCounterSet> FCounters;
  bool FQueued = false;
};

}  // namespace qx
