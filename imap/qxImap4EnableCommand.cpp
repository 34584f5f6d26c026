#include "imap/qxImap4Server.h"

// ENABLE (RFC 5161). No extension offered here changes the protocol only
// once enabled, so the answer enables nothing; a client asking for one
// learns that it did not get it.
namespace qx {

void TqxImap4Server::ProcessEnable(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exEnable)) ProcessInvalidCommand(AConnection, AParams);
  if (AParams.Params().empty()) RaiseParseError(AParams);
  SendUntagged(AConnection, "ENABLED", AParams.Command());
  SendTagged(AConnection, AParams, "OK ENABLE completed");
}

}  // namespace qx
