#include "net/qxIpAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/qxSocketUtils.h"

using namespace qx;

namespace {

std::string Format(const char* AText) {
  uint8_t Bytes[16];
  EXPECT_EQ(inet_pton(AF_INET6, AText, Bytes), 1) << AText;
  return FormatIpV6(Bytes);
}

template <typename F>
int ErrorCodeOf(F AAction) {
  try {
    AAction();
  } catch (const EqxSocketError& E) {
    return E.ErrorCode();
  }
  return 0;
}

}  // namespace

TEST(FormatIpV6, CompressesOnlyTheFirstZeroRun) {
  const struct {
    const char* Input;
    const char* Expected;
  } Cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"2001:db8::", "2001:DB8::"},
      {"2001:db8::1", "2001:DB8::1"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"fe80:0:0:0:0:0:0:1", "FE80::1"},
      {"1:0:2:0:0:0:0:3", "1:0:2:0:0:0:0:3"},
      {"2001:db8:0:1:0:0:0:1", "2001:DB8:0:1:0:0:0:1"},
      {"0:1:0:0:0:0:0:0", "0:1:0:0:0:0:0:0"},
      {"0:0:1:0:0:0:0:0", "::1:0:0:0:0:0"},
      {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "ABCD:EF01:2345:6789:ABCD:EF01:2345:6789"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Input);
    EXPECT_EQ(Format(Case.Input), Case.Expected);
  }
}

TEST(PeerAddressText, IpV4MappedBecomesIpV4_EverythingElseAsPrinted) {
  const struct {
    const char* Input;
    const char* Expected;
  } Cases[] = {
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::FFFF:10.1.2.3", "10.1.2.3"},
      {"10.1.2.3", "10.1.2.3"},
      {"::1", "::1"},
      // IPv4-compatible and IPv4-translated forms are not mapped addresses.
      {"::10.1.2.3", "::A01:203"},
      {"::ffff:0:10.1.2.3", "::FFFF:0:A01:203"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Input);
    const auto Address = TqxIPAddress::CreateFromHost(Case.Input);
    EXPECT_EQ(PeerAddressText(*Address), Case.Expected);
  }
}

TEST(IPAddress, ParseAndPrintByClass) {
  const struct {
    const char* Name;
    bool UseIpV6Class;
    const char* Text;
    bool Accepted;
    int Family;
    const char* Printed;
  } Cases[] = {
      {"v4 class loopback", false, "127.0.0.1", true, AF_INET, "127.0.0.1"},
      {"v6 class loopback v4", true, "127.0.0.1", true, AF_INET, "127.0.0.1"},
      {"v6 class loopback v6", true, "::1", true, AF_INET6, "::1"},
      // A cleared IPv4 record still prints, as its zero address.
      {"v4 class rejects v6 text", false, "::1", false, 0, "0.0.0.0"},
      {"v6 class all zero", true, "0:0:0:0:0:0:0:0", true, AF_INET6, "::"},
      // inet_addr cannot tell this address from its failure value.
      {"v4 class broadcast", false, "255.255.255.255", false, 0, "0.0.0.0"},
      {"v6 class broadcast", true, "255.255.255.255", true, AF_INET, "255.255.255.255"},
      {"v4 class host name", false, "localhost", false, 0, "0.0.0.0"},
      {"v6 class host name", true, "localhost", false, 0, ""},
      {"v6 class empty", true, "", false, 0, ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::unique_ptr<TqxIPAddress> Address;
    if (Case.UseIpV6Class)
      Address = std::make_unique<TqxIPAddress6>();
    else
      Address = std::make_unique<TqxIPAddress4>();
    EXPECT_EQ(Address->Parse(Case.Text), Case.Accepted);
    EXPECT_EQ(Address->Family(), Case.Family);
    EXPECT_EQ(Address->IsIpV6(), Case.Family == AF_INET6);
    EXPECT_EQ(Address->ToString(), Case.Printed);
    EXPECT_EQ(Address->Port(), 0);
  }
}

TEST(IPAddress, ReparseStartsFromClear) {
  TqxIPAddress6 Address;
  ASSERT_TRUE(Address.Parse("::1"));
  Address.SetPort(143);
  EXPECT_FALSE(Address.Parse("not an address"));
  EXPECT_EQ(Address.Address(), nullptr);
  EXPECT_EQ(Address.AddressLength(), 0u);
  EXPECT_EQ(Address.Port(), 0);

  TqxIPAddress4 Address4;
  ASSERT_TRUE(Address4.Parse("10.0.0.1"));
  Address4.SetPort(143);
  EXPECT_FALSE(Address4.Parse("nope"));
  EXPECT_EQ(Address4.Port(), 0);
  EXPECT_EQ(Address4.Family(), 0);
}

TEST(IPAddress, SetPortChecksAndKeepsLow16Bits) {
  TqxIPAddress4 Address4;
  Address4.Initialize(AF_INET);
  TqxIPAddress6 Address6;
  Address6.Initialize(AF_INET6);
  for (TqxIPAddress* Address : {static_cast<TqxIPAddress*>(&Address4), static_cast<TqxIPAddress*>(&Address6)}) {
    SCOPED_TRACE(Address->Family());
    EXPECT_EQ(ErrorCodeOf([&] { Address->SetPort(-1); }), cInvalidPortErrorCode);
    Address->SetPort(0);
    EXPECT_EQ(Address->Port(), 0);
    Address->SetPort(65536 + 143);
    EXPECT_EQ(Address->Port(), 143);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(Address->Address())->sin_port), 143);
  }
}

TEST(IPAddress, SetPortOfEmptyIpV6ObjectIsInvalidHost) {
  TqxIPAddress6 Empty;
  try {
    Empty.SetPort(25);
    FAIL() << "no error";
  } catch (const EqxSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), cInvalidAddressErrorCode);
    EXPECT_STREQ(E.what(), "Invalid host address");
  }
  EXPECT_EQ(ErrorCodeOf([&] { Empty.SetPort(-1); }), cInvalidPortErrorCode);
}

TEST(IPAddress, InitializeRejectsFamiliesTheClassCannotHold) {
  TqxIPAddress4 Address4;
  EXPECT_EQ(ErrorCodeOf([&] { Address4.Initialize(AF_INET6); }), cInvalidAddressFamilyErrorCode);
  TqxIPAddress6 Address6;
  EXPECT_EQ(ErrorCodeOf([&] { Address6.Initialize(AF_UNIX); }), cInvalidAddressFamilyErrorCode);
  EXPECT_EQ(ErrorCodeOf([] { TqxIPAddress::CreateForFamily(0); }), cInvalidAddressFamilyErrorCode);

  Address6.Initialize(AF_INET);
  EXPECT_EQ(Address6.ToString(), "0.0.0.0");
  EXPECT_EQ(Address6.AddressLength(), sizeof(sockaddr_in));
  Address6.Initialize(AF_INET6);
  EXPECT_EQ(Address6.ToString(), "::");
  EXPECT_EQ(Address6.AddressLength(), sizeof(sockaddr_in6));
}

TEST(IPAddress, CreateBindingLetsHostTextDecideTheFamily) {
  const struct {
    const char* Host;
    bool UseIpV6;
    int Family;
    const char* Printed;
  } Cases[] = {
      {"", false, AF_INET, "0.0.0.0"},
      {"", true, AF_INET6, "::"},
      {"10.0.0.5", true, AF_INET, "10.0.0.5"},
      {"::1", false, AF_INET6, "::1"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Host) + (Case.UseIpV6 ? " v6" : " v4"));
    auto Address = TqxIPAddress::CreateBinding(Case.Host, Case.UseIpV6);
    EXPECT_EQ(Address->Family(), Case.Family);
    EXPECT_EQ(Address->ToString(), Case.Printed);
  }
  EXPECT_EQ(TqxIPAddress::CreateBinding("", AF_INET6)->Family(), AF_INET6);
  EXPECT_EQ(ErrorCodeOf([] { TqxIPAddress::CreateBinding("mail.example", false); }), cInvalidAddressErrorCode);
}

TEST(IPAddress, IsIpAddressAcceptsNumericTextOnly) {
  EXPECT_TRUE(TqxIPAddress::IsIpV6Supported());
  EXPECT_TRUE(TqxIPAddress::IsIpAddress("192.168.1.1"));
  EXPECT_TRUE(TqxIPAddress::IsIpAddress("fe80::1"));
  EXPECT_FALSE(TqxIPAddress::IsIpAddress(""));
  EXPECT_FALSE(TqxIPAddress::IsIpAddress("localhost"));
}
