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
#include "security/testing/qxTlsTestClient.h"

namespace qx::test {

// A connection whose reads and writes go straight to its stream.
class TTestConnection : public TqxConnection {
public:
  bool ReadData(TqxStream* ADestination) override { return GetNetworkStream().Read(ADestination); }
  bool WriteData(TqxStream* ASource) override { return GetNetworkStream().Write(ASource); }
};

// A certificate with its key, made for the test.
struct TTestIdentity {
  explicit TTestIdentity(const qx::test::TqxTestCertificateOptions& AOptions = {})
      : Pair(qx::test::MakeTestCertificate(AOptions)),
        Certificate(std::make_unique<TqxCertificate>(Pair.Certificate.get(), Pair.Key.get())) {}

  qx::test::TqxTestKeyPair Pair;
  std::unique_ptr<TqxCertificate> Certificate;
};

// The hand-driven client, able to present a test certificate; the socket
// client of the other suites is testing/qxTlsClient.h.
class TTlsPairClient : public qx::test::TqxTlsMemoryClient {
public:
  using TqxTlsMemoryClient::TqxTlsMemoryClient;

  void UseCertificate(const TTestIdentity& AIdentity) {
    SSL_use_certificate(Ssl(), AIdentity.Certificate->Context());
    SSL_use_PrivateKey(Ssl(), AIdentity.Certificate->PrivateKey());
  }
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
  void Exchange(TTlsPairClient& AClient, TqxMemoryStream* APlain = nullptr) {
    SendRaw(AClient.TakeOutput());
    TqxMemoryStream Scratch;
    Connection.ReadData(APlain ? APlain : &Scratch);
    AClient.Feed(ReceiveRaw());
  }
  // Runs the whole handshake; false when either side failed.
  bool Handshake(TTlsPairClient& AClient) {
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
