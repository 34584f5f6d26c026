#include "net/qxIpAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>

#include "net/qxSocketUtils.h"

namespace qx {

namespace {

std::string FormatIpV4(const in_addr& AAddress) {
  char Buffer[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &AAddress, Buffer, sizeof(Buffer))) return {};
  return Buffer;
}

// sin_port and sin6_port share their place in both records.
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));

in_port_t* PortField(sockaddr* AAddress) { return &reinterpret_cast<sockaddr_in*>(AAddress)->sin_port; }

}  // namespace

void TqxIPAddress::InitializeAny(int AFamily) {
  Initialize(AFamily);
  if (AFamily == AF_INET) reinterpret_cast<sockaddr_in*>(Address())->sin_addr.s_addr = htonl(INADDR_ANY);
}

void TqxIPAddress::SetPort(int APort) {
  if (APort < 0) RaiseSocketError(cInvalidPort, cInvalidPortErrorCode);
}

bool TqxIPAddress::IsIpV6Supported() noexcept { return true; }

std::unique_ptr<TqxIPAddress> TqxIPAddress::CreateForFamily(int AFamily) {
  std::unique_ptr<TqxIPAddress> Result;
  if (IsIpV6Supported())
    Result = std::make_unique<TqxIPAddress6>();
  else
    Result = std::make_unique<TqxIPAddress4>();
  Result->Initialize(AFamily);
  return Result;
}

std::unique_ptr<TqxIPAddress> TqxIPAddress::CreateAny(int AFamily) {
  std::unique_ptr<TqxIPAddress> Result;
  if (IsIpV6Supported())
    Result = std::make_unique<TqxIPAddress6>();
  else
    Result = std::make_unique<TqxIPAddress4>();
  Result->InitializeAny(AFamily);
  return Result;
}

bool TqxIPAddress::IsIpAddress(const std::string& AText) {
  if (AText.empty()) return false;
  if (TqxIPAddress6().Parse(AText)) return true;
  return TqxIPAddress4().Parse(AText);
}

std::unique_ptr<TqxIPAddress> TqxIPAddress::CreateFromHost(const std::string& AText) {
  auto Address6 = std::make_unique<TqxIPAddress6>();
  if (Address6->Parse(AText)) return Address6;
  auto Address4 = std::make_unique<TqxIPAddress4>();
  if (Address4->Parse(AText)) return Address4;
  RaiseSocketError(cInvalidAddress, cInvalidAddressErrorCode);
}

std::unique_ptr<TqxIPAddress> TqxIPAddress::CreateBinding(const std::string& AHost, int AFamily) {
  if (!AHost.empty()) return CreateFromHost(AHost);
  return CreateAny(AFamily);
}

std::unique_ptr<TqxIPAddress> TqxIPAddress::CreateBinding(const std::string& AHost, bool AUseIpV6) {
  return CreateBinding(AHost, AUseIpV6 ? AF_INET6 : AF_INET);
}

TqxIPAddress4::TqxIPAddress4() { Clear(); }

int TqxIPAddress4::Port() const { return ntohs(FAddress.sin_port); }

void TqxIPAddress4::Clear() { std::memset(&FAddress, 0, sizeof(FAddress)); }

bool TqxIPAddress4::Parse(const std::string& AText) {
  Clear();
  const in_addr_t Value = inet_addr(AText.c_str());
  if (Value == INADDR_NONE) return false;
  FAddress.sin_addr.s_addr = Value;
  FAddress.sin_family = AF_INET;
  return true;
}

void TqxIPAddress4::Initialize(int AFamily) {
  if (AFamily != AF_INET) RaiseSocketError(cInvalidAddressFamily, cInvalidAddressFamilyErrorCode);
  Clear();
  FAddress.sin_family = AF_INET;
}

void TqxIPAddress4::SetPort(int APort) {
  TqxIPAddress::SetPort(APort);
  FAddress.sin_port = htons(uint16_t(APort));
}

std::string TqxIPAddress4::ToString() const { return FormatIpV4(FAddress.sin_addr); }

TqxIPAddress6::~TqxIPAddress6() { Clear(); }

sockaddr* TqxIPAddress6::Address() { return FAddrInfo ? FAddrInfo->ai_addr : nullptr; }

int TqxIPAddress6::Family() const { return FAddrInfo ? FAddrInfo->ai_family : 0; }

socklen_t TqxIPAddress6::AddressLength() const { return FAddrInfo ? FAddrInfo->ai_addrlen : 0; }

int TqxIPAddress6::Port() const {
  const int AddressFamily = Family();
  if (AddressFamily != AF_INET && AddressFamily != AF_INET6) return 0;
  return ntohs(*PortField(FAddrInfo->ai_addr));
}

void TqxIPAddress6::Clear() {
  if (FAddrInfo) freeaddrinfo(FAddrInfo);
  FAddrInfo = nullptr;
}

bool TqxIPAddress6::Parse(const std::string& AText) {
  Clear();
  addrinfo Hints{};
  Hints.ai_flags = AI_NUMERICHOST;
  Hints.ai_family = AF_UNSPEC;
  addrinfo* List = nullptr;
  if (getaddrinfo(AText.c_str(), nullptr, &Hints, &List) != 0) return false;
  FAddrInfo = List;
  return true;
}

void TqxIPAddress6::Initialize(int AFamily) {
  if (AFamily != AF_INET && AFamily != AF_INET6)
    RaiseSocketError(cInvalidAddressFamily, cInvalidAddressFamilyErrorCode);
  if (!Parse(AFamily == AF_INET6 ? "::" : "0.0.0.0"))
    RaiseSocketError(cInvalidAddress, cInvalidAddressErrorCode);
}

void TqxIPAddress6::SetPort(int APort) {
  TqxIPAddress::SetPort(APort);
  const int AddressFamily = Family();
  if (AddressFamily != AF_INET && AddressFamily != AF_INET6)
    RaiseSocketError(cInvalidAddress, cInvalidAddressErrorCode);
  *PortField(FAddrInfo->ai_addr) = htons(uint16_t(APort));
}

std::string TqxIPAddress6::ToString() const {
  if (!FAddrInfo) return {};
  switch (FAddrInfo->ai_family) {
    case AF_INET:
      return FormatIpV4(reinterpret_cast<const sockaddr_in*>(FAddrInfo->ai_addr)->sin_addr);
    case AF_INET6: {
      uint8_t Bytes[16];
      std::memcpy(Bytes, &reinterpret_cast<const sockaddr_in6*>(FAddrInfo->ai_addr)->sin6_addr, 16);
      return FormatIpV6(Bytes);
    }
    default:
      return {};
  }
}

std::string PeerAddressText(TqxIPAddress& AAddress) {
  if (AAddress.Family() == AF_INET6 && AAddress.Address() != nullptr) {
    const in6_addr& Address = reinterpret_cast<const sockaddr_in6*>(AAddress.Address())->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&Address)) {
      in_addr V4;
      std::memcpy(&V4, Address.s6_addr + 12, sizeof(V4));
      return FormatIpV4(V4);
    }
  }
  return AAddress.ToString();
}

std::string FormatIpV6(const uint8_t (&AAddress)[16]) {
  std::string Result;
  // Length of the first zero run so far; -1 once that run has been written.
  int Zeros = 0;
  auto AppendGroup = [&Result](unsigned AGroup) {
    char Hex[8];
    std::snprintf(Hex, sizeof(Hex), "%X", AGroup);
    Result += Hex;
  };
  for (int I = 0; I < 8; ++I) {
    const unsigned Group = (unsigned(AAddress[2 * I]) << 8) | AAddress[2 * I + 1];
    if (Zeros >= 0 && Group == 0) {
      ++Zeros;
      continue;
    }
    if (Zeros == 1) {
      // A run of one is written out: "::" must stand for at least two groups.
      if (!Result.empty()) Result += ':';
      Result += "0:";
      AppendGroup(Group);
      Zeros = -1;
    } else if (Zeros >= 2) {
      Result += "::";
      AppendGroup(Group);
      Zeros = -1;
    } else {
      if (!Result.empty()) Result += ':';
      AppendGroup(Group);
    }
  }
  if (Zeros == 1) {
    if (!Result.empty()) Result += ':';
    Result += '0';
  } else if (Zeros >= 2) {
    Result += "::";
  }
  return Result;
}

}  // namespace qx
