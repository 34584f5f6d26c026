#pragma once

#include <cstdint>
#include <string>

#include "net/qxConnection.h"

namespace qx {

// Readiness kinds with their Winsock numbers, as the synchronous connections
// report them.
inline constexpr int FD_READ = 0x01;
inline constexpr int FD_WRITE = 0x02;
inline constexpr int FD_CONNECT = 0x10;
inline constexpr int FD_CLOSE = 0x20;

// Which kinds were seen in one wait, each with its errno (0 = none).
struct TqxNetworkEvents {
  int NetworkEvents = 0;
  int ReadError = 0;
  int WriteError = 0;
  int ConnectError = 0;
  int CloseError = 0;

  bool Has(int AKind) const noexcept { return (NetworkEvents & AKind) != 0; }
};

// Waits until AEvent (a descriptor) is ready for the poll() events in
// AEventMask, or AAbortEvent (an eventfd, -1 for none) is signalled, at most
// ATimeOut ms (-1: no limit). True only when AEvent became ready; a signalled
// abort event is reset and gives false. A timeout raises -1 "Timeout error
// occured", a failed wait the errno. AStartTick and ADisableGuiProcessing are
// kept for callers that pass them; no messages are pumped here. Any thread.
bool WaitForEvent(int AEvent, short AEventMask, int AAbortEvent, uint32_t AStartTick,
                  bool ADisableGuiProcessing, int ATimeOut, short* AReadyEvents = nullptr);

// A connection that waits for its socket itself (client side). Abort wakes
// a waiting call from any thread.
class TqxSyncConnection : public TqxConnection {
public:
  static constexpr int cDefaultTimeOut = 5000;

  TqxSyncConnection();
  ~TqxSyncConnection() override;

  // The abort event lives as long as the object, so that Abort from another
  // thread never meets a closed descriptor.
  void Abort() override;

  // ms each wait may take.
  int TimeOut() const noexcept { return FTimeOut; }
  void SetTimeOut(int AValue) noexcept { FTimeOut = AValue; }
  // Local address to bind before connecting; empty: none.
  const std::string& LocalBinding() const noexcept { return FLocalBinding; }
  void SetLocalBinding(std::string AValue) { FLocalBinding = std::move(AValue); }

  // The readiness kinds (FD_*) later waits report.
  void SelectEvents(int AEventMask) noexcept { FSelectedEvents = AEventMask; }
  int SelectedEvents() const noexcept { return FSelectedEvents; }
  // Waits for any of AWanted (FD_* kinds, within SelectEvents) on the socket.
  // False when aborted; AEvents then stays empty. Timeout raises -1. poll()
  // repeats a condition until it is cleared, so ask only for the kinds the
  // caller will act on now (a write waits for FD_WRITE, a read does not).
  bool WaitForNetworkEvent(int AWanted, int ATimeOut, TqxNetworkEvents& AEvents);

protected:
  // What the socket's poll() result means in FD_* terms, for the kinds in
  // AWanted. A readable socket whose next recv would return 0 (peeked) or a
  // reset counts as a close; data that arrived before a close is a read.
  TqxNetworkEvents EnumNetworkEvents(short ARevents, int AWanted);

  uint32_t FStartTick = 0;

private:
  int FTimeOut = cDefaultTimeOut;
  std::string FLocalBinding;
  int FSelectedEvents = 0;
  int FAbortEvent = -1;
};

}  // namespace qx
