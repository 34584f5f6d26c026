#pragma once

// An OpenSSL client driven by hand through memory buffers: the test moves
// its bytes, so it can also hold them back, split them or damage them.
// Header only; test binaries link OpenSSL::SSL through qx_security.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace qx::test {

class TqxTlsMemoryClient {
public:
  // Versions 0: OpenSSL's defaults; ASecurityLevel below 0: the system's.
  explicit TqxTlsMemoryClient(int AMinVersion = 0, int AMaxVersion = 0, int ASecurityLevel = -1) {
    FContext = SSL_CTX_new(TLS_client_method());
    if (AMinVersion) SSL_CTX_set_min_proto_version(FContext, AMinVersion);
    if (AMaxVersion) SSL_CTX_set_max_proto_version(FContext, AMaxVersion);
    if (ASecurityLevel >= 0) SSL_CTX_set_security_level(FContext, ASecurityLevel);
    FSsl = SSL_new(FContext);
    FInput = BIO_new(BIO_s_mem());
    FOutput = BIO_new(BIO_s_mem());
    SSL_set_bio(FSsl, FInput, FOutput);
    SSL_set_connect_state(FSsl);
  }
  ~TqxTlsMemoryClient() {
    SSL_free(FSsl);
    SSL_CTX_free(FContext);
  }
  TqxTlsMemoryClient(const TqxTlsMemoryClient&) = delete;
  TqxTlsMemoryClient& operator=(const TqxTlsMemoryClient&) = delete;

  SSL* Ssl() { return FSsl; }

  // One handshake step: 1 done, 0 wants more, -1 failed.
  int Step() {
    ERR_clear_error();
    const int Result = SSL_do_handshake(FSsl);
    if (Result == 1) return 1;
    const int Error = SSL_get_error(FSsl, Result);
    ERR_clear_error();
    return Error == SSL_ERROR_WANT_READ ? 0 : -1;
  }
  bool Finished() { return SSL_is_init_finished(FSsl) == 1; }

  // The bytes the client wants sent.
  std::string TakeOutput() {
    std::string Result;
    char Buffer[16384];
    int Got;
    while ((Got = BIO_read(FOutput, Buffer, sizeof(Buffer))) > 0) Result.append(Buffer, size_t(Got));
    return Result;
  }
  void Feed(std::string_view ABytes) {
    if (!ABytes.empty()) BIO_write(FInput, ABytes.data(), int(ABytes.size()));
  }
  // Encrypts AText into records waiting in TakeOutput.
  void Write(std::string_view AText) { SSL_write(FSsl, AText.data(), int(AText.size())); }
  // Everything decryptable from what was fed; AClosed set at close_notify,
  // AFailed at anything but close_notify or a partial record.
  std::string ReadPlain(bool* AClosed = nullptr, bool* AFailed = nullptr) {
    std::string Result;
    char Buffer[16384];
    for (;;) {
      ERR_clear_error();
      const int Got = SSL_read(FSsl, Buffer, sizeof(Buffer));
      if (Got > 0) {
        Result.append(Buffer, size_t(Got));
        continue;
      }
      const int Error = SSL_get_error(FSsl, Got);
      if (AClosed) *AClosed = Error == SSL_ERROR_ZERO_RETURN;
      if (AFailed) *AFailed = Error != SSL_ERROR_ZERO_RETURN && Error != SSL_ERROR_WANT_READ;
      ERR_clear_error();
      return Result;
    }
  }

private:
  SSL_CTX* FContext = nullptr;
  SSL* FSsl = nullptr;
  BIO* FInput = nullptr;   // owned by FSsl
  BIO* FOutput = nullptr;  // owned by FSsl
};

}  // namespace qx::test
