#include "server/qxTcpServerTls.h"

#include "security/qxTlsStream.h"

namespace qx {

TqxTcpServerTls::~TqxTcpServerTls() {
  try {
    Stop();
  } catch (...) {
  }
}

void TqxTcpServerTls::SetUseTLS(TqxServerTlsMode AValue) noexcept {
  if (AValue <= stExplicitRequire) FUseTLS.store(AValue);
}

void TqxTcpServerTls::StartTls(TqxUserConnectionTls& AConnection) { AConnection.SetTlsRequested(true); }

bool TqxTcpServerTls::IsTls(TqxUserConnection& AConnection) {
  std::lock_guard Guard(AConnection.ConnectionLock());
  const TqxNetworkStream* Stream = AConnection.NetworkStream();
  return Stream != nullptr && IsTlsStream(*Stream);
}

void TqxTcpServerTls::DoGetCertificate(TqxCertificate*& ACertificate, TqxCertificateList& AExtraCerts,
                                       bool& Handled) {
  if (OnGetCertificate) OnGetCertificate(*this, ACertificate, AExtraCerts, Handled);
}

void TqxTcpServerTls::DoVerifyClient(TqxUserConnectionTls& AConnection, TqxCertificate* ACertificate,
                                     const std::string& AStatusText, int AStatusCode, bool& AVerified) {
  if (OnVerifyClient) OnVerifyClient(*this, AConnection, ACertificate, AStatusText, AStatusCode, AVerified);
}

void TqxTcpServerTls::DoCloseConnection(TqxUserConnection& AConnection) {
  // A hang-up noticed by the network thread closes without a read step, so
  // the stream could not raise the failure itself.
  bool CutOff = false;
  if (!Stopping()) {
    std::lock_guard Guard(AConnection.ConnectionLock());
    const auto* Stream = dynamic_cast<const TqxTlsNetworkStream*>(AConnection.NetworkStream());
    CutOff = Stream != nullptr && Stream->ClosedInHandshake();
  }
  if (CutOff)
    ReportError(&AConnection, EqxSSPIError(TqxSspi::SspiErrorText(sspi::SEC_E_INCOMPLETE_MESSAGE),
                                           sspi::SEC_E_INCOMPLETE_MESSAGE));
  TqxTcpServer::DoCloseConnection(AConnection);
}

std::shared_ptr<TqxUserConnection> TqxTcpServerTls::CreateDefaultConnection() {
  return std::make_shared<TqxUserConnectionTls>();
}

void TqxTcpServerTls::InitConnectionStream(TqxUserConnection& AConnection) {
  if (UseTLS() != stImplicit) {
    TqxTcpServer::InitConnectionStream(AConnection);
    return;
  }
  InstallTlsStream(TlsConnection(AConnection));
}

void TqxTcpServerTls::ProcessReadConnection(TqxUserConnection& AConnection) {
  std::lock_guard Guard(AConnection.ConnectionLock());
  PerformPendingUpgrade(AConnection);
  TqxTcpServer::ProcessReadConnection(AConnection);
}

std::unique_ptr<TqxNetworkStream> TqxTcpServerTls::CreateTlsStream(TqxUserConnectionTls& AConnection) {
  auto Stream = std::make_unique<TqxTlsNetworkStream>();
  Stream->SetTLSFlags(TLSFlags());
  Stream->SetUseSystemTLSFlags(UseSystemTLSFlags());
  Stream->SetSendRootCertificate(SendRootCertificate());
  Stream->SetUseStrongCryptoAlgorithms(UseStrongCryptoAlgorithms());
  Stream->SetSecurityPackage(SecurityPackage());
  Stream->SetRequireClientCertificate(RequireClientCertificate());
  Stream->SetContextCache(FContextCache);
  Stream->OnGetCertificate = [this](TqxTlsNetworkStream&, TqxCertificate*& ACertificate, bool& Handled,
                                    TqxCertificateList& AExtraCerts) {
    DoGetCertificate(ACertificate, AExtraCerts, Handled);
  };
  // The stream lives inside the connection, so the reference cannot dangle.
  Stream->OnVerifyPeer = [this, &AConnection](TqxTlsNetworkStream&, TqxCertificate* ACertificate, bool& AVerified,
                                              int AStatusCode, const std::string& AStatusText) {
    DoVerifyClient(AConnection, ACertificate, AStatusText, AStatusCode, AVerified);
  };
  return Stream;
}

bool TqxTcpServerTls::IsTlsStream(const TqxNetworkStream& AStream) const {
  return dynamic_cast<const TqxTlsNetworkStream*>(&AStream) != nullptr;
}

void TqxTcpServerTls::InstallTlsStream(TqxUserConnectionTls& AConnection) {
  std::lock_guard Guard(AConnection.ConnectionLock());
  AConnection.SetNetworkStream(CreateTlsStream(AConnection));
}

void TqxTcpServerTls::PerformPendingUpgrade(TqxUserConnection& AConnection) {
  auto* Connection = dynamic_cast<TqxUserConnectionTls*>(&AConnection);
  if (Connection == nullptr || !Connection->TlsRequested()) return;
  Connection->SetTlsRequested(false);
  InstallTlsStream(*Connection);
  Connection->GetNetworkStream().BeforeAccept();
}

TqxUserConnectionTls& TqxTcpServerTls::TlsConnection(TqxUserConnection& AConnection) {
  auto* Connection = dynamic_cast<TqxUserConnectionTls*>(&AConnection);
  if (Connection == nullptr) throw EqxTcpServerError(cConnectionNotCreated, cConnectionNotCreatedErrorCode);
  return *Connection;
}

}  // namespace qx
