#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

#include "net/qxHostResolver.h"
#include "net/qxIpAddress.h"
#include "net/qxSocketUtils.h"

namespace qx {

namespace {

// getaddrinfo's EAI_* results are negative here and would pass for the
// transport's own codes; they are raised with the positive numbers Windows
// gives the same conditions, and gai_strerror's text.
[[noreturn]] void RaiseLookupError(int AResult, int ASystemError) {
  if (AResult == EAI_SYSTEM) RaiseSocketError(ASystemError);
  int Code;
  switch (AResult) {
    case EAI_NONAME:
      Code = 11001;  // host not found
      break;
    case EAI_AGAIN:
      Code = 11002;  // try again
      break;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      Code = 11004;  // no address of the kind asked for
      break;
    default:
      Code = 11003;  // no recovery
      break;
  }
  RaiseSocketError(gai_strerror(AResult), Code);
}

std::string FormatDotted(uint32_t ANetworkOrder) {
  const auto* Bytes = reinterpret_cast<const uint8_t*>(&ANetworkOrder);
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%d.%d.%d.%d", Bytes[0], Bytes[1], Bytes[2], Bytes[3]);
  return Text;
}

std::string FormatEntry(const addrinfo& AEntry) {
  if (AEntry.ai_family == AF_INET)
    return FormatDotted(reinterpret_cast<const sockaddr_in*>(AEntry.ai_addr)->sin_addr.s_addr);
  if (AEntry.ai_family == AF_INET6) {
    uint8_t Bytes[16];
    std::memcpy(Bytes, &reinterpret_cast<const sockaddr_in6*>(AEntry.ai_addr)->sin6_addr, 16);
    return FormatIpV6(Bytes);
  }
  return {};
}

// One getaddrinfo list, freed on every path.
struct TqxAddrInfoList {
  addrinfo* List = nullptr;
  ~TqxAddrInfoList() {
    if (List) freeaddrinfo(List);
  }
};

// Hints with only the socket type set: left at zero, glibc repeats every
// address once per socket type.
addrinfo LookupHints(int AFamily) {
  addrinfo Hints{};
  Hints.ai_family = AFamily;
  Hints.ai_socktype = SOCK_STREAM;
  return Hints;
}

}  // namespace

// Shared by the waiting resolver and the helper thread; whichever lets go
// last frees it, so a lookup abandoned at the time limit cleans up after itself.
struct TqxHostResolver4::TqxLookup {
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;       // guarded by Lock
  int Result = 0;              // guarded by Lock
  int SystemError = 0;         // guarded by Lock
  std::vector<uint32_t> Addresses;  // guarded by Lock
};

std::vector<uint32_t> TqxHostResolver4::Lookup(const std::string& AHost) {
  if (FAborted) return {};
  auto Running = std::make_shared<TqxLookup>();
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FRunning = Running;
  }
  std::thread([Running, Host = AHost] {
    const addrinfo Hints = LookupHints(AF_INET);
    TqxAddrInfoList Found;
    const int Result = getaddrinfo(Host.c_str(), nullptr, &Hints, &Found.List);
    const int SystemError = errno;
    std::vector<uint32_t> Addresses;
    if (Result == 0) {
      for (const addrinfo* Entry = Found.List; Entry; Entry = Entry->ai_next)
        if (Entry->ai_family == AF_INET && Entry->ai_addrlen >= sizeof(sockaddr_in))
          Addresses.push_back(reinterpret_cast<const sockaddr_in*>(Entry->ai_addr)->sin_addr.s_addr);
    }
    std::lock_guard<std::mutex> Guard(Running->Lock);
    Running->Result = Result;
    Running->SystemError = SystemError;
    Running->Addresses = std::move(Addresses);
    Running->Finished = true;
    Running->Done.notify_all();
  }).detach();

  std::unique_lock<std::mutex> Wait(Running->Lock);
  const bool Ended = Running->Done.wait_for(Wait, std::chrono::milliseconds(FTimeOut),
                                            [&] { return Running->Finished || FAborted; });
  const bool Finished = Running->Finished;
  const int Result = Running->Result;
  const int SystemError = Running->SystemError;
  std::vector<uint32_t> Addresses = std::move(Running->Addresses);
  Wait.unlock();
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FRunning.reset();
  }
  if (!Ended) RaiseSocketError(cTimeoutError, cTimeoutErrorCode);
  if (!Finished) return {};
  if (Result != 0) RaiseLookupError(Result, SystemError);
  return Addresses;
}

void TqxHostResolver4::Abort() {
  FAborted = true;
  std::shared_ptr<TqxLookup> Running;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    Running = FRunning;
  }
  if (!Running) return;
  // Taking the lock orders this wake-up after the waiter's check of FAborted.
  std::lock_guard<std::mutex> Guard(Running->Lock);
  Running->Done.notify_all();
}

std::string TqxHostResolver4::GetHostIP(const std::string& AHost) {
  if (TqxIPAddress::IsIpAddress(AHost)) return AHost;
  const std::vector<uint32_t> Addresses = Lookup(AHost);
  return Addresses.empty() ? std::string() : FormatDotted(Addresses.front());
}

void TqxHostResolver4::GetHostIPList(const std::string& AHost, TqxStringList& AList) {
  AList.Clear();
  for (const uint32_t Address : Lookup(AHost)) {
    if (FAborted) break;
    AList.Add(FormatDotted(Address));
  }
}

std::string TqxHostResolver6::GetHostIP(const std::string& AHost) {
  if (TqxIPAddress::IsIpAddress(AHost)) return AHost;
  const addrinfo Hints = LookupHints(AF_UNSPEC);
  TqxAddrInfoList Found;
  const int Result = getaddrinfo(AHost.c_str(), nullptr, &Hints, &Found.List);
  if (Result != 0) RaiseLookupError(Result, errno);
  const int Preferred = FPreferIpV6 ? AF_INET6 : AF_INET;
  for (const addrinfo* Entry = Found.List; Entry; Entry = Entry->ai_next)
    if (Entry->ai_family == Preferred) return FormatEntry(*Entry);
  return Found.List ? FormatEntry(*Found.List) : std::string();
}

void TqxHostResolver6::GetHostIPList(const std::string& AHost, TqxStringList& AList) {
  AList.Clear();
  const addrinfo Hints = LookupHints(AF_UNSPEC);
  TqxAddrInfoList Found;
  const int Result = getaddrinfo(AHost.c_str(), nullptr, &Hints, &Found.List);
  if (Result != 0) RaiseLookupError(Result, errno);
  for (const addrinfo* Entry = Found.List; Entry; Entry = Entry->ai_next)
    if (Entry->ai_family == AF_INET6 || Entry->ai_family == AF_INET) AList.Add(FormatEntry(*Entry));
}

std::string ResolveHost(const std::string& AHost, bool AUseIpV6) {
  if (TqxIPAddress::IsIpV6Supported()) return TqxHostResolver6(AUseIpV6).GetHostIP(AHost);
  return TqxHostResolver4().GetHostIP(AHost);
}

}  // namespace qx
