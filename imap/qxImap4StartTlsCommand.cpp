#include "imap/qxImap4Server.h"

namespace qx {

void TqxImap4Server::ProcessStartTls(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  const TqxServerTlsMode Mode = UseTLS();
  if (Mode == stNone || Mode == stImplicit || IsTls(AConnection)) RaiseNo(AParams, "you have already logged in");
  // Whatever was said in clear counts for nothing once TLS runs.
  AConnection.ResetSession();
  StartTls(AConnection);
  // Still in clear: the switch happens at the start of the next read step.
  SendTagged(AConnection, AParams, "OK begin TLS negotiation");
}

}  // namespace qx
