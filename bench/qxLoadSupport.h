#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace qx::bench
