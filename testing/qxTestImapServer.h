#pragma once

#include <atomic>
#include <memory>

#include "imap/qxImap4Server.h"

namespace qx::test {

// Counts as TLS for the server; moves bytes in clear.
class TFakeTlsStream : public TqxNetworkStream {};

// Adds XSTATE <NONE|AUTH|SELECTED> (sets the session state the way the
// login and select commands do) and XLOOKUP <name> (the mailbox lookup
// step), and a TLS stream that is plain underneath.
class TTestImapServer : public TqxImap4Server {
public:
  ~TTestImapServer() override { Stop(); }

  // Connections start on the fake TLS stream whatever UseTLS says. Set
  // while stopped.
  std::atomic<bool> TlsFromStart{false};
  // The server's own TLS streams instead of the fake. Set while stopped.
  std::atomic<bool> RealTls{false};

  using TqxImap4Server::SetConnectionState;

protected:
  void RegisterCommands(TqxTcpCommandList& ACommands) override {
    TqxImap4Server::RegisterCommands(ACommands);
    ACommands.Add(std::make_unique<TqxImap4CommandInfo>(
        "XSTATE", *this, static_cast<TqxImap4CommandInfo::THandler>(&TTestImapServer::ProcessState)));
    ACommands.Add(std::make_unique<TqxImap4CommandInfo>(
        "XLOOKUP", *this, static_cast<TqxImap4CommandInfo::THandler>(&TTestImapServer::ProcessLookup)));
  }
  std::unique_ptr<TqxNetworkStream> CreateTlsStream(TqxUserConnectionTls& AConnection) override {
    if (RealTls) return TqxImap4Server::CreateTlsStream(AConnection);
    return std::make_unique<TFakeTlsStream>();
  }
  bool IsTlsStream(const TqxNetworkStream& AStream) const override {
    if (RealTls) return TqxImap4Server::IsTlsStream(AStream);
    return dynamic_cast<const TFakeTlsStream*>(&AStream) != nullptr;
  }
  void InitConnectionStream(TqxUserConnection& AConnection) override {
    if (TlsFromStart && !RealTls)
      InstallTlsStream(TlsConnection(AConnection));
    else
      TqxImap4Server::InitConnectionStream(AConnection);
  }

private:
  void ProcessState(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
    if (AParams.Params() == "AUTH")
      SetConnectionState(AConnection, csAuthenticated);
    else if (AParams.Params() == "SELECTED")
      SetConnectionState(AConnection, csSelected);
    else if (AParams.Params() == "NONE")
      SetConnectionState(AConnection, csNotAuthenticated);
    else
      RaiseParseError(AParams);
    SendTagged(AConnection, AParams, "OK XSTATE completed");
  }
  void ProcessLookup(TqxImap4CommandConnection& AConnection, TqxImap4CommandParams& AParams) {
    TqxImap4MailBoxList MailBoxes;
    if (!Storage(AConnection).FindMailBox(AParams.Params(), MailBoxes)) RaiseNo(AParams, "Mailbox does not exist");
    SendTagged(AConnection, AParams, "OK XLOOKUP completed");
  }
};

}  // namespace qx::test
