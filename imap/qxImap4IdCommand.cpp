#include <string>

#include "imap/qxImap4Server.h"

// ID (RFC 2971). The answer names the server and nothing more: its
// version and platform are of no use to a client and of some to an
// attacker.
namespace qx {

void TqxImap4Server::ProcessId(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exId)) ProcessInvalidCommand(AConnection, AParams);
  // NIL, or a list of field and value strings (values may be NIL).
  const TqxImap4Arguments Args = CommandArguments(AParams, 1);
  const TqxImap4Argument& List = Args[0];
  const bool Nil = List.Kind == TqxImap4ArgumentKind::akNil;
  if (!Nil && (!List.IsList() || List.Items.size() % 2 != 0)) RaiseParseError(AParams);
  for (size_t I = 0; !Nil && I < List.Items.size(); ++I)
    if (!List.Items[I].IsString() && !(I % 2 == 1 && List.Items[I].Kind == TqxImap4ArgumentKind::akNil))
      RaiseParseError(AParams);
  std::string Name;
  for (const char C : ServerName())
    if (C != '"' && C != '\\' && static_cast<unsigned char>(C) >= 0x20) Name += C;
  SendUntagged(AConnection, "ID (\"name\" \"" + Name + "\")", AParams.Command());
  SendTagged(AConnection, AParams, "OK ID completed");
}

}  // namespace qx
