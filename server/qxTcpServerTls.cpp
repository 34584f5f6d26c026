#include "server/qxTcpServerTls.h"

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

std::unique_ptr<TqxNetworkStream> TqxTcpServerTls::CreateTlsStream(TqxUserConnectionTls&) {
  throw EqxTcpServerError(cTlsNotAvailable, cTlsNotAvailableErrorCode);
}

bool TqxTcpServerTls::IsTlsStream(const TqxNetworkStream&) const { return false; }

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
