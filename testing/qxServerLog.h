#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/qxTcpServer.h"
#include "testing/qxPatience.h"

namespace qx::test {

struct TServerError {
  std::string Message;
  int Code;
  bool WithConnection;
};

// Everything the server reported, in order, with one condition to wait on.
class TServerLog {
public:
  // Sets the server's start, stop, error, accept and close handlers.
  void Attach(TqxTcpServer& AServer);

  void Add(const std::string& AEvent) {
    Update([&] { FEvents.push_back(AEvent); });
  }
  // Runs AChange under the log's lock and wakes the waiters.
  template <class TChange> void Update(TChange AChange) {
    std::lock_guard Guard(FLock);
    AChange();
    FChanged.notify_all();
  }
  void AppendReceived(TqxUserConnection& AConnection, const std::string& AData) {
    Update([&] { FReceived[&AConnection] += AData; });
  }

  // False when APred did not hold within cPatience.
  template <class TPred> bool WaitFor(TPred APred) {
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, cPatience, [&] { return APred(*this); });
  }

  // Read these under the log's lock: inside WaitFor's predicate, or after
  // the server has stopped.
  int Count(const std::string& AEvent) const;
  std::vector<std::string> FEvents;
  std::vector<TServerError> FErrors;
  std::vector<std::shared_ptr<TqxUserConnection>> FAccepted;
  std::map<TqxUserConnection*, int> FCloses;
  std::map<TqxUserConnection*, std::string> FReceived;
  std::map<TqxUserConnection*, std::string> FReceivedAtClose;

  std::vector<std::string> Snapshot() {
    std::lock_guard Guard(FLock);
    return FEvents;
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
};

}  // namespace qx::test
