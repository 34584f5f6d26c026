#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/qxStringList.h"

namespace qx {

// The IP text of AHost: AHost itself when it is numeric, else the first
// address found (IPv6 first when AUseIpV6). Blocks the calling thread. Any thread.
std::string ResolveHost(const std::string& AHost, bool AUseIpV6);

// Turns a host name into IP address text. Numeric text comes back unchanged
// without a lookup. One thread at a time; resolver objects are short-lived.
class TqxHostResolver {
public:
  virtual ~TqxHostResolver() = default;
  virtual std::string GetHostIP(const std::string& AHost) = 0;
  // Clears AList, then appends every address found.
  virtual void GetHostIPList(const std::string& AHost, TqxStringList& AList) = 0;
};

// IPv4 lookup with a time limit. The lookup runs on a helper thread that
// owns its own state, so a lookup that outlives the limit (-1 "Timeout error
// occured") finishes and frees itself in the background. Abort may be called
// from another thread: the waiting call returns at once with no result.
class TqxHostResolver4 : public TqxHostResolver {
public:
  static constexpr int cLookupTimeOut = 5000;

  std::string GetHostIP(const std::string& AHost) override;
  void GetHostIPList(const std::string& AHost, TqxStringList& AList) override;

  void Abort();
  bool IsAborted() const noexcept { return FAborted; }
  // Has no effect: waits process no window messages on this platform.
  bool DisableGuiProcessing() const noexcept { return FDisableGuiProcessing; }
  void SetDisableGuiProcessing(bool AValue) noexcept { FDisableGuiProcessing = AValue; }

  // How long one lookup may take, in ms. Tests shorten it.
  int TimeOut() const noexcept { return FTimeOut; }
  void SetTimeOut(int AValue) noexcept { FTimeOut = AValue; }

private:
  struct TqxLookup;
  // The IPv4 addresses of AHost in the order found; empty when aborted.
  std::vector<uint32_t> Lookup(const std::string& AHost);

  std::atomic<bool> FAborted{false};
  bool FDisableGuiProcessing = false;
  int FTimeOut = cLookupTimeOut;
  std::mutex FLock;
  std::shared_ptr<TqxLookup> FRunning;  // guarded by FLock
};

// Lookup over getaddrinfo, both families. Blocks without a time limit of its own.
class TqxHostResolver6 : public TqxHostResolver {
public:
  explicit TqxHostResolver6(bool APreferIpV6) : FPreferIpV6(APreferIpV6) {}

  std::string GetHostIP(const std::string& AHost) override;
  void GetHostIPList(const std::string& AHost, TqxStringList& AList) override;
  bool PreferIpV6() const noexcept { return FPreferIpV6; }

private:
  bool FPreferIpV6;
};

}  // namespace qx
