#include "common/qxTextUtils.h"
#include "imap/qxImap4Server.h"

// ENABLE (RFC 5161). IMAP4rev2 is the one extension offered here that
// changes the protocol only once enabled; the others need no enabling, so
// a client asking for one learns that it did not get it. ENABLED names
// what this command turned on, nothing enabled before.
namespace qx {

void TqxImap4Server::ProcessEnable(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exEnable)) ProcessInvalidCommand(AConnection, AParams);
  const TqxImap4Arguments Args = CommandArguments(AParams);
  if (Args.empty()) RaiseParseError(AParams);
  for (const TqxImap4Argument& Arg : Args)
    if (Arg.Kind != TqxImap4ArgumentKind::akAtom) RaiseParseError(AParams);
  std::string Enabled = "ENABLED";
  for (const TqxImap4Argument& Arg : Args)
    if (SameText(Arg.Text, "IMAP4rev2") && OffersImap4Rev2() && !AConnection.FImap4Rev2) {
      AConnection.FImap4Rev2 = true;
      Enabled += " IMAP4rev2";
    }
  SendUntagged(AConnection, Enabled, AParams.Command());
  SendTagged(AConnection, AParams, "OK ENABLE completed");
}

}  // namespace qx
