#pragma once

#include <cstdint>

#include "net/qxSocketUtils.h"

namespace qx {

// The server's own conditions. The texts are the ones hosts and logs have
// always matched on, spelling included.
inline constexpr int cServerStartErrorCode = -299;
inline constexpr char cServerStartError[] = "An unknown error occured during starting the server";
inline constexpr int cServerStartedErrorCode = -300;
inline constexpr char cServerStarted[] = "The server is already started";
inline constexpr int cServerNotStartedErrorCode = -301;
inline constexpr char cServerNotStarted[] = "The server is not started";
inline constexpr int cConnectionBlockedErrorCode = -302;
inline constexpr char cConnectionBlocked[] = "Connection is blocked";
inline constexpr int cConnectionNotCreatedErrorCode = -303;
inline constexpr char cConnectionNotCreated[] = "Connection is not created";
inline constexpr int cOutputStalledErrorCode = -309;
inline constexpr char cOutputStalled[] = "The client took none of its output in time";
inline constexpr int cTooManyConnectionsErrorCode = -304;
inline constexpr char cTooManyConnections[] = "Too many connections";
inline constexpr int cLineTimedOutErrorCode = -305;
inline constexpr char cLineTimedOut[] = "Input line not finished in time";
inline constexpr int cLoginTimedOutErrorCode = -306;
inline constexpr char cLoginTimedOut[] = "Not logged in in time";
inline constexpr int cAcceptPausedErrorCode = -307;
inline constexpr int cAcceptResumedErrorCode = -308;

// Why the server closes a connection of its own accord; a protocol server
// says goodbye in its own words (TqxTcpServer::SendFarewell).
enum class TqxFarewell : uint8_t {
  fwTooManyConnections,  // the server's MaxConnections
  fwAddressRefused,      // the guard refused the peer's address
  fwLineTimeOut,         // a line not finished within LineTimeOut
  fwLoginTimeOut,        // not logged in within LoginTimeOut
  fwShutdown,            // the server stops
};

class EqxTcpServerError : public EqxSocketError {
public:
  using EqxSocketError::EqxSocketError;
};

}  // namespace qx
