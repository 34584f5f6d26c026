#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/qxStringList.h"
#include "server/qxDataHandlers.h"
#include "server/qxTcpCommandParams.h"
#include "server/qxTcpServerTls.h"

namespace qx {

class TqxTcpCommandServer;

// The rest of a command that stopped producing because the client had not
// taken its output (the server's OutputCeiling). The server runs Resume
// with Params under the command lock once the client has read enough; it
// may stop again the same way. Owned by the connection until then.
struct TqxCommandContinuation {
  std::unique_ptr<TqxTcpCommandParams> Params;
  std::function<void(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams)> Resume;
};

// A connection of the command server. Its data handler frames its input;
// its command lock runs one command at a time; a multi-line send in
// progress keeps its lines here.
class TqxCommandConnection : public TqxUserConnectionTls {
public:
  // Held while a command of this connection runs. Recursive, so that a
  // command may run another command of its own connection through
  // ExecuteCommand. Taken before the connection lock, never while holding
  // it.
  std::recursive_mutex& CommandLock() noexcept { return FCommandLock; }

  // The current data handler. Under the connection lock.
  TqxProcessDataHandler* DataHandler() const noexcept { return FDataHandler.get(); }
  // The state of a multi-line send. Under the connection lock.
  const TqxStringList* PendingLines() const noexcept { return FPendingLines.get(); }
  bool LinesSent() const noexcept { return FLinesSent; }
  int LineIndex() const noexcept { return FLineIndex; }
  int LineLimit() const noexcept { return FLineLimit; }
  const std::string& Terminator() const noexcept { return FTerminator; }
  // Counts the switches to TLS. Lines read before a switch were sent in
  // clear and are not run after it.
  uint64_t TlsEpoch() const noexcept { return FTlsEpoch.load(); }
  // From SendResponseLater until its answer has gone: the connection reads,
  // frames and runs none of its further input meanwhile. Any thread.
  bool InputHeld() const noexcept { return FInputHeld.load(); }
  // A command stopped at the output ceiling (TqxTcpCommandServer::
  // SuspendCommand) and has not finished: it waits to go on, or is about
  // to. Under the connection lock.
  bool CommandSuspended() const noexcept { return FContinuation != nullptr || FResuming; }

private:
  friend class TqxTcpCommandServer;

  // A unit that was framed and waits for its turn to run.
  struct TqxQueuedUnit {
    std::shared_ptr<TqxProcessDataHandler> Handler;
    std::unique_ptr<TqxProcessDataContext> Context;
  };

  std::recursive_mutex FCommandLock;
  std::unique_ptr<TqxStringList> FPendingLines;  // guarded by the connection lock
  bool FLinesSent = false;                       // guarded by the connection lock
  int FLineIndex = 0;                            // guarded by the connection lock
  std::string FTerminator;                       // guarded by the connection lock
  int FLineLimit = 0;                            // guarded by the connection lock
  // Shared with the dispatch that uses it: a command that installs another
  // handler while it runs must not free the one it was called from.
  std::shared_ptr<TqxProcessDataHandler> FDataHandler;  // guarded by the connection lock

  std::atomic<uint64_t> FTlsEpoch{0};

  // One worker at a time serves the connection's units, and only while it
  // has one to run (TqxTcpCommandServer::ServeConnection).
  bool FServing = false;  // guarded by the connection lock
  // Set when input came while units were waiting or running: it stays in
  // the socket, with the read notice off, until they are done. Set under
  // the connection lock, read anywhere.
  std::atomic<bool> FReadWanted{false};
  // The rest of a command that stopped at the output ceiling.
  std::unique_ptr<TqxCommandContinuation> FContinuation;  // guarded by the connection lock
  // The continuation was taken and runs, or waits for the command lock.
  bool FResuming = false;  // guarded by the connection lock

  // Set and cleared under the connection lock, read anywhere.
  std::atomic<bool> FInputHeld{false};
  // In the order they were framed; the first ones may belong to a command
  // that held the input or stopped at the output ceiling.
  std::deque<TqxQueuedUnit> FUnits;  // guarded by the connection lock
};

}  // namespace qx
