#include "imap/qxImap4Server.h"

namespace qx {

void TqxImap4Server::ProcessList(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessLsub(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessCreate(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessDelete(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessRename(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessSubscribe(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessUnsubscribe(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessSelect(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessExamine(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

void TqxImap4Server::ProcessStatus(TqxImap4CommandConnection&, TqxImap4CommandParams& AParams) {
  RaiseNotImplemented(AParams);
}

}  // namespace qx
