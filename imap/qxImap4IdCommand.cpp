#include <string>

#include "common/qxTextUtils.h"
#include "imap/qxImap4Server.h"

// ID (RFC 2971). The answer names the server and nothing more: its
// version and platform are of no use to a client and of some to an
// attacker.
namespace qx {

void TqxImap4Server::ProcessId(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
  if (!HasExtension(TqxImap4Extension::exId)) ProcessInvalidCommand(AConnection, AParams);
  const std::string& List = AParams.Params();
  if (!SameText(List, "NIL") && (List.size() < 2 || List.front() != '(' || List.back() != ')'))
    RaiseParseError(AParams);
  std::string Name;
  for (const char C : ServerName())
    if (C != '"' && C != '\\' && static_cast<unsigned char>(C) >= 0x20) Name += C;
  SendUntagged(AConnection, "ID (\"name\" \"" + Name + "\")", AParams.Command());
  SendTagged(AConnection, AParams, "OK ID completed");
}

}  // namespace qx
