// MOVE (RFC 6851), UNSELECT (RFC 3691), NAMESPACE (RFC 2342), ID (RFC 2971)
// and ENABLE (RFC 5161) against the file store, and each of them refused
// while switched off.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

const std::string cMessage = "Subject: hi\r\n\r\nbody\r\n";

class MoveAndFriendsTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  std::string Validity(TImapClient& AClient, const std::string& AMailBox) {
    for (const std::string& Line : Exchange(AClient, "V EXAMINE " + AMailBox)) {
      std::smatch Match;
      if (std::regex_match(Line, Match, std::regex(R"(\* OK \[UIDVALIDITY (\d+)\].*)"))) return Match[1];
    }
    return "<none>";
  }
};

TEST_F(MoveAndFriendsTest, Move_CopiesThenRemovesTheOriginals_WithCopyUidBeforeTheExpunges) {
  Start();
  auto Client = Login();
  ASSERT_EQ(Exchange(*Client, "C1 CREATE Archive").back(), "C1 OK CREATE completed");
  for (int I = 0; I < 5; ++I) ASSERT_EQ(Append(*Client, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
  const std::string Archive = Validity(*Client, "Archive");
  ASSERT_EQ(Exchange(*Client, "S1 EXAMINE INBOX").back(), "S1 OK [READ-ONLY] EXAMINE completed");
  EXPECT_EQ(Exchange(*Client, "M0 MOVE 1 Archive"), (TLines{"M0 NO Mailbox is read-only"}));
  ASSERT_EQ(Exchange(*Client, "S2 SELECT INBOX").back(), "S2 OK [READ-WRITE] SELECT completed");

  EXPECT_EQ(Exchange(*Client, "M1 MOVE 2,4:5 Archive"),
            (TLines{"* OK [COPYUID " + Archive + " 2,4:5 1:3] Moved", "* 2 EXPUNGE", "* 3 EXPUNGE", "* 3 EXPUNGE",
                    "M1 OK MOVE completed"}));
  EXPECT_EQ(Exchange(*Client, "M2 UID MOVE 3 Archive"),
            (TLines{"* OK [COPYUID " + Archive + " 3 4] Moved", "* 2 EXPUNGE", "M2 OK MOVE completed"}));
  EXPECT_EQ(Exchange(*Client, "M3 UID MOVE 40:50 Archive"), (TLines{"M3 OK MOVE completed"}));
  EXPECT_EQ(Exchange(*Client, "M4 MOVE 1 Nowhere"), (TLines{"M4 NO [TRYCREATE] Mailbox does not exist"}));
  EXPECT_EQ(Exchange(*Client, "M5 MOVE 1:"), (TLines{"M5 BAD MOVE parse error"}));
  EXPECT_EQ(Exchange(*Client, "F1 UID FETCH 1:* (UID)"), (TLines{"* 1 FETCH (UID 1)", "F1 OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "X1 STATUS Archive (MESSAGES)"),
            (TLines{"* STATUS \"Archive\" (MESSAGES 4)", "X1 OK STATUS completed"}));
}

TEST_F(MoveAndFriendsTest, Unselect_LeavesTheMailboxWithoutRemovingAnything) {
  Start();
  auto Client = Login();
  ASSERT_EQ(Append(*Client, "INBOX (\\Deleted)", cMessage).rfind("A1 OK", 0), 0u);
  ASSERT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(Exchange(*Client, "U1 UNSELECT"), (TLines{"U1 OK UNSELECT completed"}));
  EXPECT_EQ(Exchange(*Client, "U2 UNSELECT"), (TLines{"U2 BAD Bad state for UNSELECT"}));
  EXPECT_EQ(Exchange(*Client, "X1 STATUS INBOX (MESSAGES)"),
            (TLines{"* STATUS \"INBOX\" (MESSAGES 1)", "X1 OK STATUS completed"}));
}

TEST_F(MoveAndFriendsTest, NamespaceIdAndEnable_AnswerAsTheirRfcsShow) {
  Start();
  auto Client = Login();
  const struct {
    const char* Request;
    TLines Answer;
  } Cases[] = {
      {"N1 NAMESPACE", {"* NAMESPACE ((\"\" \"/\")) NIL NIL", "N1 OK NAMESPACE completed"}},
      {"N2 NAMESPACE x", {"N2 BAD NAMESPACE parse error"}},
      {"I1 ID NIL", {"* ID (\"name\" \"Trelvan Suite IMAP4 service\")", "I1 OK ID completed"}},
      {"I2 ID (\"name\" \"sodr\" \"version\" \"19.34\")",
       {"* ID (\"name\" \"Trelvan Suite IMAP4 service\")", "I2 OK ID completed"}},
      {"I3 ID", {"I3 BAD ID parse error"}},
      {"I4 ID (\"name\")", {"I4 BAD ID parse error"}},
      {"I5 ID (\"os\" NIL)", {"* ID (\"name\" \"Trelvan Suite IMAP4 service\")", "I5 OK ID completed"}},
      {"E1 ENABLE CONDSTORE X-GOOD-IDEA", {"* ENABLED CONDSTORE", "E1 OK ENABLE completed"}},
      {"E2 ENABLE", {"E2 BAD ENABLE parse error"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Request);
    EXPECT_EQ(Exchange(*Client, Case.Request), Case.Answer);
  }
  ASSERT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  // ENABLE belongs before a mailbox is selected.
  EXPECT_EQ(Exchange(*Client, "E3 ENABLE CONDSTORE"), (TLines{"E3 BAD Bad state for ENABLE"}));
}

TEST_F(MoveAndFriendsTest, Children_MarksEveryListedMailboxWithOrWithoutChildren) {
  Start();
  auto Client = Login();
  for (const char* Name : {"Archive", "Archive/2024", "Archive/2024/Q1", "Drafts"})
    ASSERT_EQ(Exchange(*Client, std::string("C CREATE ") + Name).back(), "C OK CREATE completed");
  EXPECT_EQ(Exchange(*Client, "L1 LIST \"\" *"),
            (TLines{"* LIST (\\HasNoChildren) \"/\" \"INBOX\"", "* LIST (\\HasChildren) \"/\" \"Archive\"",
                    "* LIST (\\HasChildren) \"/\" \"Archive/2024\"",
                    "* LIST (\\HasNoChildren) \"/\" \"Archive/2024/Q1\"",
                    "* LIST (\\HasNoChildren) \"/\" \"Drafts\"", "L1 OK LIST completed"}));
  // LSUB answers as before.
  ASSERT_EQ(Exchange(*Client, "S SUBSCRIBE Drafts").back(), "S OK SUBSCRIBE completed");
  EXPECT_EQ(Exchange(*Client, "L2 LSUB \"\" Drafts"), (TLines{"* LSUB () \"/\" \"Drafts\"", "L2 OK LSUB completed"}));
  Server.SetExtensions({});
  EXPECT_EQ(Exchange(*Client, "L3 LIST \"\" Drafts"), (TLines{"* LIST () \"/\" \"Drafts\"", "L3 OK LIST completed"}));
}

TEST_F(MoveAndFriendsTest, SwitchedOff_EachIsAnUnknownCommand) {
  Server.SetExtensions({});
  Start();
  auto Client = Login();
  ASSERT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  const std::pair<const char*, const char*> Cases[] = {
      {"MOVE 1 INBOX", "MOVE"}, {"UID MOVE 1 INBOX", "UID MOVE"}, {"UNSELECT", "UNSELECT"},
      {"NAMESPACE", "NAMESPACE"}, {"ID NIL", "ID"},
  };
  for (const auto& [Command, Name] : Cases) {
    SCOPED_TRACE(Command);
    EXPECT_EQ(Exchange(*Client, std::string("T ") + Command), (TLines{std::string("T BAD Invalid command: ") + Name}));
  }
}

}  // namespace
}  // namespace qx::test
