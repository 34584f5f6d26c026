#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// Pieces the load tools share.
namespace qx::bench {

// A loopback port nobody listens on right now: bound to port 0 and released.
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

// The value below which AFraction of AValues lie; reorders AValues.
inline double Percentile(std::vector<double>& AValues, double AFraction) {
  if (AValues.empty()) return 0;
  const size_t Index = std::min(AValues.size() - 1, size_t(AFraction * double(AValues.size())));
  std::nth_element(AValues.begin(), AValues.begin() + long(Index), AValues.end());
  return AValues[Index];
}

// "1,10,100" as numbers.
inline std::vector<int> ParseIntList(const std::string& AValue) {
  std::vector<int> Result;
  std::stringstream List(AValue);
  std::string Item;
  while (std::getline(List, Item, ',')) Result.push_back(std::stoi(Item));
  return Result;
}

[[noreturn]] inline void FailLoad(const char* AProgram, const std::string& AWhat) {
  std::fprintf(stderr, "%s: %s\n", AProgram, AWhat.c_str());
  std::exit(1);
}

// A blocking loopback client that reads CR LF lines. TCP_NODELAY: the
// clients here write each command by itself, and Nagle would hold a second
// write for the server's delayed ACK. Descendants may carry the bytes
// through something else (TLS) by overriding RawSend and RawReceive.
class TLineClient {
public:
  TLineClient(const char* AProgram, int APort) : FProgram(AProgram) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = htons(uint16_t(APort));
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0) Fail("connect");
    const int One = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &One, sizeof(One));
  }
  virtual ~TLineClient() { ::close(FFd); }
  TLineClient(const TLineClient&) = delete;
  TLineClient& operator=(const TLineClient&) = delete;

  void Send(const std::string& AData) {
    size_t Done = 0;
    while (Done < AData.size()) {
      const long N = RawSend(AData.data() + Done, AData.size() - Done);
      if (N <= 0) Fail("send");
      Done += size_t(N);
    }
  }
  std::string ReadLine() {
    for (;;) {
      const size_t End = FInput.find("\r\n");
      if (End != std::string::npos) {
        std::string Line = FInput.substr(0, End);
        FInput.erase(0, End + 2);
        return Line;
      }
      Receive();
    }
  }
  [[noreturn]] void Fail(const std::string& AWhat) const { FailLoad(FProgram, AWhat); }

protected:
  virtual long RawSend(const char* AData, size_t ASize) {
    return long(::send(FFd, AData, ASize, MSG_NOSIGNAL));
  }
  virtual long RawReceive(char* ABuffer, size_t ASize) {
    pollfd Poll{FFd, POLLIN, 0};
    if (::poll(&Poll, 1, 30000) != 1) Fail("answer timed out");
    return long(::recv(FFd, ABuffer, ASize, 0));
  }
  // Appends what comes next to Input.
  void Receive() {
    char Buffer[65536];
    const long N = RawReceive(Buffer, sizeof(Buffer));
    if (N <= 0) Fail("connection closed");
    FInput.append(Buffer, size_t(N));
  }
  int Fd() const noexcept { return FFd; }
  std::string& Input() noexcept { return FInput; }

private:
  const char* FProgram;
  int FFd = -1;
  std::string FInput;
};

}  // namespace qx::bench
