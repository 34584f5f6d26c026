#include "imap/qxImap4CommandInfo.h"

#include <stdexcept>

#include "imap/qxImap4AppendReader.h"
#include "imap/qxImap4Server.h"
#include "imap/qxImap4StorageError.h"

namespace qx {

TqxImap4CommandInfo::TqxImap4CommandInfo(std::string AName, TqxImap4Server& AServer, THandler AHandler,
                                         std::string ATag, TqxImap4ConnectionStates AAllowedStates, bool ACheckTls)
    : TqxTcpCommandInfo(std::move(AName)), FImapServer(AServer), FHandler(AHandler), FTag(std::move(ATag)),
      FAllowedStates(AAllowedStates), FCheckTls(ACheckTls) {
  SetServer(&AServer);
}

void TqxImap4CommandInfo::Execute(TqxCommandConnection& AConnection, TqxTcpCommandParams& AParams) {
  auto* Connection = dynamic_cast<TqxImap4CommandConnection*>(&AConnection);
  if (Connection == nullptr) throw EqxTcpServerError(cConnectionNotCreated, cConnectionNotCreatedErrorCode);
  auto* Params = dynamic_cast<TqxImap4CommandParams*>(&AParams);
  if (Params == nullptr) throw std::invalid_argument("IMAP commands need TqxImap4CommandParams");
  Params->SetUtf8(Connection->Utf8Strings());
  if (FCheckTls) FImapServer.CheckTlsRequired(*Connection, *Params);
  TqxImap4Server::CheckState(*Connection, *Params, FAllowedStates);
  if (!FHandler) return;
  TqxImap4AppendReader(FImapServer, *Connection).CheckLiteralMinus(*Params);
  TqxImap4Server::CheckLiteral8(*Params);
  // A client in IDLE may only send DONE (RFC 2177); whatever else it sends
  // ends the IDLE first, so that the command is not lost.
  if (Connection->Idling() && FHandler != &TqxImap4Server::ProcessDone)
    FImapServer.EndIdle(*Connection, "BAD Expected DONE");
  try {
    (FImapServer.*FHandler)(*Connection, *Params);
  } catch (const EqxImap4StorageError& E) {
    // The store could not do it; the session is as sound as before.
    TqxImap4Server::RaiseNo(*Params, E.ResponseText());
  }
}

}  // namespace qx
