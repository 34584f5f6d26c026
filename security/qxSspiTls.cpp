#include "security/qxSspiTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <functional>
#include <mutex>

namespace qx {

namespace {

struct TqxVersion {
  TqxTlsFlag Flag;
  int Version;
  uint64_t Disable;
};

// SSL 2 and SSL 3 do not exist in OpenSSL 3, so their flags select nothing.
constexpr TqxVersion cVersions[] = {
    {tfUseTLS, TLS1_VERSION, SSL_OP_NO_TLSv1},
    {tfUseTLS11, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
    {tfUseTLS12, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
    {tfUseTLS13, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3},
};

// Forward-secret AEAD suites only; TLS 1.3 suites are all of that kind.
constexpr char cStrongCiphers[] = "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20";

// The verdict is recorded, not acted on: the caller's verify event decides.
int ContinueVerify(int, X509_STORE_CTX*) { return 1; }

// The system's trust store, read once for the process: reading the CA
// bundle takes about 30 ms, far more than a handshake. A store is safe to
// share between contexts and threads.
X509_STORE* SystemTrustStore() {
  static X509_STORE* const Store = [] {
    X509_STORE* Result = X509_STORE_new();
    if (Result && X509_STORE_set_default_paths(Result) != 1) ERR_clear_error();
    return Result;
  }();
  return Store;
}

void UseSystemTrustStore(SSL_CTX* AContext) {
  if (X509_STORE* Store = SystemTrustStore()) SSL_CTX_set1_cert_store(AContext, Store);
}

void ApplyVersions(SSL_CTX* AContext, TqxTlsFlags AFlags, bool AUseSystem) {
  int Min = 0;
  int Max = 0;
  for (const TqxVersion& Entry : cVersions) {
    if (!AFlags.Contains(Entry.Flag)) continue;
    if (Min == 0) Min = Entry.Version;
    Max = Entry.Version;
  }
  // A set that selects nothing leaves OpenSSL's defaults.
  if (Min == 0) return;
  if (AUseSystem) {
    // The system's configured bounds stay in force.
    const int SystemMin = int(SSL_CTX_get_min_proto_version(AContext));
    const int SystemMax = int(SSL_CTX_get_max_proto_version(AContext));
    if (SystemMin > Min) Min = SystemMin;
    if (SystemMax != 0 && SystemMax < Max) Max = SystemMax;
  }
  SSL_CTX_set_min_proto_version(AContext, Min);
  SSL_CTX_set_max_proto_version(AContext, Max);
  // Holes in the set (TLS 1.0 and 1.2 without 1.1).
  for (const TqxVersion& Entry : cVersions)
    if (Entry.Version > Min && Entry.Version < Max && !AFlags.Contains(Entry.Flag))
      SSL_CTX_set_options(AContext, Entry.Disable);
  // Debian's level 2 refuses what TLS 1.0 and 1.1 sign with; asking for them
  // without the system policy means accepting that.
  if (!AUseSystem && Min < TLS1_2_VERSION) SSL_CTX_set_security_level(AContext, 0);
}

TqxStreamSizes ComputeStreamSizes(SSL* ASsl) {
  TqxStreamSizes Sizes;
  const SSL_CIPHER* Cipher = SSL_get_current_cipher(ASsl);
  const int Version = SSL_version(ASsl);
  Sizes.cbHeader = SSL3_RT_HEADER_LENGTH;
  Sizes.cbMaximumMessage = TqxTlsSspi::cMaximumMessage;
  Sizes.cBuffers = 4;
  const char* Name = Cipher ? SSL_CIPHER_get_name(Cipher) : "";
  const bool ShortTag = std::strstr(Name, "CCM8") != nullptr || std::strstr(Name, "CCM_8") != nullptr;
  const uint32_t Tag = ShortTag ? 8 : 16;
  const EVP_CIPHER* Evp = Cipher ? EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(Cipher)) : nullptr;
  const uint32_t Block = Evp ? uint32_t(std::max(EVP_CIPHER_get_block_size(Evp), 1)) : 1;
  Sizes.cbBlockSize = Block;
  if (Version == TLS1_3_VERSION) {
    // The tag and the inner content type.
    Sizes.cbTrailer = Tag + 1;
  } else if (Cipher && SSL_CIPHER_is_aead(Cipher)) {
    const int Mode = Evp ? EVP_CIPHER_get_mode(Evp) : 0;
    // GCM and CCM carry an explicit nonce; ChaCha20-Poly1305 does not.
    if (Mode == EVP_CIPH_GCM_MODE || Mode == EVP_CIPH_CCM_MODE) Sizes.cbHeader += 8;
    Sizes.cbTrailer = Tag;
  } else {
    const EVP_MD* Digest = Cipher ? EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(Cipher)) : nullptr;
    const uint32_t Mac = Digest ? uint32_t(EVP_MD_get_size(Digest)) : 0;
    // TLS 1.1 and later send an explicit IV with each CBC record.
    if (Block > 1 && Version >= TLS1_1_VERSION) Sizes.cbHeader += Block;
    Sizes.cbTrailer = Mac + (Block > 1 ? Block : 0);
  }
  return Sizes;
}

bool IsHostName(const std::string& AName) {
  if (AName.empty() || AName.size() > 253) return false;
  bool Letter = false;
  for (const char C : AName) {
    const bool Alpha = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
    if (!Alpha && !(C >= '0' && C <= '9') && C != '.' && C != '-') return false;
    Letter = Letter || Alpha;
  }
  return Letter;
}

int32_t VerifyStatus(long AResult) {
  switch (AResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return sspi::SEC_E_UNTRUSTED_ROOT;
    default:
      return sspi::SEC_E_CERT_UNKNOWN;
  }
}

}  // namespace

TqxTlsSspi::TqxTlsSspi() = default;

TqxTlsSspi::~TqxTlsSspi() {
  DeleteContext();
  FreeCredentials();
}

void TqxTlsSspi::DeleteContext() noexcept {
  if (FSsl) SSL_free(FSsl);  // frees both memory buffers
  FSsl = nullptr;
  FInput = nullptr;
  FOutput = nullptr;
  FStreamSizes = {};
}

void TqxTlsSspi::FreeCredentials() noexcept {
  if (FContext) SSL_CTX_free(FContext);
  FContext = nullptr;
}

std::string TqxTlsSspi::GetPackageName() const { return SecurityPackage.empty() ? "OpenSSL" : SecurityPackage; }

void TqxTlsSspi::RaiseTlsError(int AFallback) {
  FFailed = true;
  // The TLS layer's own reason ("decryption failed or bad record mac") says
  // more than the cipher failure queued under it, so the last one of libssl
  // wins; else the oldest.
  unsigned long Code = 0;
  unsigned long LastSsl = 0;
  for (unsigned long Next; (Next = ERR_get_error()) != 0;) {
    if (Code == 0) Code = Next;
    if (ERR_GET_LIB(Next) == ERR_LIB_SSL) LastSsl = Next;
  }
  if (LastSsl != 0) Code = LastSsl;
  ERR_clear_error();
  if (Code == 0) {
    Status = AFallback;
    RaiseSspiError(AFallback);
  }
  Status = int32_t(Code);
  const char* Reason = ERR_reason_error_string(Code);
  throw EqxSSPIError(Reason ? Reason : SspiErrorText(AFallback), int(Code));
}

TqxTlsContextCache::~TqxTlsContextCache() { Clear(); }

void TqxTlsContextCache::Clear() noexcept {
  std::lock_guard Guard(FLock);
  Release();
}

void TqxTlsContextCache::Release() noexcept {
  if (FContext) SSL_CTX_free(FContext);
  FContext = nullptr;
  for (X509* Item : FKey.Certificates) X509_free(Item);
  if (FKey.Key) EVP_PKEY_free(FKey.Key);
  FKey = {};
}

int TqxTlsContextCache::BuildCount() {
  std::lock_guard Guard(FLock);
  return FBuildCount;
}

SSL_CTX* TqxTlsContextCache::Acquire(const TqxKey& AKey, const std::function<SSL_CTX*()>& ABuild) {
  std::lock_guard Guard(FLock);
  if (!FContext || !(FKey == AKey)) {
    SSL_CTX* Built = ABuild();
    ++FBuildCount;
    Release();
    FContext = Built;
    // Holding references keeps the certificates alive, so that an address
    // seen again is the same certificate.
    FKey = AKey;
    for (X509* Item : FKey.Certificates) X509_up_ref(Item);
    if (FKey.Key) EVP_PKEY_up_ref(FKey.Key);
  }
  SSL_CTX_up_ref(FContext);
  return FContext;
}

SSL_CTX* TqxTlsSspi::BuildContext(TqxCertificateList& ACertificates, bool AServer, bool AVerifyPeer) {
  struct TqxFree {
    void operator()(SSL_CTX* AContext) const noexcept { SSL_CTX_free(AContext); }
  };
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, TqxFree> Context(SSL_CTX_new(AServer ? TLS_server_method() : TLS_client_method()));
  SSL_CTX* const Ctx = Context.get();
  if (!Ctx) RaiseTlsError(sspi::cAcquireCredentialsFailed);
  ApplyVersions(Ctx, TLSFlags, UseSystemTLSFlags);
  if (UseStrongCryptoAlgorithms && SSL_CTX_set_cipher_list(Ctx, cStrongCiphers) != 1)
    RaiseTlsError(sspi::cAcquireCredentialsFailed);
  if (ACertificates.Count() > 0) {
    const TqxCertificate* Own = ACertificates.Items(0);
    if (!Own->PrivateKey()) {
      Status = sspi::SEC_E_NO_CREDENTIALS;
      RaiseSspiError(sspi::SEC_E_NO_CREDENTIALS);
    }
    if (SSL_CTX_use_certificate(Ctx, Own->Context()) != 1 || SSL_CTX_use_PrivateKey(Ctx, Own->PrivateKey()) != 1 ||
        SSL_CTX_check_private_key(Ctx) != 1)
      RaiseTlsError(sspi::cAcquireCredentialsFailed);
    for (int I = 1; I < ACertificates.Count(); ++I) {
      X509* Chain = ACertificates.Items(I)->Context();
      if (!SendRootCertificate && X509_check_issued(Chain, Chain) == X509_V_OK) continue;
      if (SSL_CTX_add1_chain_cert(Ctx, Chain) != 1) RaiseTlsError(sspi::cAcquireCredentialsFailed);
    }
  }
  if (AVerifyPeer) {
    SSL_CTX_set_verify(Ctx, SSL_VERIFY_PEER, ContinueVerify);
    UseSystemTrustStore(Ctx);
  }
  if (AServer) {
    // Sessions are never resumed, so tickets and the session cache would
    // only cost.
    SSL_CTX_set_session_cache_mode(Ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(Ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(Ctx, 0);
  }
  return Context.release();
}

bool TqxTlsSspi::AcquireCredentials(TqxCertificateList& ACertificates, bool AProvided, bool AServer,
                                    bool AVerifyPeer) {
  DeleteContext();
  FreeCredentials();
  if (!AProvided && ACertificates.Count() == 0) return false;
  Certificate.reset();
  PeerVerified = false;
  FVerifyResult = -1;
  FFailed = false;
  const auto Build = [&] { return BuildContext(ACertificates, AServer, AVerifyPeer); };
  if (ContextCache && AServer) {
    TqxTlsContextCache::TqxKey Key;
    Key.Flags = TLSFlags.Bits();
    Key.UseSystemTLSFlags = UseSystemTLSFlags;
    Key.UseStrongCryptoAlgorithms = UseStrongCryptoAlgorithms;
    Key.SendRootCertificate = SendRootCertificate;
    Key.VerifyPeer = AVerifyPeer;
    for (int I = 0; I < ACertificates.Count(); ++I) Key.Certificates.push_back(ACertificates.Items(I)->Context());
    if (ACertificates.Count() > 0) Key.Key = ACertificates.Items(0)->PrivateKey();
    FContext = ContextCache->Acquire(Key, Build);
  } else {
    FContext = Build();
  }
  ERR_clear_error();
  FSsl = SSL_new(FContext);
  if (!FSsl) RaiseTlsError(sspi::cAcquireCredentialsFailed);
  FInput = BIO_new(BIO_s_mem());
  FOutput = BIO_new(BIO_s_mem());
  if (!FInput || !FOutput) {
    BIO_free(FInput);
    BIO_free(FOutput);
    FInput = FOutput = nullptr;
    RaiseTlsError(sspi::cOutOfMemory);
  }
  SSL_set_bio(FSsl, FInput, FOutput);
  if (AServer)
    SSL_set_accept_state(FSsl);
  else
    SSL_set_connect_state(FSsl);
  return true;
}

void TqxTlsSspi::FeedInput(TqxStream& ASource, int64_t AFrom) {
  const int64_t Size = ASource.Size();
  if (AFrom >= Size) return;
  ASource.SetPosition(AFrom);
  std::vector<uint8_t> Buffer(size_t(std::min<int64_t>(Size - AFrom, 65536)));
  while (ASource.Position() < Size) {
    const int Count = int(std::min<int64_t>(Size - ASource.Position(), int64_t(Buffer.size())));
    ASource.ReadBuffer(Buffer.data(), Count);
    // A memory buffer takes everything it is given.
    if (BIO_write(FInput, Buffer.data(), Count) != Count) RaiseTlsError(sspi::cOutOfMemory);
  }
}

bool TqxTlsSspi::HasPendingInput() const {
  return FSsl && (BIO_ctrl_pending(FInput) > 0 || SSL_has_pending(FSsl) == 1);
}

bool TqxTlsSspi::HasOutput() const { return FOutput && BIO_ctrl_pending(FOutput) > 0; }

bool TqxTlsSspi::TakeOutput(TqxStream& AOutput) {
  if (!HasOutput()) return false;
  uint8_t Buffer[16384];
  for (;;) {
    const int Got = BIO_read(FOutput, Buffer, int(sizeof(Buffer)));
    if (Got <= 0) break;
    AOutput.WriteBuffer(Buffer, Got);
  }
  return true;
}

bool TqxTlsSspi::Established() const {
  return FSsl && !FFailed && SSL_is_init_finished(FSsl) == 1 && (SSL_get_shutdown(FSsl) & SSL_RECEIVED_SHUTDOWN) == 0;
}

int TqxTlsSspi::ProtocolVersion() const { return FSsl && SSL_is_init_finished(FSsl) ? SSL_version(FSsl) : 0; }

std::string TqxTlsSspi::CipherName() const {
  const SSL_CIPHER* Cipher = FSsl ? SSL_get_current_cipher(FSsl) : nullptr;
  return Cipher ? SSL_CIPHER_get_name(Cipher) : "";
}

std::string TqxTlsSspi::StatusText() const {
  if (FVerifyResult > 0 && !PeerVerified) return X509_verify_cert_error_string(FVerifyResult);
  if (Status == sspi::SEC_E_OK) return "The operation completed successfully";
  return SspiErrorText(Status);
}

const TqxStreamSizes& TqxTlsSspi::GetStreamSizes() {
  if (FStreamSizes.cbHeader == 0) {
    if (!FSsl || SSL_is_init_finished(FSsl) != 1)
      RaiseSspiError(sspi::SEC_E_INVALID_HANDLE, sspi::cCannotQueryPackage);
    FStreamSizes = ComputeStreamSizes(FSsl);
  }
  return FStreamSizes;
}

void TqxTlsSspi::FetchPeerCertificate(bool ACheckRequired) {
  X509* Peer = SSL_get1_peer_certificate(FSsl);
  if (Peer) {
    Certificate = std::make_unique<TqxCertificate>(Peer);
    X509_free(Peer);
  }
  FVerifyResult = -1;
  if (!ACheckRequired) {
    PeerVerified = true;
    Status = sspi::SEC_E_OK;
    return;
  }
  if (!Peer) {
    PeerVerified = false;
    Status = sspi::SEC_E_NO_CREDENTIALS;
    return;
  }
  FVerifyResult = SSL_get_verify_result(FSsl);
  PeerVerified = FVerifyResult == X509_V_OK;
  Status = PeerVerified ? sspi::SEC_E_OK : VerifyStatus(FVerifyResult);
}

uint8_t TqxTlsSspi::Encrypt(TqxStream& ASource, TqxStream& AOutput, int64_t ACount) {
  if (!FSsl || FFailed || SSL_is_init_finished(FSsl) != 1) RaiseSspiError(sspi::SEC_E_INVALID_HANDLE);
  const TqxStreamSizes& Sizes = GetStreamSizes();
  const int64_t SourcePosition = ASource.Position();
  const int64_t OutputPosition = AOutput.Position();
  AOutput.Seek(0, TqxSeekOrigin::soEnd);
  std::vector<uint8_t> Work(size_t(std::clamp<int64_t>(ACount, 1, Sizes.cbMaximumMessage)));
  int64_t Done = 0;
  try {
    while (Done < ACount) {
      const int Count = int(std::min<int64_t>(ACount - Done, Sizes.cbMaximumMessage));
      ASource.ReadBuffer(Work.data(), Count);
      ERR_clear_error();
      if (SSL_write(FSsl, Work.data(), Count) != Count) RaiseTlsError(sspi::SEC_E_INTERNAL_ERROR);
      TakeOutput(AOutput);
      Done += Count;
    }
  } catch (...) {
    ASource.SetPosition(SourcePosition);
    AOutput.SetPosition(OutputPosition);
    throw;
  }
  Status = sspi::SEC_E_OK;
  ASource.SetPosition(SourcePosition);
  AOutput.SetPosition(OutputPosition);
  return tsEstablished;
}

uint8_t TqxTlsSspi::Decrypt(TqxStream& ASource, TqxStream& AOutput, TqxStream& ARemainder) {
  if (!FSsl) RaiseSspiError(sspi::SEC_E_INVALID_HANDLE);
  const int64_t Position = ASource.Position();
  FeedInput(ASource, Position);
  ASource.SetPosition(Position);
  ARemainder.SetSize(0);
  ARemainder.SetPosition(0);
  bool Decrypted = false;
  uint8_t Buffer[16384];
  for (;;) {
    ERR_clear_error();
    const int Got = SSL_read(FSsl, Buffer, int(sizeof(Buffer)));
    if (Got > 0) {
      AOutput.WriteBuffer(Buffer, Got);
      Decrypted = true;
      continue;
    }
    const int Error = SSL_get_error(FSsl, Got);
    if (Error == SSL_ERROR_WANT_READ) break;
    if (Error == SSL_ERROR_ZERO_RETURN) {
      Status = sspi::SEC_I_CONTEXT_EXPIRED;
      return tsClosed;
    }
    RaiseTlsError(sspi::SEC_E_DECRYPT_FAILURE);
  }
  if (!HasPendingInput()) {
    Status = sspi::SEC_E_OK;
    return tsEstablished;
  }
  Status = sspi::SEC_E_INCOMPLETE_MESSAGE;
  return Decrypted ? tsPartialDecrypt : tsIncompleteRecord;
}

uint8_t TqxTlsSspi::DoShutdown(TqxStream& AOutput) {
  PeerVerified = false;
  uint8_t Result = tsEstablished;
  try {
    if (FSsl && !FFailed && SSL_is_init_finished(FSsl) == 1) {
      ERR_clear_error();
      SSL_shutdown(FSsl);
      ERR_clear_error();
      AOutput.SetSize(0);
      AOutput.SetPosition(0);
      // Whatever OpenSSL had still queued goes out first, in its order.
      if (TakeOutput(AOutput)) Result = tsCloseToken;
      AOutput.SetPosition(0);
    }
  } catch (...) {
    DeleteContext();
    FreeCredentials();
    throw;
  }
  DeleteContext();
  FreeCredentials();
  return Result;
}

uint8_t TqxTlsSspi::HandshakeStepState(TqxStream& ATokens, bool ACompleted, bool ACheckPeer) {
  TakeOutput(ATokens);
  ATokens.SetPosition(0);
  if (ACompleted) {
    FetchPeerCertificate(ACheckPeer);
    return HasPendingInput() ? tsDataFollows : tsEstablished;
  }
  if (ATokens.Size() > 0) {
    Status = sspi::SEC_I_CONTINUE_NEEDED;
    return tsTokenReady;
  }
  Status = sspi::SEC_E_INCOMPLETE_MESSAGE;
  return tsIncompleteToken;
}

uint8_t TqxTlsServerSspi::Shutdown(TqxStream& AOutput) {
  FirstCall = true;
  return DoShutdown(AOutput);
}

uint8_t TqxTlsServerSspi::Negotiate(TqxStream& ATokens, TqxCertificateList& ACertificates, bool AProvided) {
  if (FirstCall || !FSsl) {
    if (!AcquireCredentials(ACertificates, AProvided, true, RequireClientCertificate)) return tsNeedCredentials;
    FirstCall = false;
  }
  FeedInput(ATokens, 0);
  ATokens.SetSize(0);
  ATokens.SetPosition(0);
  ERR_clear_error();
  const int Result = SSL_do_handshake(FSsl);
  const int Error = Result == 1 ? SSL_ERROR_NONE : SSL_get_error(FSsl, Result);
  // A failure leaves the alert for the peer in the engine (TakeOutput).
  if (Result != 1 && Error != SSL_ERROR_WANT_READ) RaiseTlsError(sspi::SEC_E_ILLEGAL_MESSAGE);
  return HandshakeStepState(ATokens, Result == 1, RequireClientCertificate);
}

uint8_t TqxTlsClientSspi::Shutdown(TqxStream& AOutput) {
  FirstCall = true;
  FCertificateAsked = false;
  FClientCertificateKnown = false;
  return DoShutdown(AOutput);
}

int TqxTlsClientSspi::ClientCertificateCallback(SSL* ASsl, X509** ACertificate, EVP_PKEY** AKey) {
  auto* Engine = static_cast<TqxTlsClientSspi*>(SSL_get_app_data(ASsl));
  if (!Engine->FClientCertificateKnown) {
    Engine->FCertificateAsked = true;
    return -1;  // suspends the handshake: Negotiate asks for credentials
  }
  const TqxCertificate* Own = Engine->FClientCertificate;
  if (!Own || !Own->PrivateKey()) return 0;
  X509_up_ref(Own->Context());
  EVP_PKEY_up_ref(Own->PrivateKey());
  *ACertificate = Own->Context();
  *AKey = Own->PrivateKey();
  return 1;
}

uint8_t TqxTlsClientSspi::Negotiate(TqxStream& ATokens, TqxCertificateList& ACertificates, bool AProvided) {
  if (FirstCall || !FSsl) {
    AcquireCredentials(ACertificates, true, false, true);
    SSL_set_app_data(FSsl, this);
    if (ACertificates.Count() == 0) SSL_CTX_set_client_cert_cb(FContext, ClientCertificateCallback);
    if (IsHostName(TargetName)) {
      SSL_set_tlsext_host_name(FSsl, TargetName.c_str());
      SSL_set1_host(FSsl, TargetName.c_str());
    }
    FCertificateAsked = false;
    FClientCertificateKnown = false;
    FirstCall = false;
  }
  if (AProvided && FCertificateAsked) {
    FClientCertificateKnown = true;
    FClientCertificate = ACertificates.Count() > 0 ? ACertificates.Items(0) : nullptr;
  }
  FeedInput(ATokens, 0);
  ATokens.SetSize(0);
  ATokens.SetPosition(0);
  ERR_clear_error();
  const int Result = SSL_do_handshake(FSsl);
  const int Error = Result == 1 ? SSL_ERROR_NONE : SSL_get_error(FSsl, Result);
  FClientCertificate = nullptr;
  // Suspended for a certificate: anything produced so far waits in the
  // engine, since the caller hands the token stream back as input.
  if (Error == SSL_ERROR_WANT_X509_LOOKUP) return tsNeedCredentials;
  if (Result != 1 && Error != SSL_ERROR_WANT_READ) RaiseTlsError(sspi::SEC_E_ILLEGAL_MESSAGE);
  return HandshakeStepState(ATokens, Result == 1, true);
}

}  // namespace qx
