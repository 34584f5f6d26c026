#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imap/qxImap4Server.h"
#include "server/qxThreadPool.h"

// IDLE (RFC 2177). The command answers "+ idling" and returns: the session
// waits without a worker. News reaches it through NotifyMailBoxChanged,
// which the store calls on every change; DONE is read as a command line of
// its own, so commands the client sends after it are framed as usual.
namespace qx {

namespace {

// One call on a pool worker.
class TqxCallWorkItem : public TqxWorkItem {
public:
  explicit TqxCallWorkItem(std::function<void()> ACall) : FCall(std::move(ACall)) {}
  void Execute(TqxWorkerThread&) override { FCall(); }

private:
  std::function<void()> FCall;
};

}  // namespace

void TqxImap4Server::ProcessIdle(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exIdle)) ProcessInvalidCommand(AConnection, AParams);
  if (!AParams.Params().empty()) RaiseParseError(AParams);
  {
    std::lock_guard Guard(FIdlersLock);
    FIdlers[&AConnection] = AConnection.weak_from_this();
  }
  AConnection.FIdleTag = ResponseTag(AParams);
  AConnection.SetTimeOutFloor(cIdleTimeOut);
  SendResponse(AConnection, AParams.Command(), "+ idling");
  // What happened before the IDLE is news too.
  ReportIdleChanges(AConnection);
}

void TqxImap4Server::ProcessDone(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  // DONE is a line of its own; anywhere else it is no command.
  if (!AConnection.Idling() || !AParams.Tag().empty()) ProcessInvalidCommand(AConnection, AParams);
  EndIdle(AConnection, "OK IDLE terminated");
}

void TqxImap4Server::EndIdle(TqxImap4CommandConnection& AConnection, const std::string& AAnswer) {
  {
    std::lock_guard Guard(FIdlersLock);
    FIdlers.erase(&AConnection);
  }
  AConnection.SetTimeOutFloor(0);
  TqxImap4CommandParams Params;
  Params.SetTag(std::exchange(AConnection.FIdleTag, {}));
  Params.SetCommand("IDLE");
  SendTagged(AConnection, Params, AAnswer);
}

void TqxImap4Server::ReportIdleChanges(TqxImap4CommandConnection& AConnection) {
  AConnection.FIdleReportQueued = false;
  if (!AConnection.Idling() || !AConnection.Active()) return;
  TqxImap4CommandParams Params;
  Params.SetTag(AConnection.IdleTag());
  Params.SetCommand("IDLE");
  ReportMailBoxChanges(AConnection, Params);
}

void TqxImap4Server::NotifyMailBoxChanged() {
  if (Stopping() || !Active()) return;
  std::vector<std::shared_ptr<TqxUserConnection>> Idlers;
  {
    std::lock_guard Guard(FIdlersLock);
    for (auto It = FIdlers.begin(); It != FIdlers.end();) {
      std::shared_ptr<TqxUserConnection> Connection = It->second.lock();
      if (!Connection) {
        It = FIdlers.erase(It);
        continue;
      }
      // One queued look per session is enough, however much changed.
      if (!It->first->FIdleReportQueued.exchange(true)) Idlers.push_back(std::move(Connection));
      ++It;
    }
  }
  for (std::shared_ptr<TqxUserConnection>& Connection : Idlers) {
    ThreadPool().QueueWorkItem(std::make_unique<TqxCallWorkItem>([this, Connection = std::move(Connection)] {
      auto& Session = static_cast<TqxImap4CommandConnection&>(*Connection);
      std::lock_guard Guard(Session.CommandLock());
      ReportIdleChanges(Session);
    }));
  }
  WakeNotifySessions();
}

}  // namespace qx
