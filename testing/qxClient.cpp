#include "testing/qxClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "testing/qxPatience.h"

namespace qx::test {

TClient::TClient(int APort, int AReceiveBuffer) {
  FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (AReceiveBuffer > 0) ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &AReceiveBuffer, sizeof(AReceiveBuffer));
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(uint16_t(APort));
  FConnected = ::connect(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0;
}

TClient::~TClient() {
  if (FFd >= 0) ::close(FFd);
}

void TClient::Send(std::string_view AData) {
  while (!AData.empty()) {
    const ssize_t Sent = ::send(FFd, AData.data(), AData.size(), MSG_NOSIGNAL);
    if (Sent <= 0) {
      ADD_FAILURE() << "send failed: " << errno;
      return;
    }
    AData.remove_prefix(size_t(Sent));
  }
}

std::string TClient::Receive(size_t ACount, size_t AChunk) {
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

std::string TClient::ReceiveSome(size_t AMax) {
  if (!WaitReadable()) return {};
  std::string Result(AMax, '\0');
  const ssize_t Got = ::recv(FFd, Result.data(), AMax, 0);
  Result.resize(Got > 0 ? size_t(Got) : 0);
  return Result;
}

bool TClient::WaitForEnd(std::string* ARest) {
  char Buffer[4096];
  for (;;) {
    if (!WaitReadable()) return false;
    const ssize_t Got = ::recv(FFd, Buffer, sizeof(Buffer), 0);
    if (Got == 0) return true;
    if (Got < 0) return errno == ECONNRESET;
    if (ARest) ARest->append(Buffer, size_t(Got));
  }
}

std::string TClient::TakeArrived(bool& AEnded) {
  std::string Result;
  char Buffer[4096];
  for (;;) {
    pollfd Poll{FFd, POLLIN, 0};
    if (::poll(&Poll, 1, 0) != 1) return Result;
    const ssize_t Got = ::recv(FFd, Buffer, sizeof(Buffer), 0);
    if (Got <= 0) {
      AEnded = true;
      return Result;
    }
    Result.append(Buffer, size_t(Got));
  }
}

void TClient::ShutdownWrite() { ::shutdown(FFd, SHUT_WR); }

void TClient::Reset() {
  linger Linger{1, 0};
  ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &Linger, sizeof(Linger));
  ::close(FFd);
  FFd = -1;
}

bool TClient::WaitReadable() {
  pollfd Poll{FFd, POLLIN, 0};
  return ::poll(&Poll, 1, int(std::chrono::milliseconds(cPatience).count())) == 1;
}

}  // namespace qx::test
