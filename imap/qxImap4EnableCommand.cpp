#include "common/qxTextUtils.h"
#include "imap/qxImap4Server.h"

// ENABLE (RFC 5161). UTF8=ACCEPT (RFC 6855), IMAP4rev2 (RFC 9051),
// CONDSTORE and QRESYNC (RFC 7162) are
// the extensions here that change the protocol only once enabled; a client
// asking for anything else learns from the ENABLED line that it did not
// get it.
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
    if (SameText(Argument.Text, "IMAP4rev2") && OffersImap4Rev2() && !AConnection.Imap4Rev2()) {
      AConnection.FImap4Rev2 = true;
      Enabled += " IMAP4rev2";
    }
    // RFC 7162 3.1.8 and 3.2.3; QRESYNC implies CONDSTORE.
    if (SameText(Argument.Text, "CONDSTORE") && HasExtension(TqxImap4Extension::exCondStore) &&
        !AConnection.FCondStoreEnabled) {
      AConnection.FCondStoreEnabled = true;
      Enabled += " CONDSTORE";
    }
    if (SameText(Argument.Text, "QRESYNC") && OffersQresync() && !AConnection.QresyncEnabled()) {
      AConnection.FQresyncEnabled = true;
      Enabled += " QRESYNC";
    }
  }
  SendUntagged(AConnection, "ENABLED" + Enabled, AParams.Command());
  SendTagged(AConnection, AParams, "OK ENABLE completed");
}

}  // namespace qx
