#include "imap/qxImap4Server.h"

namespace qx {

void TqxImap4Server::ProcessFetch(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessUidFetch(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessStore(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessUidStore(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessCopy(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessUidCopy(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessExpunge(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessClose(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

}  // namespace qx
