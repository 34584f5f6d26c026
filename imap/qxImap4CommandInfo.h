#pragma once

#include <string>

#include "imap/qxImap4CommandConnection.h"
#include "imap/qxImap4CommandParams.h"
#include "server/qxTcpCommandList.h"

namespace qx {

class TqxImap4Server;

// An entry that runs one of the server's handlers. Entries of the command
// table carry the states they are allowed in and whether the STARTTLS
// requirement applies; both are checked (TLS first) before the handler
// runs. A continuation entry (handed to ReadLine or ReadFixedBytes) carries
// the tag of the command that started it and checks nothing.
class TqxImap4CommandInfo : public TqxTcpCommandInfo {
public:
  using THandler = void (TqxImap4Server::*)(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams);

  static constexpr TqxImap4ConnectionStates cAllStates = TqxImap4ConnectionStates::All();

  TqxImap4CommandInfo(std::string AName, TqxImap4Server& AServer, THandler AHandler, std::string ATag = {},
                      TqxImap4ConnectionStates AAllowedStates = cAllStates, bool ACheckTls = false);

  // The checks, then the handler (an entry without one runs nothing).
  // Raises EqxTcpServerError cConnectionNotCreated for a connection that is
  // no TqxImap4CommandConnection and std::invalid_argument for parameters
  // that are no TqxImap4CommandParams (an OnCreateCommandParams handler
  // that supplied another kind).
  void Execute(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams) override;

  TqxImap4Server& ImapServer() const noexcept { return FImapServer; }
  THandler Handler() const noexcept { return FHandler; }
  const std::string& Tag() const noexcept { return FTag; }
  TqxImap4ConnectionStates AllowedStates() const noexcept { return FAllowedStates; }
  bool CheckTls() const noexcept { return FCheckTls; }

private:
  TqxImap4Server& FImapServer;
  THandler FHandler;
  std::string FTag;
  TqxImap4ConnectionStates FAllowedStates;
  bool FCheckTls;
};

}  // namespace qx
