#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "common/qxUtils.h"
#include "lmtp/qxLmtpClient.h"
#include "lmtp/qxLmtpServer.h"
#include "testing/qxTempDir.h"

namespace qx::test {
namespace {

class LmtpUnixSocketTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(FTemp.Valid());
    FServer.SetUnixSocketPath(FPath);
  }
  void TearDown() override { FServer.Stop(); }

  TTempDir FTemp;
  std::string FPath = FTemp / "lmtp.sock";
  TqxLmtpServer FServer;
};

TEST_F(LmtpUnixSocketTest, StaleSocketReplaced_ModeSet_RemovedAtStop) {
  // What a daemon killed with SIGKILL leaves: a socket file nobody listens on.
  {
    const int Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    std::strcpy(Address.sun_path, FPath.c_str());
    ASSERT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)), 0);
    ::close(Fd);
  }
  FServer.Start();
  struct stat Info {};
  ASSERT_EQ(::stat(FPath.c_str(), &Info), 0);
  EXPECT_TRUE(S_ISSOCK(Info.st_mode));
  EXPECT_EQ(Info.st_mode & 07777, 0660u);

  TqxLmtpClient Client(10);
  Client.ConnectUnix(FPath);  // reads the 220 greeting
  const auto Results = Client.Deliver("test", "s@x.org", {"nobody@x.org"}, "S: x\r\n\r\n");
  ASSERT_EQ(Results.size(), 1u);
  EXPECT_EQ(Results[0].Reply.Code, 550) << Results[0].Reply.Text;

  FServer.Stop();
  EXPECT_NE(::access(FPath.c_str(), F_OK), 0);
}

TEST_F(LmtpUnixSocketTest, SomethingElseAtThePath_NotRemovedAndStartFails) {
  std::ofstream(FPath) << "keep me";
  EXPECT_THROW(FServer.Start(), std::exception);
  std::ifstream In(FPath);
  std::string Text;
  std::getline(In, Text);
  EXPECT_EQ(Text, "keep me");
}

TEST(LmtpClient, ToCrLf_MakesEveryLineEndCrLf) {
  EXPECT_EQ(TqxLmtpClient::ToCrLf("a\nb\r\nc"), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(TqxLmtpClient::ToCrLf("\n"), "\r\n");
  EXPECT_EQ(TqxLmtpClient::ToCrLf(""), "");
}

}  // namespace
}  // namespace qx::test
