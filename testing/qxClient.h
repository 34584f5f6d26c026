#pragma once

// Loopback clients and an event log for the TCP server tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "security/testing/qxTlsTestClient.h"
#include "server/qxTcpServer.h"

namespace qx::test {

using namespace std::chrono_literals;

inline constexpr auto kPatience = 10s;

// A port nobody listens on right now: bound to port 0 and released.
inline int FreeLoopbackPort() {
  const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address));
  socklen_t Length = sizeof(Address);
  ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
  ::close(Fd);
  return ntohs(Address.sin_port);
}

// A blocking loopback client whose every wait is bounded by kPatience.
class TClient {
public:
  explicit TClient(int APort, int AReceiveBuffer = 0) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (AReceiveBuffer > 0) ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &AReceiveBuffer, sizeof(AReceiveBuffer));
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(uint16_t(APort));
    FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
  }
  ~TClient() {
    if (FFd >= 0) ::close(FFd);
  }
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Connected() const { return FConnected; }

  void Send(std::string_view AData) {
    while (!AData.empty()) {
      const ssize_t Sent = ::send(FFd, AData.data(), AData.size(), MSG_NOSIGNAL);
      if (Sent <= 0) {
        ADD_FAILURE() << "send failed: " << errno;
        return;
      }
      AData.remove_prefix(size_t(Sent));
    }
  }

  // Up to ACount bytes, fewer only at the end of the stream or after kPatience.
  std::string Receive(size_t ACount, size_t AChunk = 65536) {
    std::string Result;
    std::vector<char> Buffer(AChunk);
    while (Result.size() < ACount) {
      if (!WaitReadable()) break;
      const ssize_t Got = ::recv(FFd, Buffer.data(), std::min(AChunk, ACount - Result.size()), 0);
      if (Got <= 0) break;
      Result.append(Buffer.data(), size_t(Got));
    }
    return Result;
  }

  // What one receive brings (up to AMax bytes); empty at the end of the
  // stream or after kPatience.
  std::string ReceiveSome(size_t AMax = 65536) {
    if (!WaitReadable()) return {};
    std::string Result(AMax, '\0');
    const ssize_t Got = ::recv(FFd, Result.data(), AMax, 0);
    Result.resize(Got > 0 ? size_t(Got) : 0);
    return Result;
  }

  // Reads until the server closes; false when it did not within kPatience.
  // What arrived first is appended to ARest.
  bool WaitForEnd(std::string* ARest = nullptr) {
    char Buffer[4096];
    for (;;) {
      if (!WaitReadable()) return false;
      const ssize_t Got = ::recv(FFd, Buffer, sizeof(Buffer), 0);
      if (Got == 0) return true;
      if (Got < 0) return errno == ECONNRESET;
      if (ARest) ARest->append(Buffer, size_t(Got));
    }
  }

  void ShutdownWrite() { ::shutdown(FFd, SHUT_WR); }
  // Closes with a reset instead of an orderly close.
  void Reset() {
    linger Linger{1, 0};
    ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger));
    ::close(FFd);
    FFd = -1;
  }

private:
  bool WaitReadable() {
    pollfd Poll{FFd, POLLIN, 0};
    return ::poll(&Poll, 1, int(std::chrono::milliseconds(kPatience).count())) == 1;
  }

  int FFd = -1;
  bool FConnected = false;
};

// Holds handlers until the test opens it.
class TGate {
public:
  void Open() {
    std::lock_guard Guard(FLock);
    FOpen = true;
    FOpened.notify_all();
  }
  void Wait() {
    std::unique_lock Guard(FLock);
    FOpened.wait_for(Guard, kPatience, [this] { return FOpen; });
  }

private:
  std::mutex FLock;
  std::condition_variable FOpened;
  bool FOpen = false;
};

struct TServerError {
  std::string Message;
  int Code;
  bool WithConnection;
};

// Everything the server reported, in order, with one condition to wait on.
class TServerLog {
public:
  void Attach(TqxTcpServer& AServer) {
    AServer.OnStarting = [this](TqxTcpServer&) { Add("starting"); };
    AServer.OnStart = [this](TqxTcpServer&) { Add("start"); };
    AServer.OnStop = [this](TqxTcpServer&) { Add("stop"); };
    AServer.OnServerError = [this](TqxTcpServer&, TqxUserConnection* AConnection, const std::exception& E) {
      const auto* Socket = dynamic_cast<const EqxSocketError*>(&E);
      Update([&] {
        FEvents.push_back("error");
        FErrors.push_back({E.what(), Socket ? Socket->ErrorCode() : 0, AConnection != nullptr});
      });
    };
    AServer.OnAcceptConnection = [this](TqxTcpServer&, TqxUserConnection& AConnection, bool& Handled) {
      EXPECT_FALSE(Handled);
      Update([&] {
        FEvents.push_back("accept");
        FAccepted.push_back(AConnection.shared_from_this());
      });
    };
    AServer.OnCloseConnection = [this](TqxTcpServer&, TqxUserConnection& AConnection) {
      Update([&] {
        FEvents.push_back("close");
        ++FCloses[&AConnection];
        FReceivedAtClose[&AConnection] = FReceived[&AConnection];
      });
    };
  }

  void Add(const std::string& AEvent) {
    Update([&] { FEvents.push_back(AEvent); });
  }
  template <class TChange> void Update(TChange AChange) {
    std::lock_guard Guard(FLock);
    AChange();
    FChanged.notify_all();
  }
  void AppendReceived(TqxUserConnection& AConnection, const std::string& AData) {
    Update([&] { FReceived[&AConnection] += AData; });
  }

  template <class TPred> bool WaitFor(TPred APred) {
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, kPatience, [&] { return APred(*this); });
  }

  // Read these under the log's lock: inside WaitFor's predicate, or after
  // the server has stopped.
  int Count(const std::string& AEvent) const {
    int Result = 0;
    for (const auto& Event : FEvents) Result += Event == AEvent ? 1 : 0;
    return Result;
  }
  std::vector<std::string> FEvents;
  std::vector<TServerError> FErrors;
  std::vector<std::shared_ptr<TqxUserConnection>> FAccepted;
  std::map<TqxUserConnection*, int> FCloses;
  std::map<TqxUserConnection*, std::string> FReceived;
  std::map<TqxUserConnection*, std::string> FReceivedAtClose;

  std::vector<std::string> Snapshot() {
    std::lock_guard Guard(FLock);
    return FEvents;
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
};

// A TLS client over a TClient socket, its OpenSSL object driven through
// memory buffers so that a test can also send raw or damaged bytes. Every
// wait is bounded by kPatience.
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
  // quiet for kPatience.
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
  // Reads until the server closes; true when it did within kPatience.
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
  qx::testing::TqxTlsMemoryClient FTls;
  std::string FPlain;
  bool FClosed = false;
};

}  // namespace qx::test
