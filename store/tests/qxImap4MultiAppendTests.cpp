// MULTIAPPEND (RFC 3502): several messages in one APPEND, each with its own
// flags and date, kept all or not at all.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "imap/qxImap4StorageError.h"
#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

class MultiAppendTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  // The store's append, failing at its call AFailAt (from 1): refused, or
  // with a storage error while Throw is set.
  void FailAppendAt(int AFailAt) {
    auto Inner = Server.OnAppendMessageEx;
    Server.OnAppendMessageEx = [this, Inner, AFailAt](TqxImap4Server& S, TqxImap4CommandConnection& C,
                                                      TqxImap4MessageItem& M, const TqxStringList& Source,
                                                      const std::string& Box, bool& Success) {
      if (++AppendCalls == AFailAt) {
        if (Throw) throw EqxImap4StorageError(TqxImap4StorageFailure::sfUnavailable, "Disk full");
        Success = false;
        return;
      }
      Inner(S, C, M, Source, Box, Success);
    };
  }
  // "A1 OK [APPENDUID v set] APPEND completed" with v any UIDVALIDITY.
  static bool IsAppendUid(const std::string& ALine, const std::string& ASet) {
    return ALine.starts_with("A1 OK [APPENDUID ") && ALine.ends_with(" " + ASet + "] APPEND completed");
  }
  size_t MessageFiles() {
    size_t Count = 0;
    for (const auto& Entry : std::filesystem::directory_iterator(UserDir))
      if (Entry.path().extension() == ".MSG") ++Count;
    return Count;
  }
  TLines Status(TImapClient& AClient) { return Exchange(AClient, "T STATUS INBOX (MESSAGES UIDNEXT)"); }

  std::atomic<int> AppendCalls{0};
  std::atomic<bool> Throw{false};
};

TEST_F(MultiAppendTest, ThreeMessages_OneAppendUidSet_EachWithItsFlags) {
  Start();
  auto Client = Login();
  Client->Send(
      "A1 APPEND INBOX (\\Seen) {3+}\r\nx\r\n {3+}\r\ny\r\n (\\Flagged) \"01-Jan-2020 10:00:00 +0000\" {3+}\r\nz\r\n\r\n");
  const TLines Answer = ReadAnswer(*Client, "A1");
  ASSERT_EQ(Answer.size(), 1u);
  EXPECT_TRUE(IsAppendUid(Answer[0], "1:3")) << Answer[0];
  EXPECT_EQ(Exchange(*Client, "S SELECT INBOX").front(), "* 3 EXISTS");
  EXPECT_EQ(Exchange(*Client, "F FETCH 3 (FLAGS INTERNALDATE BODY.PEEK[])"),
            (TLines{"* 3 FETCH (FLAGS (\\Flagged \\Recent) INTERNALDATE \"01-Jan-2020 10:00:00 +0000\" BODY[] {3}", "z",
                    ")", "F OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "F FETCH 1:2 FLAGS"),
            (TLines{"* 1 FETCH (FLAGS (\\Seen \\Recent))", "* 2 FETCH (FLAGS (\\Recent))", "F OK FETCH completed"}));
}

TEST_F(MultiAppendTest, SynchronisingLiterals_EachAnsweredBeforeItsBytes) {
  Start();
  auto Client = Login();
  Client->Send("A1 APPEND INBOX {3}\r\n");
  EXPECT_EQ(Client->ReadLine(), "+ Ready for append literal");
  Client->Send("x\r\n (\\Seen) {3}\r\n");
  EXPECT_EQ(Client->ReadLine(), "+ Ready for append literal");
  Client->Send("y\r\n\r\n");
  const std::string Answer = Client->ReadLine();
  EXPECT_TRUE(IsAppendUid(Answer, "1:2")) << Answer;
  // A second message to a mailbox that does not exist is refused before
  // its bytes too.
  Client->Send("A2 APPEND Nowhere {3}\r\n");
  EXPECT_EQ(Client->ReadLine(), "A2 NO [TRYCREATE] Mailbox does not exist");
}

TEST_F(MultiAppendTest, SecondMessageFails_NothingKept) {
  FailAppendAt(2);
  Start();
  auto Client = Login();
  for (const bool WithError : {false, true}) {
    SCOPED_TRACE(WithError ? "storage error" : "refused");
    AppendCalls = 0;
    Throw = WithError;
    Client->Send("A1 APPEND INBOX {3+}\r\nx\r\n {3+}\r\ny\r\n {3+}\r\nz\r\n\r\n");
    EXPECT_EQ(ReadAnswer(*Client, "A1").back(), WithError ? "A1 NO [UNAVAILABLE] Disk full" : "A1 NO Access denied");
    EXPECT_EQ(AppendCalls, 2);
    // The UID the undone message had is not given again.
    EXPECT_EQ(Status(*Client).front(), "* STATUS \"INBOX\" (MESSAGES 0 UIDNEXT " + std::string(WithError ? "3)" : "2)"));
    EXPECT_EQ(MessageFiles(), 0u);
  }
}

TEST_F(MultiAppendTest, Malformed_AndSwitchedOff_Bad) {
  Start();
  auto Client = Login();
  const struct {
    const char* Name;
    std::string Command;
  } Cases[] = {
      {"options without a message", "A1 APPEND INBOX {3+}\r\nx\r\n (\\Seen)\r\n"},
      {"an empty second message", "A1 APPEND INBOX {3+}\r\nx\r\n {0+}\r\n\r\n"},
      {"flags twice", "A1 APPEND INBOX {3+}\r\nx\r\n () () {3+}\r\ny\r\n\r\n"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Client->Send(Case.Command);
    EXPECT_EQ(ReadAnswer(*Client, "A1"), (TLines{"A1 BAD APPEND parse error"}));
  }
  Server.SetExtensions(TqxImap4Extensions::FromBits(TqxImap4Extensions::All().Bits() &
                                                    ~TqxImap4Extensions{TqxImap4Extension::exMultiAppend}.Bits()));
  EXPECT_EQ(Exchange(*Client, "C CAPABILITY").front().find("MULTIAPPEND"), std::string::npos);
  Client->Send("A1 APPEND INBOX {3+}\r\nx\r\n {3+}\r\ny\r\n\r\n");
  EXPECT_EQ(ReadAnswer(*Client, "A1"), (TLines{"A1 BAD APPEND parse error"}));
  EXPECT_EQ(Status(*Client).front(), "* STATUS \"INBOX\" (MESSAGES 0 UIDNEXT 1)");
}

}  // namespace
}  // namespace qx::test
