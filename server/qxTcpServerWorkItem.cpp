#include "server/qxTcpServerWorkItem.h"

#include "server/qxTcpServer.h"

namespace qx {

void TqxTcpServerWorkItem::Execute(TqxWorkerThread&) {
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
