#include "server/qxTcpServerTls.h"

#include <gtest/gtest.h>

#include "server/tests/qxTcpServerTestSupport.h"

using namespace qx;
using namespace qx::test;

namespace {

class TcpServerTlsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Log.Attach(Server);
    Server.SetLocalBinding("127.0.0.1");
    Server.SetPort(FreeLoopbackPort());
  }
  void TearDown() override { Server.Stop(); }

  TServerLog Log;
  TqxTcpServerTls Server;  // last: stops first, while the log exists
};

}  // namespace

TEST(TcpServerTlsSettingsTest, Defaults_And_OutOfRangeModeIgnored) {
  TqxTcpServerTls Server;
  EXPECT_EQ(Server.UseTLS(), stNone);
  EXPECT_EQ(Server.TLSFlags().Bits(), 28);
  EXPECT_EQ(Server.TLSFlags(), (TqxTlsFlags{tfUseTLS, tfUseTLS11, tfUseTLS12}));
  EXPECT_FALSE(Server.TLSFlags().Contains(tfUseTLS13));
  EXPECT_TRUE(Server.UseSystemTLSFlags());
  EXPECT_FALSE(Server.SendRootCertificate());
  EXPECT_FALSE(Server.UseStrongCryptoAlgorithms());
  EXPECT_TRUE(Server.SecurityPackage().empty());
  EXPECT_FALSE(Server.RequireClientCertificate());

  Server.SetUseTLS(stExplicitRequire);
  Server.SetUseTLS(TqxServerTlsMode(4));
  EXPECT_EQ(Server.UseTLS(), stExplicitRequire);
  EXPECT_EQ(TqxTlsFlags::FromBits(0xFF).Bits(), 0x3F);
}

TEST_F(TcpServerTlsTest, PlainConnection_IsNotTls_StartTlsMarksIt_NextReadFailsCleanlyWithoutATlsEngine) {
  Server.SetUseTLS(stExplicitAllow);
  Server.Start();
  TClient Client(Server.Port());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.FAccepted.size() == 1; }));
  auto* Connection = dynamic_cast<TqxUserConnectionTls*>(Log.FAccepted[0].get());
  ASSERT_NE(Connection, nullptr);
  EXPECT_FALSE(Server.IsTls(*Connection));
  EXPECT_FALSE(Connection->TlsRequested());

  Server.StartTls(*Connection);
  EXPECT_TRUE(Connection->TlsRequested());
  Client.Send("client hello");
  EXPECT_TRUE(Client.WaitForEnd());
  ASSERT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
  EXPECT_FALSE(Connection->TlsRequested());
  ASSERT_EQ(Log.FErrors.size(), 1u);
  EXPECT_EQ(Log.FErrors[0].Message, "TLS is not available in this build");
  EXPECT_EQ(Log.FErrors[0].Code, cTlsNotAvailableErrorCode);
  EXPECT_TRUE(Log.FErrors[0].WithConnection);
}

TEST_F(TcpServerTlsTest, ImplicitTlsWithoutATlsEngine_EachConnectionReportedThenClosed_NeverAccepted) {
  Server.SetUseTLS(stImplicit);
  Server.Start();
  for (int I = 1; I <= 2; ++I) {
    SCOPED_TRACE(I);
    TClient Client(Server.Port());
    EXPECT_TRUE(Client.WaitForEnd());
    ASSERT_TRUE(Log.WaitFor([&](TServerLog& L) { return L.Count("close") == I; }));
  }
  Server.Stop();
  EXPECT_EQ((std::vector<std::string>{"starting", "start", "error", "close", "error", "close", "stop"}),
            Log.Snapshot());
  for (const auto& Error : Log.FErrors) {
    EXPECT_EQ(Error.Message, "TLS is not available in this build");
    EXPECT_TRUE(Error.WithConnection);
  }
}
