#include "imap/qxImap4Server.h"

// UNSELECT (RFC 3691): leave the mailbox as CLOSE does, without removing
// the \Deleted messages.
namespace qx {

void TqxImap4Server::ProcessUnselect(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exUnselect)) ProcessInvalidCommand(AConnection, AParams);
  if (!AParams.Params().empty()) RaiseParseError(AParams);
  SetConnectionState(AConnection, csAuthenticated);
  SendTagged(AConnection, AParams, "OK UNSELECT completed");
}

}  // namespace qx
