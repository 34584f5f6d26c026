#include <string>

#include "imap/qxImap4Server.h"

// NAMESPACE (RFC 2342): every mailbox of a user is in one personal
// namespace without a prefix; there are no others to announce.
namespace qx {

void TqxImap4Server::ProcessNamespace(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exNamespace)) ProcessInvalidCommand(AConnection, AParams);
  if (!AParams.Params().empty()) RaiseParseError(AParams);
  const char Separator = MailBoxSeparator();
  std::string Quoted = "\"";
  if (Separator == '"' || Separator == '\\') Quoted += '\\';
  Quoted += Separator;
  Quoted += '"';
  SendUntagged(AConnection, "NAMESPACE ((\"\" " + Quoted + ")) NIL NIL", AParams.Command());
  SendTagged(AConnection, AParams, "OK NAMESPACE completed");
}

}  // namespace qx
