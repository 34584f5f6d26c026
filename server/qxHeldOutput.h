#pragma once

#include "server/qxUserConnection.h"

namespace qx {

// Holds a connection's output (TqxUserConnection::HoldOutput) for a scope,
// so that every way out of it, an exception included, sends what was held.
// Scopes nest (see HoldOutput).
class TqxHeldOutput {
public:
  explicit TqxHeldOutput(TqxUserConnection& AConnection, bool ACorkLongOutput = false) : FConnection(&AConnection) {
    AConnection.HoldOutput(ACorkLongOutput);
  }
  ~TqxHeldOutput() {
    try {
      Release();
    } catch (...) {
      // Unwinding or not, a connection that cannot write is closed by its
      // next step; nothing here can help it.
    }
  }
  TqxHeldOutput(const TqxHeldOutput&) = delete;
  TqxHeldOutput& operator=(const TqxHeldOutput&) = delete;

  // Sends what was held and holds no more.
  void Release() {
    if (FConnection != nullptr) FConnection->ReleaseOutput();
    FConnection = nullptr;
  }

private:
  TqxUserConnection* FConnection;
};

}  // namespace qx
