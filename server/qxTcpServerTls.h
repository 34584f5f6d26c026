#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "security/qxCertificate.h"
#include "security/qxSspiTls.h"
#include "server/qxTcpServer.h"

namespace qx {

enum TqxServerTlsMode : uint8_t { stNone, stImplicit, stExplicitAllow, stExplicitRequire };

// A server connection that can be switched to TLS while it runs.
class TqxUserConnectionTls : public TqxUserConnection {
public:
  // An upgrade to TLS is due at the start of the connection's next read
  // step. Any thread.
  bool TlsRequested() const noexcept { return FTlsRequested.load(); }
  void SetTlsRequested(bool AValue) noexcept { FTlsRequested.store(AValue); }

private:
  std::atomic<bool> FTlsRequested{false};
};

// A TCP server whose connections run plain or through TLS: from the first
// byte (UseTLS stImplicit) or after the protocol's upgrade command
// (StartTls). Configure the properties while the server is stopped.
//
// Implicit TLS: the connection's OnAcceptConnection (and with it the
// protocol's greeting) comes when the handshake has completed, on the worker
// that processed its last message. A failed handshake is reported through
// OnServerError and closes that connection only.
class TqxTcpServerTls : public TqxTcpServer {
public:
  // ACertificate is preset to none; a certificate given stays the
  // handler's (it must outlive the handshake). Certificates added to
  // AExtraCerts stay the handler's too.
  using TqxGetCertificateEvent = std::function<void(TqxTcpServerTls& Sender, TqxCertificate*& ACertificate,
                                                    TqxCertificateList& AExtraCerts, bool& Handled)>;
  // AVerified comes preset with the engine's own verdict.
  using TqxVerifyClientEvent =
      std::function<void(TqxTcpServerTls& Sender, TqxUserConnectionTls& AConnection, TqxCertificate* ACertificate,
                         const std::string& AStatusText, int AStatusCode, bool& AVerified)>;

  TqxTcpServerTls() = default;
  ~TqxTcpServerTls() override;

  // Marks AConnection for TLS from the start of its next read step, so that
  // the answer to the upgrade command, written after this call, still goes
  // out in clear. Called by the protocol layer on the worker that runs the
  // upgrade command.
  void StartTls(TqxUserConnectionTls& AConnection);
  // The connection's current stream is a TLS stream. Any thread; takes the
  // connection lock.
  bool IsTls(TqxUserConnection& AConnection);

  TqxServerTlsMode UseTLS() const noexcept { return FUseTLS.load(); }
  // Only stImplicit changes the streams made here; the explicit modes are
  // read by the protocol layer. Values outside the four are ignored.
  void SetUseTLS(TqxServerTlsMode AValue) noexcept;
  TqxTlsFlags TLSFlags() const noexcept { return TqxTlsFlags::FromBits(FTLSFlags.load()); }
  void SetTLSFlags(TqxTlsFlags AValue) noexcept { FTLSFlags.store(AValue.Bits()); }
  bool UseSystemTLSFlags() const noexcept { return FUseSystemTLSFlags.load(); }
  void SetUseSystemTLSFlags(bool AValue) noexcept { FUseSystemTLSFlags.store(AValue); }
  bool SendRootCertificate() const noexcept { return FSendRootCertificate.load(); }
  void SetSendRootCertificate(bool AValue) noexcept { FSendRootCertificate.store(AValue); }
  bool UseStrongCryptoAlgorithms() const noexcept { return FUseStrongCryptoAlgorithms.load(); }
  void SetUseStrongCryptoAlgorithms(bool AValue) noexcept { FUseStrongCryptoAlgorithms.store(AValue); }
  // Empty: whatever the engine finds. Set while stopped.
  const std::string& SecurityPackage() const noexcept { return FSecurityPackage; }
  void SetSecurityPackage(std::string AValue) { FSecurityPackage = std::move(AValue); }
  bool RequireClientCertificate() const noexcept { return FRequireClientCertificate.load(); }
  void SetRequireClientCertificate(bool AValue) noexcept { FRequireClientCertificate.store(AValue); }

  TqxGetCertificateEvent OnGetCertificate;  // workers handling handshakes, many at once
  TqxVerifyClientEvent OnVerifyClient;      // workers handling handshakes, many at once

protected:
  virtual void DoGetCertificate(TqxCertificate*& ACertificate, TqxCertificateList& AExtraCerts, bool& Handled);
  virtual void DoVerifyClient(TqxUserConnectionTls& AConnection, TqxCertificate* ACertificate,
                              const std::string& AStatusText, int AStatusCode, bool& AVerified);

  // A TLS connection whose peer went away in the middle of the handshake is
  // reported through OnServerError first (not while the server stops).
  void DoCloseConnection(TqxUserConnection& AConnection) override;
  // A TqxUserConnectionTls.
  std::shared_ptr<TqxUserConnection> CreateDefaultConnection() override;
  // The TLS stream for stImplicit, the plain one otherwise. When making the
  // stream fails, the waiting peer is still taken off the listen queue (and
  // dropped with the connection), since a listener that keeps reporting it
  // would make the network thread fail over and over.
  void InitConnectionStream(TqxUserConnection& AConnection) override;
  // A pending upgrade first, then the inherited read step, all under the
  // connection lock.
  void ProcessReadConnection(TqxUserConnection& AConnection) override;

  // Makes a TqxTlsNetworkStream for AConnection with the server's TLS
  // settings and its certificate callbacks wired to DoGetCertificate and
  // DoVerifyClient(AConnection); the caller installs it.
  virtual std::unique_ptr<TqxNetworkStream> CreateTlsStream(TqxUserConnectionTls& AConnection);
  // Whether AStream is a TqxTlsNetworkStream.
  virtual bool IsTlsStream(const TqxNetworkStream& AStream) const;

  // Under the connection lock: CreateTlsStream and SetNetworkStream.
  void InstallTlsStream(TqxUserConnectionTls& AConnection);
  // Under the connection lock, at the start of a read step: when an upgrade
  // is due, clears TlsRequested, installs the TLS stream and starts the
  // server side of its handshake. Raises what making the stream raises.
  void PerformPendingUpgrade(TqxUserConnection& AConnection);
  // AConnection as a TLS-capable connection; EqxTcpServerError
  // cConnectionNotCreated when an OnCreateConnection handler supplied
  // another kind.
  static TqxUserConnectionTls& TlsConnection(TqxUserConnection& AConnection);

private:
  std::atomic<TqxServerTlsMode> FUseTLS{stNone};
  std::atomic<uint8_t> FTLSFlags{cDefaultTlsFlags.Bits()};
  std::atomic<bool> FUseSystemTLSFlags{true};
  std::atomic<bool> FSendRootCertificate{false};
  std::atomic<bool> FUseStrongCryptoAlgorithms{false};
  std::string FSecurityPackage;
  std::atomic<bool> FRequireClientCertificate{false};
  // The TLS context the connections share while the settings and the
  // certificate stay the same.
  std::shared_ptr<TqxTlsContextCache> FContextCache = std::make_shared<TqxTlsContextCache>();
};

}  // namespace qx
