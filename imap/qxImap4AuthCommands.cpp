#include "imap/qxImap4Server.h"

namespace qx {

void TqxImap4Server::ProcessLogin(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessAuthenticate(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

}  // namespace qx
