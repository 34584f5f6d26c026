#include "imap/qxImap4Server.h"

namespace qx {

void TqxImap4Server::ProcessSearch(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessUidSearch(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

}  // namespace qx
