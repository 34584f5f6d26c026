#pragma once

#include <string>

#include "common/qxError.h"

namespace qx {

// A failed socket call (ErrorCode is the errno value, the message strerror's
// text) or a transport condition found by the system itself (the negative
// codes below). Base of the server's own error classes.
class EqxSocketError : public EqxError {
public:
  using EqxError::EqxError;
};

// The transport's own conditions. The texts are kept as the system has always
// spelled them, mistakes included, since clients and logs match on them.
inline constexpr int cTimeoutErrorCode = -1;
inline constexpr char cTimeoutError[] = "Timeout error occured";
inline constexpr int cInvalidAddressErrorCode = -2;
inline constexpr char cInvalidAddress[] = "Invalid host address";
inline constexpr int cInvalidPortErrorCode = -3;
inline constexpr char cInvalidPort[] = "Invalid port number";
inline constexpr int cInvalidBatchSizeErrorCode = -4;
inline constexpr char cInvalidBatchSize[] = "Invalid Batch Size";
inline constexpr int cNetworkStreamRequiredErrorCode = -5;
inline constexpr char cNetworkStreamRequired[] = "NetworkStream is required";
inline constexpr int cConnectionInactiveErrorCode = -6;
inline constexpr char cConnectionInactive[] = "The connection to the server is not active";
inline constexpr int cInvalidAddressFamilyErrorCode = -7;
inline constexpr char cInvalidAddressFamily[] = "Invalid address family";

// The system's text for an errno value (SysErrorText), trimmed of blanks and
// control characters. Any thread.
std::string SocketErrorText(int AErrorCode);

// EqxSocketError with SocketErrorText(AErrorCode) as its message.
[[noreturn]] void RaiseSocketError(int AErrorCode);
[[noreturn]] void RaiseSocketError(const std::string& AMessage, int AErrorCode);

// errno values that mean "try again later" rather than failure.
bool IsWouldBlockError(int AErrorCode) noexcept;
// errno values after which the connection is gone: the network or the peer
// dropped it (EPIPE included, since send() never raises SIGPIPE here).
bool IsConnectionLostError(int AErrorCode) noexcept;

}  // namespace qx
