// SEARCH RETURN over a socket against the file store: the ESEARCH answer
// and the result SEARCHRES saves as "$".

#include <gtest/gtest.h>

#include <string>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

const std::string cMessage = "From: alice@example.com\r\nSubject: hello\r\n\r\nbody\r\n";

class SearchReturnTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  // INBOX selected with five messages, sequence numbers 1 to 5 over UIDs
  // 2 to 6 (the first one appended is expunged), 2, 4 and 5 \Flagged.
  std::unique_ptr<TImapClient> Selected() {
    auto Client = Login();
    for (int I = 0; I < 6; ++I) EXPECT_TRUE(Append(*Client, "INBOX", cMessage).starts_with("A1 OK [APPENDUID "));
    EXPECT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
    EXPECT_EQ(Exchange(*Client, "S2 STORE 1 +FLAGS.SILENT (\\Deleted)").back(), "S2 OK STORE completed");
    EXPECT_EQ(Exchange(*Client, "S3 EXPUNGE").back(), "S3 OK EXPUNGE completed");
    EXPECT_EQ(Exchange(*Client, "S4 STORE 2,4:5 +FLAGS.SILENT (\\Flagged)").back(), "S4 OK STORE completed");
    return Client;
  }
};

TEST_F(SearchReturnTest, ReturnOptions_AnswerESearch_PlainSearchAsBefore) {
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
      // PARTIAL (RFC 9394): positions in the result, negative ones from its
      // end, given in either order.
      {"SEARCH RETURN (PARTIAL 1:2) FLAGGED", "* ESEARCH (TAG \"T\") PARTIAL (1:2 2,4)"},
      {"SEARCH RETURN (PARTIAL -1:-2) ALL", "* ESEARCH (TAG \"T\") PARTIAL (-1:-2 4:5)"},
      {"UID SEARCH RETURN (PARTIAL -2:-1 COUNT) ALL", "* ESEARCH (TAG \"T\") UID COUNT 5 PARTIAL (-1:-2 5:6)"},
      {"SEARCH RETURN (PARTIAL 3:1 MIN) ALL", "* ESEARCH (TAG \"T\") MIN 1 PARTIAL (1:3 1:3)"},
      {"SEARCH RETURN (PARTIAL -2:-9) FLAGGED", "* ESEARCH (TAG \"T\") PARTIAL (-2:-9 2,4)"},
      {"SEARCH RETURN (PARTIAL 6:9) ALL", "* ESEARCH (TAG \"T\") PARTIAL (6:9 NIL)"},
      {"SEARCH RETURN (PARTIAL -4:-9) FLAGGED", "* ESEARCH (TAG \"T\") PARTIAL (-4:-9 NIL)"},
      {"SEARCH RETURN (PARTIAL 1:4294967295) SUBJECT nothing", "* ESEARCH (TAG \"T\") PARTIAL (1:4294967295 NIL)"},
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

TEST_F(SearchReturnTest, MalformedReturn_IsBad_AndSwitchedOffReturnIsNoKey) {
  const struct {
    const char* Command;
    const char* Answer;
  } Cases[] = {
      {"SEARCH RETURN (FOO) ALL", "T BAD SEARCH Unknown RETURN option: FOO"},
      {"SEARCH RETURN MIN ALL", "T BAD SEARCH RETURN needs a list of options"},
      {"SEARCH RETURN (MIN", "T BAD SEARCH RETURN needs a list of options"},
      {"UID SEARCH RETURN (\"MIN\") ALL", "T BAD UID SEARCH RETURN needs a list of options"},
      {"SEARCH RETURN (MIN) NOTHING", "T BAD SEARCH Unknown search key: NOTHING"},
      {"SEARCH RETURN (PARTIAL 0:2) ALL", "T BAD SEARCH PARTIAL needs a range of positions"},
      {"SEARCH RETURN (PARTIAL 1:-2) ALL", "T BAD SEARCH PARTIAL needs a range of positions"},
      {"SEARCH RETURN (PARTIAL 1:*) ALL", "T BAD SEARCH PARTIAL needs a range of positions"},
      {"SEARCH RETURN (PARTIAL 1:4294967296) ALL", "T BAD SEARCH PARTIAL needs a range of positions"},
      {"SEARCH RETURN (PARTIAL 2) ALL", "T BAD SEARCH PARTIAL needs a range of positions"},
      {"SEARCH RETURN (PARTIAL) ALL", "T BAD SEARCH PARTIAL needs a range of positions"},
      {"SEARCH RETURN (PARTIAL 1:2 ALL) ALL", "T BAD SEARCH PARTIAL conflicts with ALL"},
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

// Each step sees what the ones before it saved.
TEST_F(SearchReturnTest, SavedResult_NamesTheSameMessagesInEveryCommand) {
  const struct {
    const char* Command;
    TLines Answer;
  } Steps[] = {
      {"T SEARCH RETURN (SAVE) FLAGGED", {"T OK SEARCH completed"}},
      {"T FETCH $ (UID)", {"* 2 FETCH (UID 3)", "* 4 FETCH (UID 5)", "* 5 FETCH (UID 6)", "T OK FETCH completed"}},
      {"T SEARCH $", {"* SEARCH 2 4 5", "T OK SEARCH completed"}},
      {"T UID SEARCH UID $ NOT 4", {"* SEARCH 3 6", "T OK SEARCH completed"}},
      // With MIN or MAX alone only those are kept.
      {"T SEARCH RETURN (SAVE MIN MAX) FLAGGED", {"* ESEARCH (TAG \"T\") MIN 2 MAX 5", "T OK SEARCH completed"}},
      {"T UID FETCH $ (UID)", {"* 2 FETCH (UID 3)", "* 5 FETCH (UID 6)", "T OK FETCH completed"}},
      // "$" in the criteria is the result before the command.
      {"T SEARCH RETURN (SAVE COUNT) $ 2:4", {"* ESEARCH (TAG \"T\") COUNT 1", "T OK SEARCH completed"}},
      {"T STORE $ +FLAGS.SILENT (\\Seen)", {"T OK STORE completed"}},
      {"T UID SEARCH SEEN", {"* SEARCH 3", "T OK SEARCH completed"}},
      // A SAVE that fails leaves nothing saved.
      {"T SEARCH RETURN (SAVE) NOTHING", {"T BAD SEARCH Unknown search key: NOTHING"}},
      {"T FETCH $ (UID)", {"T OK FETCH completed"}},
      {"T UID SEARCH RETURN (SAVE) UID 3:5", {"T OK SEARCH completed"}},
      {"T STORE 2 +FLAGS.SILENT (\\Deleted)", {"T OK STORE completed"}},
      // Expunged messages drop out of it.
      {"T UID EXPUNGE $", {"* 2 EXPUNGE", "T OK UID EXPUNGE completed"}},
      {"T FETCH $ (UID)", {"* 2 FETCH (UID 4)", "* 3 FETCH (UID 5)", "T OK FETCH completed"}},
      {"T SEARCH RETURN (SAVE) 1", {"T OK SEARCH completed"}},
      // A new selection starts with none.
      {"T SELECT INBOX", {}},
      {"T SEARCH $", {"* SEARCH", "T OK SEARCH completed"}},
  };
  Start();
  auto Client = Selected();
  for (const auto& Step : Steps) {
    SCOPED_TRACE(Step.Command);
    const TLines Answer = Exchange(*Client, Step.Command);
    if (Step.Answer.empty())
      EXPECT_EQ(Answer.back(), "T OK [READ-WRITE] SELECT completed");
    else
      EXPECT_EQ(Answer, Step.Answer);
  }
  // COPY and MOVE take it too, and a moved message leaves it.
  ASSERT_EQ(Exchange(*Client, "C CREATE Saved").back(), "C OK CREATE completed");
  ASSERT_EQ(Exchange(*Client, "T SEARCH RETURN (SAVE) 2:3").back(), "T OK SEARCH completed");
  EXPECT_TRUE(Exchange(*Client, "T COPY $ Saved").back().starts_with("T OK [COPYUID "));
  EXPECT_EQ(Exchange(*Client, "T MOVE $ Saved").back(), "T OK MOVE completed");
  EXPECT_EQ(Exchange(*Client, "T FETCH $ (UID)"), (TLines{"T OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "T STATUS Saved (MESSAGES)"),
            (TLines{"* STATUS \"Saved\" (MESSAGES 4)", "T OK STATUS completed"}));
}

TEST_F(SearchReturnTest, SavedResult_SwitchedOff_DollarIsNoSet) {
  const struct {
    const char* Command;
    const char* Answer;
  } Cases[] = {
      {"T SEARCH RETURN (SAVE) ALL", "T BAD SEARCH Unknown RETURN option: SAVE"},
      {"T SEARCH $", "T BAD SEARCH Invalid sequence set: $"},
      {"T UID SEARCH UID $", "T BAD UID SEARCH Invalid sequence set: $"},
      {"T FETCH $ (UID)", "T BAD FETCH parse error"},
      {"T UID STORE $ +FLAGS (\\Seen)", "T BAD STORE parse error"},
      {"T COPY $ INBOX", "T BAD COPY parse error"},
  };
  Server.SetExtensions({TqxImap4Extension::exESearch, TqxImap4Extension::exUidPlus});
  Start();
  auto Client = Selected();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Command);
    EXPECT_EQ(Exchange(*Client, Case.Command), (TLines{Case.Answer}));
  }
}

}  // namespace
}  // namespace qx::test
