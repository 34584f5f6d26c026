#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/qxStream.h"
#include "security/qxCertificate.h"
#include "security/qxSspi.h"

namespace qx {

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

// What the TLS conversation needs next; Negotiate, Shutdown, Encrypt and
// Decrypt answer with one of these.
enum : uint8_t {
  tsEstablished = 0,      // application data flows
  tsRenegotiate = 2,      // the peer asked for a new handshake
  tsTokenReady = 3,       // a handshake token was produced and must be sent
  tsWaitToken = 4,        // waiting for the peer's next handshake message
  tsIncompleteToken = 5,  // the handshake message so far is incomplete
  tsCloseToken = 6,       // a token (closing message) is ready to be sent
  tsContinue = 7,         // the handshake continues
  tsClosed = 8,           // the peer closed the TLS session
  tsIncompleteRecord = 9, // the record so far is incomplete
  tsDataFollows = 10,     // the handshake completed and application data followed it
  tsPartialDecrypt = 11,  // some records were decrypted, a partial one is kept
  tsNeedCredentials = 12  // this side's certificate is needed
};

// The sizes of the record protection of an established conversation.
struct TqxStreamSizes {
  uint32_t cbHeader = 0;  // 0: not read yet
  uint32_t cbTrailer = 0;
  uint32_t cbMaximumMessage = 0;
  uint32_t cBuffers = 0;
  uint32_t cbBlockSize = 0;
};

// The server context last built, shared by the conversations of one
// server as long as their settings and certificates stay the same: building
// a context costs about half a server handshake. Any thread.
class TqxTlsContextCache {
public:
  struct TqxKey {
    uint8_t Flags = 0;
    bool UseSystemTLSFlags = true;
    bool UseStrongCryptoAlgorithms = false;
    bool SendRootCertificate = false;
    bool VerifyPeer = false;
    std::vector<X509*> Certificates;
    EVP_PKEY* Key = nullptr;
    bool operator==(const TqxKey&) const = default;
  };

  TqxTlsContextCache() = default;
  ~TqxTlsContextCache();
  TqxTlsContextCache(const TqxTlsContextCache&) = delete;
  TqxTlsContextCache& operator=(const TqxTlsContextCache&) = delete;

  // A reference (the caller frees it with SSL_CTX_free) to the context for
  // AKey, built with ABuild when the cached one was made for another key.
  // ABuild's errors propagate and leave the cache as it was.
  SSL_CTX* Acquire(const TqxKey& AKey, const std::function<SSL_CTX*()>& ABuild);
  void Clear() noexcept;
  // Contexts built so far.
  int BuildCount();

private:
  void Release() noexcept;

  int FBuildCount = 0;  // guarded by FLock
  std::mutex FLock;
  SSL_CTX* FContext = nullptr;  // guarded by FLock
  TqxKey FKey;                  // guarded by FLock; holds references
};

// One TLS conversation over OpenSSL's libssl, driven through a pair of
// memory buffers: bytes received from the peer go in, bytes to send come
// out, so the caller moves every byte itself (token in, token out). The
// SSL_CTX is built from the certificates given, or taken from ContextCache.
//
// OpenSSL keeps the bytes of an incomplete handshake message or record
// itself: the token and remainder streams always come back without them,
// and the caller only appends what arrives next.
//
// Bytes OpenSSL produces outside Negotiate and Shutdown (answers to a key
// update, alerts, session tickets) wait in the engine until TakeOutput.
//
// One thread at a time (the connection's). OpenSSL's error queue is
// per-thread and cleared before each call, so the engine may move between
// threads between calls.
class TqxTlsSspi : public TqxSspi {
public:
  static constexpr uint32_t cMaximumMessage = 16384;

  TqxTlsSspi();
  ~TqxTlsSspi() override;

  // Ends the conversation: the closing message, when one is due, replaces
  // AOutput (position 0) and the result is tsCloseToken; else
  // tsEstablished. The context and credentials are freed in every case.
  virtual uint8_t Shutdown(TqxStream& AOutput) = 0;
  // One handshake step: ATokens holds the peer's bytes (from position 0) and
  // is replaced by the token to send (position 0, possibly empty).
  // ACertificates: this side's certificate first, then chain certificates;
  // AProvided false with an empty list asks for them (tsNeedCredentials).
  virtual uint8_t Negotiate(TqxStream& ATokens, TqxCertificateList& ACertificates, bool AProvided) = 0;

  // Encrypts ACount bytes from ASource's position into records of at most
  // cbMaximumMessage bytes appended to AOutput. ASource's position and
  // AOutput's position are left as they were (the caller advances the
  // source once the records are sent).
  uint8_t Encrypt(TqxStream& ASource, TqxStream& AOutput, int64_t ACount);
  // Decrypts the bytes from ASource's position to its end, appending the
  // plain text to AOutput. ASource's position is restored; ARemainder comes
  // back empty, since the engine keeps an incomplete record itself.
  // tsEstablished, tsIncompleteRecord (nothing decrypted, a partial record
  // kept), tsPartialDecrypt (plain text and a partial record) or tsClosed
  // (the peer's closing message; the plain text before it is delivered).
  uint8_t Decrypt(TqxStream& ASource, TqxStream& AOutput, TqxStream& ARemainder);
  // Raises RaiseSspiError(SEC_E_INVALID_HANDLE, -6) before the handshake
  // has completed.
  const TqxStreamSizes& GetStreamSizes();

  // Appends the bytes OpenSSL has produced and not yet handed out; true
  // when there were any.
  bool TakeOutput(TqxStream& AOutput);
  bool HasOutput() const;

  // The handshake has completed and no closing message arrived yet.
  bool Established() const;
  // The negotiated protocol version (TLS1_2_VERSION, ...); 0 before.
  int ProtocolVersion() const;
  std::string CipherName() const;

  // Text for Status: the certificate check's text when the peer's
  // certificate failed it, else SspiErrorText(Status).
  std::string StatusText() const;
  // "OpenSSL" unless SecurityPackage names another.
  std::string GetPackageName() const;

  int32_t Status = sspi::SEC_E_OK;
  // The peer's certificate, when one was fetched.
  std::unique_ptr<TqxCertificate> Certificate;
  bool PeerVerified = false;
  uint8_t CertificateFlags = 0;
  TqxTlsFlags TLSFlags = cDefaultTlsFlags;
  std::string SecurityPackage;
  // Chain certificates that are their own issuer (roots) are sent only
  // with this set.
  bool SendRootCertificate = false;
  // Restricts TLS 1.2 and older to forward-secret AEAD cipher suites.
  bool UseStrongCryptoAlgorithms = false;
  uint8_t CertChainFlags = 0;
  int CertChainRetrievalTimeout = 0;
  // True: the system's OpenSSL policy (security level, configured minimum
  // version) applies on top of TLSFlags. False: TLSFlags alone decide, with
  // security level 0 where TLS 1.0 or 1.1 is asked for.
  bool UseSystemTLSFlags = true;
  // Server side: contexts come from here when set; else each conversation
  // builds its own.
  std::shared_ptr<TqxTlsContextCache> ContextCache;

protected:
  // Builds the context for AServer from the list (first: this side's
  // certificate with its key; the rest go into its chain) and the settings,
  // and the connection object with its memory buffers. False, with nothing
  // built, when AProvided is false and the list is empty.
  // AVerifyPeer asks for the peer's certificate and checks it against the
  // system's trust store.
  bool AcquireCredentials(TqxCertificateList& ACertificates, bool AProvided, bool AServer, bool AVerifyPeer);
  SSL_CTX* BuildContext(TqxCertificateList& ACertificates, bool AServer, bool AVerifyPeer);
  void DeleteContext() noexcept;
  void FreeCredentials() noexcept;
  // Feeds ASource's bytes from AFrom to its end to OpenSSL.
  void FeedInput(TqxStream& ASource, int64_t AFrom);
  // Input OpenSSL has not consumed yet.
  bool HasPendingInput() const;
  // After a completed handshake: fetches the peer's certificate and
  // records the certificate check's verdict in PeerVerified and Status.
  void FetchPeerCertificate(bool ACheckRequired);
  // After a handshake call that did not fail: the produced tokens into
  // ATokens (position 0) and the state they mean; on completion the peer's
  // certificate is fetched (and checked when ACheckPeer).
  uint8_t HandshakeStepState(TqxStream& ATokens, bool ACompleted, bool ACheckPeer);
  // Records the last TLS-layer error of OpenSSL's queue, else its oldest
  // (AFallback when it is empty), in Status, empties the queue and raises it.
  [[noreturn]] void RaiseTlsError(int AFallback);
  // Shutdown for both sides.
  uint8_t DoShutdown(TqxStream& AOutput);

  SSL_CTX* FContext = nullptr;
  SSL* FSsl = nullptr;
  BIO* FInput = nullptr;   // owned by FSsl
  BIO* FOutput = nullptr;  // owned by FSsl
  TqxStreamSizes FStreamSizes;
  // The verdict of the peer's certificate check (X509_V_*), -1: none made.
  long FVerifyResult = -1;
  bool FFailed = false;
};

class TqxTlsServerSspi : public TqxTlsSspi {
public:
  uint8_t Shutdown(TqxStream& AOutput) override;
  uint8_t Negotiate(TqxStream& ATokens, TqxCertificateList& ACertificates, bool AProvided) override;

  // True when made and after Shutdown: no context exists yet.
  bool FirstCall = true;
  // Asks the client for a certificate and checks it against the system's
  // trust store; the verdict goes to PeerVerified (a missing certificate
  // fails it), which the caller may still overrule.
  bool RequireClientCertificate = false;
};

class TqxTlsClientSspi : public TqxTlsSspi {
public:
  uint8_t Shutdown(TqxStream& AOutput) override;
  uint8_t Negotiate(TqxStream& ATokens, TqxCertificateList& ACertificates, bool AProvided) override;

  // The server name sent in the handshake (when it is a host name) and
  // checked against the server's certificate.
  std::string TargetName;
  bool FirstCall = true;

private:
  static int ClientCertificateCallback(SSL* ASsl, X509** ACertificate, EVP_PKEY** AKey);

  // The server asked for a certificate and none was given yet.
  bool FCertificateAsked = false;
  TqxCertificate* FClientCertificate = nullptr;  // not owned; valid during Negotiate
  bool FClientCertificateKnown = false;
};

}  // namespace qx
