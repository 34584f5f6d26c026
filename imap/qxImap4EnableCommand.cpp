#include "common/qxTextUtils.h"
#include "imap/qxImap4Server.h"

// ENABLE (RFC 5161). UTF8=ACCEPT (RFC 6855) is the one extension here that
// changes the protocol only once enabled; a client asking for anything
// else learns from the ENABLED line that it did not get it.
namespace qx {

void TqxImap4Server::ProcessEnable(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exEnable)) ProcessInvalidCommand(AConnection, AParams);
  const TqxImap4Arguments Arguments = CommandArguments(AParams);
  if (Arguments.empty()) RaiseParseError(AParams);
  std::string Enabled;
  for (const TqxImap4Argument& Argument : Arguments) {
    if (Argument.Kind != TqxImap4ArgumentKind::akAtom) RaiseParseError(AParams);
    // Named once in the answer however often asked for, and not at all
    // when it was on already (RFC 5161 3.1).
    if (SameText(Argument.Text, "UTF8=ACCEPT") && HasExtension(TqxImap4Extension::exUtf8Accept) &&
        !AConnection.Utf8Enabled()) {
      AConnection.FUtf8Enabled = true;
      Enabled += " UTF8=ACCEPT";
    }
  }
  SendUntagged(AConnection, "ENABLED" + Enabled, AParams.Command());
  SendTagged(AConnection, AParams, "OK ENABLE completed");
}

}  // namespace qx
