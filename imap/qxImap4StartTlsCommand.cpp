#include "imap/qxImap4Server.h"

namespace qx {

void TqxImap4Server::ProcessStartTls(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

}  // namespace qx
