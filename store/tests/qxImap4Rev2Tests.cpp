// IMAP4rev2 (RFC 9051) beside IMAP4rev1 against the file store: what ENABLE
// IMAP4rev2 changes for its session, what a rev1 session on the same server
// keeps seeing meanwhile, and the switch that turns it all off.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

const std::string cMessage = "Subject: a\r\n\r\nx\r\n";

TqxImap4Extensions AllBut(TqxImap4Extension AMissing) {
  return TqxImap4Extensions::FromBits(TqxImap4Extensions::All().Bits() & ~TqxImap4Extensions{AMissing}.Bits());
}

struct TExchangeCase {
  const char* Request;
  std::vector<std::string> Answer;
};

class Imap4Rev2Test : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  std::unique_ptr<TImapClient> Rev2Login() {
    auto Client = Login();
    EXPECT_EQ(Exchange(*Client, "E ENABLE IMAP4rev2"), (TLines{"* ENABLED IMAP4rev2", "E OK ENABLE completed"}));
    return Client;
  }
  void AppendMessages(TImapClient& AClient, int ACount) {
    for (int I = 0; I < ACount; ++I) ASSERT_EQ(Append(AClient, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
  }
  static void Check(TImapClient& AClient, const std::vector<TExchangeCase>& ACases) {
    for (const TExchangeCase& Case : ACases) {
      SCOPED_TRACE(Case.Request);
      EXPECT_EQ(Exchange(AClient, Case.Request), Case.Answer);
    }
  }
  static bool HasLine(const TLines& ALines, const std::string& APrefix) {
    for (const std::string& L : ALines)
      if (L.rfind(APrefix, 0) == 0) return true;
    return false;
  }
  static bool Mentions(const TLines& ALines, const std::string& AText) {
    for (const std::string& L : ALines)
      if (L.find(AText) != std::string::npos) return true;
    return false;
  }
};

TEST_F(Imap4Rev2Test, Capability_OffersRev2NextToRev1_OnlyWithWhatItFoldsIn) {
  Start();
  auto Client = Login();
  const std::string Capabilities = Exchange(*Client, "C CAPABILITY").front();
  EXPECT_EQ(Capabilities.rfind("* CAPABILITY IMAP4REV1 ", 0), 0u);
  EXPECT_NE((Capabilities + " ").find(" IMAP4rev2 "), std::string::npos) << Capabilities;
  // A rev2 client counts on MOVE without asking: without it there is no rev2.
  for (const TqxImap4Extensions Offered : {AllBut(TqxImap4Extension::exMove), AllBut(TqxImap4Extension::exImap4Rev2)}) {
    Server.SetExtensions(Offered);
    EXPECT_FALSE(Mentions(Exchange(*Client, "C CAPABILITY"), "IMAP4rev2"));
    EXPECT_EQ(Exchange(*Client, "E ENABLE IMAP4rev2"), (TLines{"* ENABLED", "E OK ENABLE completed"}));
  }
  // Not enabled: the session is still rev1.
  Server.SetExtensions(TqxImap4Extensions::All());
  AppendMessages(*Client, 1);
  ASSERT_EQ(Exchange(*Client, "S SELECT INBOX").back(), "S OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(Exchange(*Client, "F SEARCH ALL"), (TLines{"* SEARCH 1", "F OK SEARCH completed"}));
}

TEST_F(Imap4Rev2Test, Enable_NamesOnlyWhatItTurnedOn) {
  Start();
  auto Client = Login();
  Check(*Client, {
                     {"E1 ENABLE CONDSTORE imap4REV2", {"* ENABLED CONDSTORE IMAP4rev2", "E1 OK ENABLE completed"}},
                     {"E2 ENABLE IMAP4rev2", {"* ENABLED", "E2 OK ENABLE completed"}},
                     {"E3 ENABLE \"IMAP4rev2\"", {"E3 BAD ENABLE parse error"}},
                 });
}

TEST_F(Imap4Rev2Test, Recent_GoneForRev2_KeptForRev1OnTheSameMailbox) {
  Start();
  auto Rev2 = Rev2Login();
  AppendMessages(*Rev2, 2);
  const TLines Selected = Exchange(*Rev2, "S SELECT INBOX");
  EXPECT_EQ(Selected.front(), "* 2 EXISTS");
  EXPECT_TRUE(HasLine(Selected, "* LIST (\\HasNoChildren) \"/\" \"INBOX\""));
  EXPECT_FALSE(Mentions(Selected, "RECENT"));
  EXPECT_FALSE(Mentions(Selected, "\\Recent"));
  EXPECT_FALSE(HasLine(Selected, "* OK [UNSEEN"));
  EXPECT_EQ(Selected.back(), "S OK [READ-WRITE] SELECT completed");
  Check(*Rev2, {
                   {"F FETCH 1:* FLAGS", {"* 1 FETCH (FLAGS ())", "* 2 FETCH (FLAGS ())", "F OK FETCH completed"}},
                   {"T STORE 1 +FLAGS (\\Seen)", {"* 1 FETCH (FLAGS (\\Seen))", "T OK STORE completed"}},
               });

  // The rev2 session took no \Recent from the store: a rev1 one gets it.
  auto Rev1 = Login();
  const TLines Rev1Selected = Exchange(*Rev1, "S SELECT INBOX");
  EXPECT_TRUE(HasLine(Rev1Selected, "* 2 RECENT"));
  EXPECT_FALSE(HasLine(Rev1Selected, "* LIST"));
  Check(*Rev1, {{"F FETCH 2 FLAGS", {"* 2 FETCH (FLAGS (\\Recent))", "F OK FETCH completed"}}});

  // New mail: EXISTS for both, RECENT for the rev1 session alone.
  auto Other = Login();
  AppendMessages(*Other, 1);
  Check(*Rev2, {{"N NOOP", {"* 3 EXISTS", "N OK NOOP completed"}},
                {"F FETCH 3 FLAGS", {"* 3 FETCH (FLAGS ())", "F OK FETCH completed"}}});
  Check(*Rev1, {{"N NOOP", {"* 3 EXISTS", "* 3 RECENT", "N OK NOOP completed"}}});
}

TEST_F(Imap4Rev2Test, Search_AnswersEsearch_AndRefusesTheRecentKeys) {
  Start();
  auto Rev2 = Rev2Login();
  AppendMessages(*Rev2, 3);
  ASSERT_EQ(Exchange(*Rev2, "S SELECT INBOX").back(), "S OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Rev2, "T STORE 2 +FLAGS (\\Deleted)").back(), "T OK STORE completed");
  const std::string NoRecent = " BAD SEARCH RECENT, NEW and OLD are not IMAP4rev2 search keys";
  Check(*Rev2, {
                   {"A SEARCH ALL", {"* ESEARCH (TAG \"A\") ALL 1:3", "A OK SEARCH completed"}},
                   {"B UID SEARCH UNDELETED", {"* ESEARCH (TAG \"B\") UID ALL 1,3", "B OK SEARCH completed"}},
                   {"C SEARCH RETURN () DELETED", {"* ESEARCH (TAG \"C\") ALL 2", "C OK SEARCH completed"}},
                   {"D SEARCH RETURN (MIN COUNT) ALL", {"* ESEARCH (TAG \"D\") MIN 1 COUNT 3", "D OK SEARCH completed"}},
                   {"E SEARCH ANSWERED", {"* ESEARCH (TAG \"E\")", "E OK SEARCH completed"}},
                   // No match: COUNT 0 still, no MIN, MAX or ALL (RFC 9051 7.3.4).
                   {"E2 SEARCH RETURN (MIN MAX COUNT ALL) ANSWERED",
                    {"* ESEARCH (TAG \"E2\") COUNT 0", "E2 OK SEARCH completed"}},
                   {"E3 UID SEARCH RETURN (MIN MAX) ANSWERED",
                    {"* ESEARCH (TAG \"E3\") UID", "E3 OK SEARCH completed"}},
                   {"F SEARCH RETURN (SAVE) DELETED", {"F OK SEARCH completed"}},
                   {"G FETCH $ UID", {"* 2 FETCH (UID 2)", "G OK FETCH completed"}},
                   {"H SEARCH RECENT", {"H" + NoRecent}},
                   {"I SEARCH NEW", {"I" + NoRecent}},
                   {"J SEARCH OLD", {"J" + NoRecent}},
                   {"K SEARCH NOT (OR SEEN RECENT)", {"K" + NoRecent}},
               });
  // The rev1 session on the same mailbox keeps the old answers.
  auto Rev1 = Login();
  ASSERT_EQ(Exchange(*Rev1, "S SELECT INBOX").back(), "S OK [READ-WRITE] SELECT completed");
  Check(*Rev1, {
                   {"A SEARCH ALL", {"* SEARCH 1 2 3", "A OK SEARCH completed"}},
                   {"B SEARCH RECENT", {"* SEARCH 1 2 3", "B OK SEARCH completed"}},
               });
}

TEST_F(Imap4Rev2Test, Status_DeletedAndSize_NoRecent) {
  Start();
  auto Rev2 = Rev2Login();
  AppendMessages(*Rev2, 2);  // 17 bytes each
  ASSERT_EQ(Exchange(*Rev2, "S SELECT INBOX").back(), "S OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Rev2, "T STORE 1 +FLAGS.SILENT (\\Deleted)").back(), "T OK STORE completed");
  Check(*Rev2, {
                   {"A STATUS INBOX (MESSAGES DELETED SIZE)",
                    {"* STATUS \"INBOX\" (MESSAGES 2 DELETED 1 SIZE 34)", "A OK STATUS completed"}},
                   {"B STATUS INBOX (MESSAGES RECENT)", {"B BAD STATUS RECENT is not an IMAP4rev2 status item"}},
                   {"C LIST \"\" INBOX RETURN (STATUS (RECENT))", {"C BAD LIST RECENT is not an IMAP4rev2 status item"}},
               });
  auto Rev1 = Login();
  Check(*Rev1, {{"A STATUS INBOX (RECENT DELETED)",
                 {"* STATUS \"INBOX\" (RECENT 2 DELETED 1)", "A OK STATUS completed"}}});
  Server.SetExtensions(AllBut(TqxImap4Extension::exImap4Rev2));
  Check(*Rev1, {{"A STATUS INBOX (MESSAGES DELETED)", {"* STATUS \"INBOX\" (MESSAGES 2)", "A OK STATUS completed"}}});
}

TEST_F(Imap4Rev2Test, List_ChildrenAlways_NonExistentLevels) {
  Server.SetExtensions(AllBut(TqxImap4Extension::exChildren));
  // A store that keeps no mailbox for a level of hierarchy: Fruit exists
  // only as the parent of Fruit/Apple.
  auto StoreMailBoxes = Server.OnGetMailBoxes;
  Server.OnGetMailBoxes = [StoreMailBoxes](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                           const std::string& AName, TqxImap4MailBoxList& AMailBoxes) {
    StoreMailBoxes(Sender, AConnection, AName, AMailBoxes);
    std::vector<TqxImap4MailBoxItem> Kept;
    for (int I = 0; I < AMailBoxes.Count(); ++I)
      if (AMailBoxes.Items(I).Name != "Fruit") Kept.push_back(AMailBoxes.Items(I));
    AMailBoxes.Clear();
    for (const TqxImap4MailBoxItem& MailBox : Kept) AMailBoxes.Add() = MailBox;
  };
  Start();
  auto Rev1 = Login();
  for (const char* Name : {"Fruit/Apple", "Tofu", "Tofu/Silken"})
    ASSERT_EQ(Exchange(*Rev1, std::string("C CREATE ") + Name).back(), "C OK CREATE completed");
  // rev1 lists the level too, as RFC 3501 6.3.8 has it: \Noselect.
  Check(*Rev1, {{"L LIST \"\" %",
                 {"* LIST () \"/\" \"INBOX\"", "* LIST (\\Noselect) \"/\" \"Fruit\"", "* LIST () \"/\" \"Tofu\"",
                  "L OK LIST completed"}},
                {"M LIST \"\" *",
                 {"* LIST () \"/\" \"INBOX\"", "* LIST () \"/\" \"Fruit/Apple\"", "* LIST () \"/\" \"Tofu\"",
                  "* LIST () \"/\" \"Tofu/Silken\"", "M OK LIST completed"}},
                {"N LIST \"\" Fruit/%", {"* LIST () \"/\" \"Fruit/Apple\"", "N OK LIST completed"}}});
  auto Rev2 = Rev2Login();
  Check(*Rev2, {
                   {"L LIST \"\" %",
                    {"* LIST (\\HasNoChildren) \"/\" \"INBOX\"", "* LIST (\\NonExistent \\HasChildren) \"/\" \"Fruit\"",
                     "* LIST (\\HasChildren) \"/\" \"Tofu\"", "L OK LIST completed"}},
                   {"M LIST \"\" *",
                    {"* LIST (\\HasNoChildren) \"/\" \"INBOX\"", "* LIST (\\HasNoChildren) \"/\" \"Fruit/Apple\"",
                     "* LIST (\\HasChildren) \"/\" \"Tofu\"", "* LIST (\\HasNoChildren) \"/\" \"Tofu/Silken\"",
                     "M OK LIST completed"}},
                   {"N LIST () \"\" (Tofu)", {"* LIST (\\HasChildren) \"/\" \"Tofu\"", "N OK LIST completed"}},
               });
}

TEST_F(Imap4Rev2Test, FoldedInExtensions_WorkAfterEnable) {
  Start();
  auto Rev2 = Rev2Login();
  AppendMessages(*Rev2, 3);
  ASSERT_EQ(Exchange(*Rev2, "C CREATE Tofu").back(), "C OK CREATE completed");
  ASSERT_EQ(Exchange(*Rev2, "S SELECT INBOX").back(), "S OK [READ-WRITE] SELECT completed");
  Check(*Rev2, {
                   {"N NAMESPACE", {"* NAMESPACE ((\"\" \"/\")) NIL NIL", "N OK NAMESPACE completed"}},
                   {"B FETCH 1 BINARY.SIZE[1]", {"* 1 FETCH (BINARY.SIZE[1] 3)", "B OK FETCH completed"}},
                   {"T UID STORE 1:2 +FLAGS.SILENT (\\Deleted)", {"T OK STORE completed"}},
                   {"X UID EXPUNGE 2", {"* 2 EXPUNGE", "X OK UID EXPUNGE completed"}},
               });
  const TLines Moved = Exchange(*Rev2, "M MOVE 2 Tofu");
  ASSERT_EQ(Moved.size(), 3u);
  EXPECT_EQ(Moved[0].rfind("* OK [COPYUID ", 0), 0u);
  EXPECT_TRUE(Moved[0].ends_with(" 3 1] Moved"));
  EXPECT_EQ(Moved[1], "* 2 EXPUNGE");
  EXPECT_EQ(Moved[2], "M OK MOVE completed");
  Check(*Rev2, {
                   {"L LIST \"\" Tofu RETURN (STATUS (MESSAGES DELETED))",
                    {"* LIST (\\HasNoChildren) \"/\" \"Tofu\"", "* STATUS \"Tofu\" (MESSAGES 1 DELETED 0)",
                     "L OK LIST completed"}},
                   {"L LIST (SPECIAL-USE) \"\" *", {"L OK LIST completed"}},
               });
  // EXAMINE of another mailbox: the one open before is closed.
  const TLines Examined = Exchange(*Rev2, "S EXAMINE Tofu");
  EXPECT_EQ(Examined.front(), "* OK [CLOSED] Previous mailbox closed");
  EXPECT_EQ(Examined.back(), "S OK [READ-ONLY] EXAMINE completed");
  ASSERT_EQ(Exchange(*Rev2, "U UNSELECT"), (TLines{"U OK UNSELECT completed"}));
  EXPECT_FALSE(HasLine(Exchange(*Rev2, "S SELECT INBOX"), "* OK [CLOSED]"));

  // IDLE: news of another session's APPEND, with no RECENT.
  Rev2->Send("I IDLE\r\n");
  ASSERT_EQ(Rev2->ReadLine(), "+ idling");
  auto Other = Login();
  AppendMessages(*Other, 1);
  EXPECT_EQ(Rev2->ReadLine(), "* 2 EXISTS");
  Rev2->Send("DONE\r\n");
  EXPECT_EQ(Rev2->ReadLine(), "I OK IDLE terminated");
  // A SELECT that fails still closes the mailbox open before, and says so.
  EXPECT_EQ(Exchange(*Rev2, "S SELECT Nowhere"),
            (TLines{"* OK [CLOSED] Previous mailbox closed", "S NO [NONEXISTENT] Mailbox does not exist"}));
  EXPECT_EQ(Exchange(*Rev2, "F FETCH 1 FLAGS"), (TLines{"F BAD Bad state for FETCH"}));
}

// The mailbox errors of RFC 9051 7.1 with their codes, and APPENDUID.
TEST_F(Imap4Rev2Test, MailBoxErrors_CarryTheirResponseCodes) {
  Start();
  auto Rev2 = Rev2Login();
  const std::string Missing = " NO [NONEXISTENT] Mailbox does not exist";
  const std::string Taken = " NO [ALREADYEXISTS] Mailbox already exists";
  Check(*Rev2, {
                   {"A CREATE Tofu/Silken", {"A OK CREATE completed"}},
                   {"B CREATE tofu", {"B" + Taken}},
                   {"C RENAME Tofu/Silken Tofu", {"C" + Taken}},
                   {"D RENAME Nowhere Else", {"D" + Missing}},
                   {"E DELETE Nowhere", {"E NO [NONEXISTENT] Access denied"}},
                   {"F DELETE Tofu", {"F NO [HASCHILDREN] Access denied"}},
                   {"G STATUS Nowhere (MESSAGES)", {"G" + Missing}},
                   {"H LIST \"\" Nowhere RETURN (STATUS (MESSAGES))", {"H OK LIST completed"}},
                   {"I EXAMINE Nowhere", {"I" + Missing}},
               });
  EXPECT_EQ(Append(*Rev2, "Nowhere", cMessage), "A1 NO [TRYCREATE] Mailbox does not exist");
  const std::string Appended = Append(*Rev2, "Tofu", cMessage);
  EXPECT_EQ(Appended.rfind("A1 OK [APPENDUID ", 0), 0u) << Appended;
  EXPECT_TRUE(Appended.ends_with(" 1] APPEND completed")) << Appended;
  ASSERT_EQ(Exchange(*Rev2, "S SELECT Tofu").back(), "S OK [READ-WRITE] SELECT completed");
  Check(*Rev2, {
                   {"J COPY 1 Nowhere", {"J NO [TRYCREATE] Mailbox does not exist"}},
                   {"K MOVE 1 Nowhere", {"K NO [TRYCREATE] Mailbox does not exist"}},
               });
}

// What RFC 9051 Appendix E removed answers BAD; what it only deprecated
// still works.
TEST_F(Imap4Rev2Test, RemovedAndDeprecated_CheckBad_LsubAndRfc822Answered) {
  Start();
  auto Rev2 = Rev2Login();
  AppendMessages(*Rev2, 1);
  ASSERT_EQ(Exchange(*Rev2, "C SUBSCRIBE INBOX").back(), "C OK SUBSCRIBE completed");
  ASSERT_EQ(Exchange(*Rev2, "S SELECT INBOX").back(), "S OK [READ-WRITE] SELECT completed");
  Check(*Rev2, {
                   {"A CHECK", {"A BAD CHECK is not an IMAP4rev2 command; use NOOP"}},
                   {"B LSUB \"\" *", {"* LSUB () \"/\" \"INBOX\"", "B OK LSUB completed"}},
                   {"F FETCH 1 (RFC822.SIZE RFC822.HEADER)",
                    {"* 1 FETCH (RFC822.SIZE 17 RFC822.HEADER {14}", "Subject: a", "", ")", "F OK FETCH completed"}},
                   {"G FETCH 1 RFC822.TEXT",
                    {"* 1 FETCH (RFC822.TEXT {3}", "x", " FLAGS (\\Seen))", "G OK FETCH completed"}},
               });
  auto Rev1 = Login();
  ASSERT_EQ(Exchange(*Rev1, "S SELECT INBOX").back(), "S OK [READ-WRITE] SELECT completed");
  Check(*Rev1, {{"A CHECK", {"A OK CHECK completed"}}});
}

TEST_F(Imap4Rev2Test, MailBoxNames_AreUtf8ForRev2_ModifiedUtf7ForRev1) {
  Start();
  auto Rev2 = Rev2Login();
  auto Rev1 = Login();
  Check(*Rev2, {
                   {"C CREATE \"Caf\xC3\xA9\"", {"C OK CREATE completed"}},
                   {"L LIST \"\" Caf*", {"* LIST (\\HasNoChildren) \"/\" \"Caf\xC3\xA9\"", "L OK LIST completed"}},
                   {"T STATUS \"Caf\xC3\xA9\" (MESSAGES)",
                    {"* STATUS \"Caf\xC3\xA9\" (MESSAGES 0)", "T OK STATUS completed"}},
               });
  Check(*Rev1, {{"L LIST \"\" Caf*", {"* LIST (\\HasNoChildren) \"/\" \"Caf&AOk-\"", "L OK LIST completed"}}});
  const TLines Selected = Exchange(*Rev2, "S SELECT \"Caf\xC3\xA9\"");
  EXPECT_TRUE(HasLine(Selected, "* LIST (\\HasNoChildren) \"/\" \"Caf\xC3\xA9\""));
  EXPECT_EQ(Selected.back(), "S OK [READ-WRITE] SELECT completed");
  // Unlike UTF8=ACCEPT, rev2 keeps CHARSET in SEARCH.
  Check(*Rev2, {{"F SEARCH CHARSET UTF-8 SUBJECT \"\xC3\xA9\"", {"* ESEARCH (TAG \"F\")", "F OK SEARCH completed"}}});
}

}  // namespace
}  // namespace qx::test
