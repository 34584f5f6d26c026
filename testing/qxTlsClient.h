#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "security/testing/qxTlsTestClient.h"
#include "testing/qxClient.h"

namespace qx::test {

// A TLS client over a TClient socket, its OpenSSL object driven through
// memory buffers so that a test can also send raw or damaged bytes. Every
// wait is bounded by cPatience.
class TTlsClient {
public:
  explicit TTlsClient(int APort, int AReceiveBuffer = 0, int AMaxVersion = 0)
      : FSocket(APort, AReceiveBuffer), FTls(0, AMaxVersion) {}

  // The socket, for clear text before the handshake and raw bytes.
  TClient& Socket() { return FSocket; }
  SSL* Ssl() { return FTls.Ssl(); }

  // False when the handshake failed or the server closed.
  bool Handshake() {
    for (;;) {
      const int Result = FTls.Step();
      Flush();
      if (Result != 0) return Result == 1;
      const std::string In = FSocket.ReceiveSome();
      if (In.empty()) return false;
      FTls.Feed(In);
    }
  }
  // The client hello, not sent.
  std::string TakeHello() {
    FTls.Step();
    return FTls.TakeOutput();
  }

  void Send(std::string_view AText) {
    FTls.Write(AText);
    Flush();
  }
  // AText as records, not sent.
  std::string Encrypt(std::string_view AText) {
    FTls.Write(AText);
    return FTls.TakeOutput();
  }
  // Up to ACount plain bytes, fewer only when the server closed or went
  // quiet for cPatience.
  std::string Receive(size_t ACount) {
    while (FPlain.size() < ACount) {
      if (!Decrypt()) {
        const std::string In = FSocket.ReceiveSome();
        if (In.empty()) break;
        FTls.Feed(In);
      }
    }
    std::string Result = FPlain.substr(0, ACount);
    FPlain.erase(0, Result.size());
    return Result;
  }
  // Reads until the server closes; true when it did within cPatience.
  // ACloseNotify tells whether the server said goodbye first.
  bool WaitForEnd(bool* ACloseNotify = nullptr) {
    std::string Rest;
    const bool Ended = FSocket.WaitForEnd(&Rest);
    FTls.Feed(Rest);
    Decrypt();
    if (ACloseNotify) *ACloseNotify = FClosed;
    return Ended;
  }

private:
  void Flush() { FSocket.Send(FTls.TakeOutput()); }
  // What the fed bytes decrypt to into FPlain; false when there was none.
  bool Decrypt() {
    bool Closed = false;
    const std::string Plain = FTls.ReadPlain(&Closed);
    FClosed = FClosed || Closed;
    FPlain += Plain;
    return !Plain.empty();
  }

  TClient FSocket;
  qx::test::TqxTlsMemoryClient FTls;
  std::string FPlain;
  bool FClosed = false;
};

}  // namespace qx::test
