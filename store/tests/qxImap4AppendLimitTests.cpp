// APPENDLIMIT: the limit told in CAPABILITY and STATUS, and APPEND over it
// answered NO [TOOBIG] whatever kind of literal carries the message.

#include <gtest/gtest.h>

#include <string>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

// A message of exactly ASize bytes.
std::string MessageOf(size_t ASize) {
  const std::string Head = "Subject: big\r\n\r\n";
  return Head + std::string(ASize - Head.size() - 2, 'x') + "\r\n";
}

class AppendLimitTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  std::string Capability(TImapClient& AClient) { return Exchange(AClient, "C CAPABILITY").front(); }
};

TEST_F(AppendLimitTest, Limit_FromTheDataLimit_InCapabilityStatusAndAppend) {
  // 8192 bytes for a command leave 7168 for the message.
  Server.SetMaxDataSize(8192);
  Start();
  auto Client = Login();
  EXPECT_NE(Capability(*Client).find(" APPENDLIMIT=7168"), std::string::npos);
  EXPECT_EQ(Exchange(*Client, "T STATUS INBOX (APPENDLIMIT MESSAGES)"),
            (TLines{"* STATUS \"INBOX\" (APPENDLIMIT 7168 MESSAGES 0)", "T OK STATUS completed"}));

  EXPECT_TRUE(Append(*Client, "INBOX", MessageOf(7168)).starts_with("A1 OK [APPENDUID "));
  // Refused before the client sends the bytes.
  EXPECT_EQ(Exchange(*Client, "A2 APPEND INBOX {7169}"),
            (TLines{"A2 NO [TOOBIG] Literal of 7169 bytes exceeds the size limit"}));
  // A literal the client sends unasked is read, then refused alike.
  Client->Send("A3 APPEND INBOX {7169+}\r\n" + MessageOf(7169) + "\r\n");
  EXPECT_EQ(ReadAnswer(*Client, "A3"), (TLines{"A3 NO [TOOBIG] Message of 7169 bytes exceeds the size limit"}));
  EXPECT_EQ(Exchange(*Client, "T STATUS INBOX (MESSAGES)"),
            (TLines{"* STATUS \"INBOX\" (MESSAGES 1)", "T OK STATUS completed"}));

  // Switched off, only the data limit bounds an APPEND.
  Server.SetExtensions({});
  EXPECT_EQ(Capability(*Client).find("APPENDLIMIT"), std::string::npos);
  EXPECT_EQ(Append(*Client, "INBOX", MessageOf(7169)), "A1 OK APPEND completed");
}

TEST_F(AppendLimitTest, NoDataLimit_BareCapability_AndStatusNil) {
  Server.SetMaxDataSize(0);
  Start();
  auto Client = Login();
  const std::string Line = Capability(*Client);
  EXPECT_NE(Line.find(" APPENDLIMIT"), std::string::npos);
  EXPECT_EQ(Line.find(" APPENDLIMIT="), std::string::npos);
  EXPECT_EQ(Exchange(*Client, "T STATUS INBOX (APPENDLIMIT)"),
            (TLines{"* STATUS \"INBOX\" (APPENDLIMIT NIL)", "T OK STATUS completed"}));
  EXPECT_TRUE(Append(*Client, "INBOX", MessageOf(100000)).starts_with("A1 OK [APPENDUID "));
}

}  // namespace
}  // namespace qx::test
