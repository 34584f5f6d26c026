#include "server/qxTcpServer.h"

namespace qx {

namespace {

struct TqxStreamState {
  bool WritePending = false;
  bool HasReadData = false;
};

// The stream is only ever touched under the connection lock; the work item
// runs its steps outside it so that descendants can drop it for long work.
TqxStreamState StreamState(TqxUserConnection& AConnection) {
  std::lock_guard Guard(AConnection.ConnectionLock());
  TqxStreamState State;
  if (const TqxNetworkStream* Stream = AConnection.NetworkStream()) {
    State.WritePending = Stream->NextAction() == naWrite;
    State.HasReadData = Stream->HasReadData();
  }
  return State;
}

}  // namespace

void TqxTcpServer::RunReadSteps(TqxUserConnection& AConnection) {
  // Once a close is requested, further input is not handled.
  while (AConnection.Active() && !AConnection.CloseRequested() && !InputHeld(AConnection)) {
    ProcessReadConnection(AConnection);
    if (StreamState(AConnection).WritePending) AConnection.WriteData(nullptr);
    if (!StreamState(AConnection).HasReadData) break;
  }
}

bool TqxTcpServer::InputHeld(TqxUserConnection&) { return false; }

void TqxTcpServer::ProcessReadConnection(TqxUserConnection& AConnection) {
  TqxMemoryStream Data;
  std::lock_guard Guard(AConnection.ConnectionLock());
  if (ReadConnectionData(AConnection, &Data)) {
    Data.SetPosition(0);
    DoReadConnection(AConnection, Data);
  }
}

bool TqxTcpServer::ReadConnectionData(TqxUserConnection& AConnection, TqxStream* AData) {
  std::lock_guard Guard(AConnection.ConnectionLock());
  // Closed between the notice and this step: nothing to read from.
  if (!AConnection.Active()) return false;
  const int64_t Before = AData ? AData->Size() : 0;
  AConnection.BeginRead();
  try {
    AConnection.ReadData(AData);
  } catch (...) {
    // A read that raised ends the connection: the work item reports it and
    // closes. Armed again here, the read notice of the end of the stream
    // could have another worker read the broken stream in between and
    // report the same failure twice.
    AConnection.EndRead(false);
    throw;
  }
  if (AData) TqxTcpServerCounterSet::Add(FCounters->BytesIn, AData->Size() - Before);
  const TqxNetworkStream* Stream = AConnection.NetworkStream();
  AConnection.EndRead(!(Stream && Stream->NeedClose()));
  return AData == nullptr || AData->Size() > Before;
}

void TqxTcpServer::ProcessWriteConnection(TqxUserConnection& AConnection) {
  std::lock_guard Guard(AConnection.ConnectionLock());
  AConnection.WriteData(nullptr);
  DoWriteConnection(AConnection);
}

}  // namespace qx
