#pragma once

// An OpenSSL client driven by hand through memory buffers, and a TLS stream
// under a test connection on one end of a socket pair.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "security/qxCertificate.h"
#include "security/qxTlsStream.h"
#include "security/testing/qxTestCertificates.h"

namespace qx::test {

// A connection whose reads and writes go straight to its stream.
class TTestConnection : public TqxConnection {
public:
  bool ReadData(TqxStream* ADestination) override { return GetNetworkStream().Read(ADestination); }
  bool WriteData(TqxStream* ASource) override { return GetNetworkStream().Write(ASource); }
};

// A certificate with its key, made for the test.
struct TTestIdentity {
  explicit TTestIdentity(const qx::testing::TqxTestCertificateOptions& AOptions = {})
      : Pair(qx::testing::MakeTestCertificate(AOptions)),
        Certificate(std::make_unique<TqxCertificate>(Pair.Certificate.get(), Pair.Key.get())) {}

  qx::testing::TqxTestKeyPair Pair;
  std::unique_ptr<TqxCertificate> Certificate;
};

// An OpenSSL client whose bytes the test moves itself.
class TTlsClient {
public:
  TTlsClient(int AMinVersion = 0, int AMaxVersion = 0, int ASecurityLevel = -1) {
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
  ~TTlsClient() {
    SSL_free(FSsl);
    SSL_CTX_free(FContext);
  }
  TTlsClient(const TTlsClient&) = delete;
  TTlsClient& operator=(const TTlsClient&) = delete;

  SSL* Ssl() { return FSsl; }

  void UseCertificate(const TTestIdentity& AIdentity) {
    SSL_use_certificate(FSsl, AIdentity.Certificate->Context());
    SSL_use_PrivateKey(FSsl, AIdentity.Certificate->PrivateKey());
  }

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
  // Everything decryptable from what was fed; AClosed set at close_notify.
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
  BIO* FInput = nullptr;
  BIO* FOutput = nullptr;
};

// A TLS stream on one end of a socket pair (non-blocking, as the server's
// sockets are); the test talks on the other end. Bytes written on one end
// are readable on the other as soon as the call returns, so nothing waits.
class TTlsStreamPair {
public:
  TTlsStreamPair() {
    int Fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Fds) != 0) ADD_FAILURE() << "socketpair";
    ::fcntl(Fds[0], F_SETFL, ::fcntl(Fds[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(Fds[1], F_SETFL, ::fcntl(Fds[1], F_GETFL) | O_NONBLOCK);
    FPeer = Fds[1];
    Connection.Socket().SetHandle(Fds[0], AF_UNIX);
    auto Owned = std::make_unique<TqxTlsNetworkStream>();
    Stream = Owned.get();
    Connection.SetNetworkStream(std::move(Owned));
    Connection.SetActive(true);
    Connection.OnReady = [this](TqxConnection*) { ++ReadyCount; };
    Stream->OnGetCertificate = [this](TqxTlsNetworkStream&, TqxCertificate*& ACertificate, bool& Handled,
                                      TqxCertificateList&) {
      ++CertificateAsked;
      ACertificate = Identity.Certificate.get();
      Handled = true;
    };
  }
  ~TTlsStreamPair() {
    if (FPeer >= 0) ::close(FPeer);
  }

  // Sends raw bytes to the stream's socket.
  void SendRaw(std::string_view ABytes) {
    while (!ABytes.empty()) {
      const ssize_t Sent = ::send(FPeer, ABytes.data(), ABytes.size(), MSG_NOSIGNAL);
      if (Sent <= 0) {
        ADD_FAILURE() << "send failed";
        return;
      }
      ABytes.remove_prefix(size_t(Sent));
    }
  }
  // What the stream has sent so far, at most AMax bytes.
  std::string ReceiveRaw(size_t AMax = size_t(-1)) {
    std::string Result;
    char Buffer[65536];
    while (Result.size() < AMax) {
      const ssize_t Got = ::recv(FPeer, Buffer, std::min(sizeof(Buffer), AMax - Result.size()), 0);
      if (Got <= 0) break;
      Result.append(Buffer, size_t(Got));
    }
    return Result;
  }
  void ShutdownPeer() { ::shutdown(FPeer, SHUT_WR); }
  int PeerHandle() const { return FPeer; }

  // Moves the client's bytes to the stream, lets the stream read (plain text
  // into APlain) and hands its answer back to the client.
  void Exchange(TTlsClient& AClient, TqxMemoryStream* APlain = nullptr) {
    SendRaw(AClient.TakeOutput());
    TqxMemoryStream Scratch;
    Connection.ReadData(APlain ? APlain : &Scratch);
    AClient.Feed(ReceiveRaw());
  }
  // Runs the whole handshake; false when either side failed.
  bool Handshake(TTlsClient& AClient) {
    Stream->BeforeAccept();
    for (int Round = 0; Round < 10; ++Round) {
      const int Client = AClient.Step();
      if (Client < 0) return false;
      if (Client == 1 && ReadyCount > 0) return true;
      Exchange(AClient);
    }
    return false;
  }

  TTestIdentity Identity;
  TTestConnection Connection;
  TqxTlsNetworkStream* Stream = nullptr;  // owned by Connection
  int ReadyCount = 0;
  int CertificateAsked = 0;

private:
  int FPeer = -1;
};

}  // namespace qx::test
