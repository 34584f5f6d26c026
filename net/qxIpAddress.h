#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

struct addrinfo;

namespace qx {

// A socket address built from numeric text (never from a host name) and the
// record handed to bind, connect, accept, getsockname, recvfrom and sendto.
// One thread at a time. The caller owns every object the Create* operations
// return.
class TqxIPAddress {
public:
  virtual ~TqxIPAddress() = default;
  TqxIPAddress(const TqxIPAddress&) = delete;
  TqxIPAddress& operator=(const TqxIPAddress&) = delete;

  virtual bool IsIpV6() const = 0;
  // The record, owned by this object; null while an IPv6 object holds nothing.
  // It stays valid until the next Clear, Parse or Initialize.
  virtual sockaddr* Address() = 0;
  // AF_INET, AF_INET6, or 0 when unset.
  virtual int Family() const = 0;
  // Size of the record: the buffer size to give accept, getsockname, recvfrom.
  virtual socklen_t AddressLength() const = 0;
  // Host byte order; 0 when unset.
  virtual int Port() const = 0;
  virtual void Clear() = 0;
  // False (and the object cleared) when AText is not a numeric address.
  virtual bool Parse(const std::string& AText) = 0;
  // The wildcard address of AFamily; EqxSocketError -7 for a family the class
  // cannot hold.
  virtual void Initialize(int AFamily) = 0;
  virtual void InitializeAny(int AFamily);
  // A negative port raises -3; above 65535 only the low 16 bits are kept.
  virtual void SetPort(int APort);
  // Empty when unset.
  virtual std::string ToString() const = 0;

  // Always true here: getaddrinfo is part of every supported libc.
  static bool IsIpV6Supported() noexcept;
  // A wildcard address of AFamily, to receive the address of accept,
  // getsockname or recvfrom.
  static std::unique_ptr<TqxIPAddress> CreateForFamily(int AFamily);
  static std::unique_ptr<TqxIPAddress> CreateAny(int AFamily);
  static bool IsIpAddress(const std::string& AText);
  // Numeric IPv6 or IPv4 text; anything else raises -2.
  static std::unique_ptr<TqxIPAddress> CreateFromHost(const std::string& AText);
  // A non-empty host decides the family itself; empty gives the wildcard of
  // AFamily (or of AF_INET6 / AF_INET by AUseIpV6).
  static std::unique_ptr<TqxIPAddress> CreateBinding(const std::string& AHost, int AFamily);
  static std::unique_ptr<TqxIPAddress> CreateBinding(const std::string& AHost, bool AUseIpV6);

protected:
  TqxIPAddress() = default;
};

// IPv4 only, with inet_addr's rules: "255.255.255.255" is indistinguishable
// from its failure value and is therefore rejected. The fallback class for a
// socket library without getaddrinfo.
class TqxIPAddress4 : public TqxIPAddress {
public:
  TqxIPAddress4();

  bool IsIpV6() const override { return false; }
  sockaddr* Address() override { return reinterpret_cast<sockaddr*>(&FAddress); }
  int Family() const override { return FAddress.sin_family; }
  socklen_t AddressLength() const override { return sizeof(FAddress); }
  int Port() const override;
  void Clear() override;
  bool Parse(const std::string& AText) override;
  void Initialize(int AFamily) override;
  void SetPort(int APort) override;
  std::string ToString() const override;

private:
  sockaddr_in FAddress;
};

// IPv6 or IPv4, from getaddrinfo(AI_NUMERICHOST). Owns the result list and
// uses only its first entry.
class TqxIPAddress6 : public TqxIPAddress {
public:
  TqxIPAddress6() = default;
  ~TqxIPAddress6() override;

  bool IsIpV6() const override { return Family() == AF_INET6; }
  sockaddr* Address() override;
  int Family() const override;
  socklen_t AddressLength() const override;
  int Port() const override;
  void Clear() override;
  bool Parse(const std::string& AText) override;
  void Initialize(int AFamily) override;
  // An object that holds no IPv4 or IPv6 address raises -2.
  void SetPort(int APort) override;
  std::string ToString() const override;

private:
  addrinfo* FAddrInfo = nullptr;
};

// AAddress as text, with an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as
// the IPv4 address it carries: the IPv4 peers of a dual-stack listener then
// look to address lists, logs and hosts exactly as on an IPv4 listener.
std::string PeerAddressText(TqxIPAddress& AAddress);

// The eight groups of a 16-byte address (network order) in uppercase hex
// without leading zeros; only the first run of zero groups is compressed, so
// 1:0:2:0:0:0:0:3 stays as it is.
std::string FormatIpV6(const uint8_t (&AAddress)[16]);

}  // namespace qx
