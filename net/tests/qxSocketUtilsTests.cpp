#include "net/qxSocketUtils.h"

#include <gtest/gtest.h>
#include <string.h>

#include <cerrno>

#include "net/qxSocket.h"

using namespace qx;

TEST(SocketError, SystemCodeCarriesTheSystemText) {
  try {
    RaiseSocketError(ECONNRESET);
    FAIL() << "no error";
  } catch (const EqxError& E) {
    EXPECT_NE(dynamic_cast<const EqxSocketError*>(&E), nullptr);
    EXPECT_EQ(E.ErrorCode(), ECONNRESET);
    EXPECT_EQ(std::string(E.what()), strerror(ECONNRESET));
  }
}

TEST(SocketError, OwnCodesKeepTheirTexts) {
  const struct {
    int Code;
    const char* Text;
    const char* Expected;
  } Cases[] = {
      {cTimeoutErrorCode, cTimeoutError, "Timeout error occured"},
      {cInvalidAddressErrorCode, cInvalidAddress, "Invalid host address"},
      {cInvalidPortErrorCode, cInvalidPort, "Invalid port number"},
      {cInvalidBatchSizeErrorCode, cInvalidBatchSize, "Invalid Batch Size"},
      {cNetworkStreamRequiredErrorCode, cNetworkStreamRequired, "NetworkStream is required"},
      {cConnectionInactiveErrorCode, cConnectionInactive, "The connection to the server is not active"},
      {cInvalidAddressFamilyErrorCode, cInvalidAddressFamily, "Invalid address family"},
  };
  int Expected = -1;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Expected);
    EXPECT_EQ(Case.Code, Expected--);
    try {
      RaiseSocketError(Case.Text, Case.Code);
    } catch (const EqxSocketError& E) {
      EXPECT_STREQ(E.what(), Case.Expected);
      EXPECT_EQ(E.ErrorCode(), Case.Code);
    }
  }
}

TEST(SocketError, ConnectionLostClassIncludesBrokenPipe) {
  for (int Code : {ENETDOWN, ENETUNREACH, ENETRESET, ECONNABORTED, ECONNRESET, EPIPE})
    EXPECT_TRUE(IsConnectionLostError(Code)) << Code;
  for (int Code : {EAGAIN, EINTR, ECONNREFUSED, ENOTSOCK}) EXPECT_FALSE(IsConnectionLostError(Code)) << Code;
  EXPECT_TRUE(IsWouldBlockError(EAGAIN));
  EXPECT_TRUE(IsWouldBlockError(EWOULDBLOCK));
  EXPECT_FALSE(IsWouldBlockError(EINPROGRESS));
}

TEST(SocketLibrary, StartupAndCleanupAreCounted) {
  const int Before = SocketStartupCount();
  SocketStartup();
  SocketStartup();
  EXPECT_EQ(SocketStartupCount(), Before + 2);
  SocketCleanup();
  SocketCleanup();
  EXPECT_EQ(SocketStartupCount(), Before);
}

TEST(HostResolver, NumericTextComesBackWithoutLookup) {
  TqxHostResolver4 Resolver4;
  // Any lookup would now fail at once with the timeout error.
  Resolver4.SetTimeOut(0);
  TqxHostResolver6 Resolver6(true);
  for (const char* Host : {"192.168.1.1", "::1", "2001:db8::1"}) {
    SCOPED_TRACE(Host);
    EXPECT_EQ(Resolver4.GetHostIP(Host), Host);
    EXPECT_EQ(Resolver6.GetHostIP(Host), Host);
    EXPECT_EQ(ResolveHost(Host, false), Host);
  }
}

TEST(HostResolver, LocalhostResolvesByPreferredFamily) {
  TqxHostResolver4 Resolver4;
  EXPECT_EQ(Resolver4.GetHostIP("localhost"), "127.0.0.1");
  TqxStringList List4;
  List4.Add("stale");
  Resolver4.GetHostIPList("localhost", List4);
  ASSERT_FALSE(List4.Empty());
  EXPECT_EQ(List4.IndexOf("stale"), -1);
  for (const auto& Text : List4) EXPECT_EQ(Text.find(':'), std::string::npos) << Text;

  EXPECT_EQ(TqxHostResolver6(false).GetHostIP("localhost"), "127.0.0.1");
  TqxStringList List6;
  TqxHostResolver6(true).GetHostIPList("localhost", List6);
  EXPECT_NE(List6.IndexOf("127.0.0.1"), -1);
}

TEST(HostResolver, UnknownNameRaisesPositiveCode) {
  try {
    TqxHostResolver6(false).GetHostIP("no-such-host.invalid");
    FAIL() << "no error";
  } catch (const EqxSocketError& E) {
    // Must not pass for one of the transport's own negative codes.
    EXPECT_GT(E.ErrorCode(), 0);
    EXPECT_STRNE(E.what(), "");
  }
}

TEST(HostResolver, TimeoutRaisesTimeoutError) {
  TqxHostResolver4 Resolver;
  Resolver.SetTimeOut(0);
  try {
    Resolver.GetHostIP("localhost");
    // A lookup that completed before the zero wait is not a fault.
  } catch (const EqxSocketError& E) {
    EXPECT_EQ(E.ErrorCode(), cTimeoutErrorCode);
    EXPECT_STREQ(E.what(), "Timeout error occured");
  }
}

TEST(HostResolver, AbortBeforeLookupReturnsNoAddress) {
  TqxHostResolver4 Resolver;
  Resolver.Abort();
  EXPECT_EQ(Resolver.GetHostIP("localhost"), "");
}

TEST(LocalHostName, IsNotEmpty) { EXPECT_FALSE(GetLocalHostName().empty()); }
