// SEARCH RETURN (ESEARCH) over a socket against the file store.

#include <gtest/gtest.h>

#include <string>

#include "imap/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

const std::string kMessage = "From: alice@example.com\r\nSubject: hello\r\n\r\nbody\r\n";

class ESearchTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  // INBOX selected with five messages, sequence numbers 1 to 5 over UIDs
  // 2 to 6 (the first one appended is expunged), 2, 4 and 5 \Flagged.
  std::unique_ptr<TImapClient> Selected() {
    auto Client = Login();
    for (int I = 0; I < 6; ++I) EXPECT_TRUE(Append(*Client, "INBOX", kMessage).starts_with("A1 OK [APPENDUID "));
    EXPECT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
    EXPECT_EQ(Exchange(*Client, "S2 STORE 1 +FLAGS.SILENT (\\Deleted)").back(), "S2 OK STORE completed");
    EXPECT_EQ(Exchange(*Client, "S3 EXPUNGE").back(), "S3 OK EXPUNGE completed");
    EXPECT_EQ(Exchange(*Client, "S4 STORE 2,4:5 +FLAGS.SILENT (\\Flagged)").back(), "S4 OK STORE completed");
    return Client;
  }
};

TEST_F(ESearchTest, ReturnOptions_AnswerESearch_PlainSearchAsBefore) {
  const struct {
    const char* Command;
    const char* Answer;
  } Cases[] = {
      {"SEARCH RETURN (MIN COUNT) FLAGGED", "* ESEARCH (TAG \"T\") MIN 2 COUNT 3"},
      {"SEARCH RETURN () FLAGGED", "* ESEARCH (TAG \"T\") ALL 2,4:5"},
      {"SEARCH RETURN (MIN MAX) FLAGGED", "* ESEARCH (TAG \"T\") MIN 2 MAX 5"},
      {"SEARCH RETURN (ALL) 1:3", "* ESEARCH (TAG \"T\") ALL 1:3"},
      {"SEARCH RETURN (ALL) NOT FLAGGED", "* ESEARCH (TAG \"T\") ALL 1,3"},
      {"SEARCH RETURN (COUNT) ALL", "* ESEARCH (TAG \"T\") COUNT 5"},
      {"search return (max all count min) 3", "* ESEARCH (TAG \"T\") MIN 3 MAX 3 COUNT 1 ALL 3"},
      {"SEARCH RETURN (ALL) CHARSET UTF-8 FLAGGED", "* ESEARCH (TAG \"T\") ALL 2,4:5"},
      // Nothing matched: COUNT still says so, MIN, MAX and ALL are left out.
      {"SEARCH RETURN (COUNT) SUBJECT nothing", "* ESEARCH (TAG \"T\") COUNT 0"},
      {"SEARCH RETURN (MIN MAX ALL) SUBJECT nothing", "* ESEARCH (TAG \"T\")"},
      // UID SEARCH answers UIDs and says so.
      {"UID SEARCH RETURN (MIN MAX) FLAGGED", "* ESEARCH (TAG \"T\") UID MIN 3 MAX 6"},
      {"UID SEARCH RETURN () ALL", "* ESEARCH (TAG \"T\") UID ALL 2:6"},
      {"UID SEARCH RETURN (COUNT ALL) UID 1:3,6", "* ESEARCH (TAG \"T\") UID COUNT 3 ALL 2:3,6"},
      {"SEARCH FLAGGED", "* SEARCH 2 4 5"},
      {"UID SEARCH FLAGGED", "* SEARCH 3 5 6"},
  };
  Start();
  auto Client = Selected();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Command);
    EXPECT_EQ(Exchange(*Client, std::string("T ") + Case.Command), (TLines{Case.Answer, "T OK SEARCH completed"}));
  }
  // The tag is the command's own.
  EXPECT_EQ(Exchange(*Client, "a.7 SEARCH RETURN (COUNT) ALL"),
            (TLines{"* ESEARCH (TAG \"a.7\") COUNT 5", "a.7 OK SEARCH completed"}));
}

TEST_F(ESearchTest, MalformedReturn_IsBad_AndSwitchedOffReturnIsNoKey) {
  const struct {
    const char* Command;
    const char* Answer;
  } Cases[] = {
      {"SEARCH RETURN (FOO) ALL", "T BAD SEARCH Unknown RETURN option: FOO"},
      {"SEARCH RETURN MIN ALL", "T BAD SEARCH RETURN needs a list of options"},
      {"SEARCH RETURN (MIN", "T BAD SEARCH RETURN needs a list of options"},
      {"UID SEARCH RETURN (\"MIN\") ALL", "T BAD UID SEARCH RETURN needs a list of options"},
      {"SEARCH RETURN (MIN) NOTHING", "T BAD SEARCH Unknown search key: NOTHING"},
  };
  Start();
  auto Client = Selected();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Command);
    EXPECT_EQ(Exchange(*Client, std::string("T ") + Case.Command), (TLines{Case.Answer}));
  }
  EXPECT_NE(Exchange(*Client, "C CAPABILITY").front().find(" ESEARCH"), std::string::npos);
  Server.SetExtensions({});
  EXPECT_EQ(Exchange(*Client, "T SEARCH RETURN (MIN) ALL"), (TLines{"T BAD SEARCH Unknown search key: RETURN"}));
  EXPECT_EQ(Exchange(*Client, "C CAPABILITY").front().find(" ESEARCH"), std::string::npos);
}

}  // namespace
}  // namespace qx::test
