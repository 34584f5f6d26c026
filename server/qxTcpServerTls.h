#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "server/qxTcpServer.h"

namespace qx {

// Certificates come with the TLS engine; until then they travel only by
// pointer or reference through the certificate events.
class TqxCertificate;
class TqxCertificateList;

enum TqxServerTlsMode : uint8_t { stNone, stImplicit, stExplicitAllow, stExplicitRequire };

enum TqxTlsFlag : uint8_t { tfUseSSL2, tfUseSSL3, tfUseTLS, tfUseTLS11, tfUseTLS12, tfUseTLS13 };

// A set of TqxTlsFlag; Bits() is the set's numeric form (bit n is the flag
// with ordinal n), so the default {tfUseTLS, tfUseTLS11, tfUseTLS12} is 28.
class TqxTlsFlags {
public:
  static constexpr uint8_t cAllBits = 0x3F;

  constexpr TqxTlsFlags() = default;
  constexpr TqxTlsFlags(std::initializer_list<TqxTlsFlag> AFlags) {
    for (const TqxTlsFlag Flag : AFlags) Include(Flag);
  }
  // Bits outside the six flags are dropped.
  static constexpr TqxTlsFlags FromBits(uint8_t ABits) {
    TqxTlsFlags Result;
    Result.FBits = uint8_t(ABits & cAllBits);
    return Result;
  }

  constexpr uint8_t Bits() const noexcept { return FBits; }
  constexpr bool Contains(TqxTlsFlag AFlag) const noexcept { return (FBits & Bit(AFlag)) != 0; }
  constexpr void Include(TqxTlsFlag AFlag) noexcept { FBits = uint8_t(FBits | Bit(AFlag)); }
  constexpr void Exclude(TqxTlsFlag AFlag) noexcept { FBits = uint8_t(FBits & ~Bit(AFlag)); }
  constexpr bool operator==(const TqxTlsFlags&) const = default;

private:
  static constexpr uint8_t Bit(TqxTlsFlag AFlag) noexcept { return uint8_t(1u << unsigned(AFlag)); }

  uint8_t FBits = 0;
};

inline constexpr TqxTlsFlags cDefaultTlsFlags{tfUseTLS, tfUseTLS11, tfUseTLS12};

// Raised where a TLS stream would be made while this build has no TLS engine.
inline constexpr int cTlsNotAvailableErrorCode = -304;
inline constexpr char cTlsNotAvailable[] = "TLS is not available in this build";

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
// The TLS stream itself is made by CreateTlsStream. This build has no TLS
// engine: CreateTlsStream raises cTlsNotAvailable, so an implicit-TLS
// connection or a requested upgrade is reported through OnServerError and
// closed.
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

  // Makes the TLS stream for AConnection with the server's TLS settings and
  // its certificate callbacks wired to DoGetCertificate and
  // DoVerifyClient(AConnection); the caller installs it. Raises on failure.
  // Here: always raises EqxTcpServerError cTlsNotAvailable.
  virtual std::unique_ptr<TqxNetworkStream> CreateTlsStream(TqxUserConnectionTls& AConnection);
  // Whether AStream is one CreateTlsStream made. Here: never.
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
};

}  // namespace qx
