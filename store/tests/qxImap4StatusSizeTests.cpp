// STATUS (SIZE) against the file store, with sizes from the files and from
// a host that leaves them to the text.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

const std::string cShort = "Subject: a\r\n\r\nx\r\n";                       // 17 bytes
const std::string cLong = "Subject: longer\r\nTo: b@example.com\r\n\r\nline one\r\nline two\r\n";  // 58 bytes

class StatusSizeTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
};

TEST_F(StatusSizeTest, Size_IsTheSumOfRfc822Sizes_KnownOrRead) {
  // A host that knows no sizes makes the server read each text.
  std::atomic<bool> ForgetSizes{false};
  auto StoreMessages = Server.OnGetMessages;
  Server.OnGetMessages = [&ForgetSizes, StoreMessages](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                       TqxImap4MessageList& AMessages, const std::string& AMailBox,
                                                       bool& Success) {
    StoreMessages(Sender, AConnection, AMessages, AMailBox, Success);
    if (ForgetSizes)
      for (int I = 0; I < AMessages.Count(); ++I) AMessages.Items(I).Size = 0;
  };
  Start();
  auto Client = Login();
  ASSERT_EQ(Exchange(*Client, "C CREATE Empty").back(), "C OK CREATE completed");
  for (const std::string* Message : {&cShort, &cLong, &cLong})
    ASSERT_TRUE(Append(*Client, "INBOX", *Message).starts_with("A1 OK [APPENDUID "));
  const struct {
    const char* Command;
    const char* Answer;
  } Cases[] = {
      {"T STATUS INBOX (SIZE)", "* STATUS \"INBOX\" (SIZE 133)"},
      {"T STATUS INBOX (MESSAGES size)", "* STATUS \"INBOX\" (MESSAGES 3 SIZE 133)"},
      {"T STATUS Empty (SIZE UIDNEXT)", "* STATUS \"Empty\" (SIZE 0 UIDNEXT 1)"},
  };
  for (const bool Forget : {false, true}) {
    ForgetSizes = Forget;
    for (const auto& Case : Cases) {
      SCOPED_TRACE(std::string(Case.Command) + (Forget ? " (sizes read)" : ""));
      EXPECT_EQ(Exchange(*Client, Case.Command), (TLines{Case.Answer, "T OK STATUS completed"}));
    }
  }
  // The same sizes FETCH tells.
  ASSERT_EQ(Exchange(*Client, "S EXAMINE INBOX").back(), "S OK [READ-ONLY] EXAMINE completed");
  EXPECT_EQ(Exchange(*Client, "F FETCH 1:* RFC822.SIZE"),
            (TLines{"* 1 FETCH (RFC822.SIZE 17)", "* 2 FETCH (RFC822.SIZE 58)", "* 3 FETCH (RFC822.SIZE 58)",
                    "F OK FETCH completed"}));
  EXPECT_NE(Exchange(*Client, "C CAPABILITY").front().find(" STATUS=SIZE"), std::string::npos);
  Server.SetExtensions({});
  EXPECT_EQ(Exchange(*Client, "T STATUS INBOX (MESSAGES SIZE)"),
            (TLines{"* STATUS \"INBOX\" (MESSAGES 3)", "T OK STATUS completed"}));
}

}  // namespace
}  // namespace qx::test
