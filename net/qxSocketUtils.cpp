#include "net/qxSocketUtils.h"

#include <errno.h>

#include "common/qxUtils.h"

namespace qx {

std::string SocketErrorText(int AErrorCode) { return SysErrorText(AErrorCode); }

void RaiseSocketError(int AErrorCode) { throw EqxSocketError(SocketErrorText(AErrorCode), AErrorCode); }

void RaiseSocketError(const std::string& AMessage, int AErrorCode) {
  throw EqxSocketError(AMessage, AErrorCode);
}

bool IsWouldBlockError(int AErrorCode) noexcept {
  return AErrorCode == EAGAIN || AErrorCode == EWOULDBLOCK;
}

bool IsConnectionLostError(int AErrorCode) noexcept {
  switch (AErrorCode) {
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE:
      return true;
    default:
      return false;
  }
}

}  // namespace qx
