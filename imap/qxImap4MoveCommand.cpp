#include "imap/qxImap4Server.h"

// MOVE (RFC 6851): a COPY whose originals then go, in one command, so that a
// client never sees the message twice or nowhere.
namespace qx {

void TqxImap4Server::ProcessMove(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exMove)) ProcessInvalidCommand(AConnection, AParams);
  ProcessCopyMessages(AConnection, AParams, false, true);
}

void TqxImap4Server::ProcessUidMove(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exMove)) ProcessInvalidCommand(AConnection, AParams);
  ProcessCopyMessages(AConnection, AParams, true, true);
}

}  // namespace qx
