// The mailbox commands over a socket, against the file store in a fresh
// directory tree, logged in as a real user.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"
#include "store/qxImap4FileHandler.h"

namespace qx::test {
namespace {

namespace fs = std::filesystem;
using TLines = std::vector<std::string>;

const std::string cFlagsLine = "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\Recent)";
const std::string cPermanentFlagsLine =
    "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] .";

// What the connection looked like at each mailbox lookup.
struct TSession {
  std::string SelectedMailBox;
  bool ReadOnly;
  TqxImap4ConnectionState State;
};

class MailBoxTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    // Wrapped after the store attached itself: the store still answers.
    auto Lookup = Server.OnGetMailBoxes;
    Server.OnGetMailBoxes = [this, Lookup](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                           const std::string& AName, TqxImap4MailBoxList& AMailBoxes) {
      Log.Update([&] {
        Sessions.push_back({AConnection.SelectedMailBox(), AConnection.ReadOnly(), AConnection.State()});
      });
      Lookup(Sender, AConnection, AName, AMailBoxes);
    };
    auto Create = Server.OnCreateMailBox;
    Server.OnCreateMailBox = [this, Create](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                            const std::string& AName, bool& Success) {
      Log.Update([&] { ++Creates; });
      Create(Sender, AConnection, AName, Success);
    };
  }
  // Message files in a mailbox directory, with the flags of each in the
  // messages info file and no UIDs yet, as after APPEND.
  void AddMessages(const std::string& ADir, const std::vector<TqxMailMessageFlags>& AFlags, int AFirstNumber = 1) {
    TqxImap4MessageList Records(true);
    const std::string InfoFile = ADir + TqxImap4FileHandler::cDefaultMessagesInfoFile;
    if (fs::exists(InfoFile)) TqxImap4MessageStore(Records).LoadFromFile(InfoFile);
    for (size_t I = 0; I < AFlags.size(); ++I) {
      char Name[32];
      snprintf(Name, sizeof(Name), "MAIL%.8d.MSG", AFirstNumber + int(I));
      std::ofstream(ADir + Name, std::ios::binary) << "Subject: " << I << "\r\n\r\nbody\r\n";
      Records.Add(std::make_unique<TqxImap4MessageItem>(ADir + Name)).Flags = AFlags[I];
    }
    TqxImap4MessageStore(Records).SaveToFile(InfoFile);
  }

  std::vector<TSession> SessionsSnapshot() {
    std::vector<TSession> Result;
    Log.Update([&] { Result = Sessions; });
    return Result;
  }
  int CreatesSnapshot() {
    int Result = 0;
    Log.Update([&] { Result = Creates; });
    return Result;
  }

  static constexpr TqxMailMessageFlags Seen{TqxMailMessageFlag::mfSeen};
  static constexpr TqxMailMessageFlags Unseen{};

  // Guarded by the log's lock.
  std::vector<TSession> Sessions;
  int Creates = 0;
};

// The UIDVALIDITY line carries the store's directory stamp, which the test
// cannot know in advance.
std::string UidValidityOf(const std::string& ALine) {
  const std::string Prefix = "* OK [UIDVALIDITY ";
  const std::string Suffix = "] UIDs valid";
  if (ALine.rfind(Prefix, 0) != 0 || ALine.size() < Prefix.size() + Suffix.size() ||
      ALine.compare(ALine.size() - Suffix.size(), Suffix.size(), Suffix) != 0)
    return "<not a UIDVALIDITY line: " + ALine + ">";
  return ALine.substr(Prefix.size(), ALine.size() - Prefix.size() - Suffix.size());
}

TEST_F(MailBoxTest, Select_ReportsTheMailbox_ThenRecentBelongsToTheFirstSession) {
  AddMessages(UserDir, {Seen, Unseen, Seen});
  Start();
  auto Client = Login();

  const TLines First = Exchange(*Client, "A1 SELECT INBOX");
  ASSERT_EQ(First.size(), 8u);
  EXPECT_EQ((TLines{First[0], First[1], First[2]}),
            (TLines{"* 3 EXISTS", "* 3 RECENT", "* OK [UNSEEN 2] first unseen"}));
  const std::string Stamp = UidValidityOf(First[3]);
  EXPECT_FALSE(Stamp.empty());
  EXPECT_EQ((TLines{First[4], First[5], First[6], First[7]}),
            (TLines{"* OK [UIDNEXT 4] Predicted next UID", cFlagsLine, cPermanentFlagsLine,
                    "A1 OK [READ-WRITE] SELECT completed"}));
  // UIDs in list order; \Recent taken by this session, so the store forgets it.
  EXPECT_EQ(StoredMessagesWithoutRecent(UserDir),
            (std::vector<std::pair<uint32_t, std::string>>{{1, "\\Seen"}, {2, ""}, {3, "\\Seen"}}));

  const TLines Second = Exchange(*Client, "A2 SELECT inbox");
  ASSERT_EQ(Second.size(), 8u);
  EXPECT_EQ((TLines{Second[0], Second[1], Second[2]}),
            (TLines{"* 3 EXISTS", "* 0 RECENT", "* OK [UNSEEN 2] first unseen"}));
  EXPECT_EQ(UidValidityOf(Second[3]), Stamp);

  // One new message: it alone is recent and takes the next UID. STATUS
  // counts it as recent until a SELECT takes it.
  AddMessages(UserDir, {Unseen}, 4);
  EXPECT_EQ(Exchange(*Client, "A3 STATUS INBOX (UIDNEXT MESSAGES RECENT UNSEEN UIDVALIDITY)"),
            (TLines{"* STATUS \"INBOX\" (UIDNEXT 5 MESSAGES 4 RECENT 1 UNSEEN 2 UIDVALIDITY " + Stamp + ")",
                    "* 4 EXISTS", "* 1 RECENT", "A3 OK STATUS completed"}));
  // The selected session took it as it arrived.
  const TLines Third = Exchange(*Client, "A4 SELECT INBOX");
  ASSERT_GE(Third.size(), 2u);
  EXPECT_EQ((TLines{Third[0], Third[1]}), (TLines{"* 4 EXISTS", "* 0 RECENT"}));
}

TEST_F(MailBoxTest, Select_AllSeen_SendsNoUnseenLine) {
  AddMessages(UserDir, {Seen});
  Start();
  auto Client = Login();
  const TLines Answer = Exchange(*Client, "A1 SELECT INBOX");
  ASSERT_EQ(Answer.size(), 7u);
  EXPECT_EQ((TLines{Answer[0], Answer[1]}), (TLines{"* 1 EXISTS", "* 1 RECENT"}));
  EXPECT_EQ(Answer[2].rfind("* OK [UIDVALIDITY ", 0), 0u);
  EXPECT_EQ(Answer[6], "A1 OK [READ-WRITE] SELECT completed");
}

TEST_F(MailBoxTest, Examine_CompletesReadOnly_AssignsUidsAndLeavesRecent) {
  AddMessages(UserDir, {Unseen, Unseen});
  Start();
  auto Client = Login();
  const TLines Answer = Exchange(*Client, "A1 EXAMINE INBOX");
  ASSERT_EQ(Answer.size(), 8u);
  EXPECT_EQ((TLines{Answer[0], Answer[1], Answer[2]}),
            (TLines{"* 2 EXISTS", "* 2 RECENT", "* OK [UNSEEN 1] first unseen"}));
  // Nothing can be stored in a read-only session.
  EXPECT_EQ(Answer[6], "* OK [PERMANENTFLAGS ()] .");
  EXPECT_EQ(Answer[7], "A1 OK [READ-ONLY] EXAMINE completed");
  EXPECT_EQ(Exchange(*Client, "A2 STATUS INBOX (UIDNEXT RECENT)"),
            (TLines{"* STATUS \"INBOX\" (UIDNEXT 3 RECENT 2)", "A2 OK STATUS completed"}));
}

// A SELECT that fails leaves no mailbox selected (RFC 3501 6.3.1); one that
// does not parse changes nothing.
TEST_F(MailBoxTest, Select_FailureLeavesNoMailboxSelected_ParseErrorChangesNothing) {
  fs::create_directory(UserDir + "Sent");
  Start();
  auto Client = Login();
  // Each STATUS looks the mailbox up, which shows the session as it stands.
  const auto SessionNow = [&] {
    Exchange(*Client, "S STATUS INBOX ()");
    return SessionsSnapshot().back();
  };
  EXPECT_EQ(SessionNow().State, csAuthenticated);

  EXPECT_EQ(Exchange(*Client, "A1 EXAMINE Sent").back(), "A1 OK [READ-ONLY] EXAMINE completed");
  TSession Now = SessionNow();
  EXPECT_EQ(Now.State, csSelected);
  EXPECT_EQ(Now.SelectedMailBox, "Sent");
  EXPECT_TRUE(Now.ReadOnly);

  EXPECT_EQ(Exchange(*Client, "A2 SELECT"), (TLines{"A2 BAD SELECT parse error"}));
  Now = SessionNow();
  EXPECT_EQ(Now.State, csSelected);
  EXPECT_EQ(Now.SelectedMailBox, "Sent");
  EXPECT_TRUE(Now.ReadOnly);

  EXPECT_EQ(Exchange(*Client, "A3 SELECT Missing"), (TLines{"A3 NO [NONEXISTENT] Mailbox does not exist"}));
  EXPECT_EQ(SessionNow().State, csAuthenticated);
  EXPECT_EQ(Exchange(*Client, "A4 FETCH 1 FLAGS"), (TLines{"A4 BAD Bad state for FETCH"}));

  EXPECT_EQ(Exchange(*Client, "A5 SELECT inbox").back(), "A5 OK [READ-WRITE] SELECT completed");
  Now = SessionNow();
  // INBOX is one name in any case.
  EXPECT_EQ(Now.SelectedMailBox, "INBOX");
  EXPECT_FALSE(Now.ReadOnly);
}

TEST_F(MailBoxTest, ArgumentErrors_AnswerParseError) {
  const char* Lines[] = {
      "A1 SELECT",          "A1 SELECT \"\"",       "A1 SELECT a b",          "A1 SELECT &",
      "A1 EXAMINE",         "A1 CREATE",            "A1 CREATE \"\"",         "A1 CREATE a b",
      "A1 DELETE",          "A1 DELETE \"\"",       "A1 RENAME a",            "A1 RENAME a a",
      "A1 RENAME \"\" b",   "A1 RENAME a b c",      "A1 SUBSCRIBE",           "A1 UNSUBSCRIBE a b",
      "A1 LIST",            "A1 LIST \"\"",         "A1 LIST a b c",          "A1 LSUB x",
      "A1 STATUS",          "A1 STATUS INBOX",      "A1 STATUS \"\" (MESSAGES)", "A1 STATUS INBOX (MESSAGES) x",
  };
  Start();
  auto Client = Login();
  for (const char* Line : Lines) {
    SCOPED_TRACE(Line);
    const std::string Text = Line;
    const std::string Command = Text.substr(3, Text.find(' ', 3) == std::string::npos ? std::string::npos
                                                                                       : Text.find(' ', 3) - 3);
    EXPECT_EQ(Exchange(*Client, Text), (TLines{"A1 BAD " + Command + " parse error"}));
  }
  EXPECT_EQ(Exchange(*Client, "A2 NOOP"), (TLines{"A2 OK NOOP completed"}));
}

TEST_F(MailBoxTest, CreateDeleteRename_MainPathsAndRefusals) {
  fs::create_directory(UserDir + "Drafts");
  Start();
  auto Client = Login();
  struct {
    const char* Line;
    const char* Answer;
  } Steps[] = {
      {"A1 CREATE Sent", "A1 OK CREATE completed"},
      {"A2 CREATE sent", "A2 NO [ALREADYEXISTS] Mailbox already exists"},
      {"A3 CREATE Sent/2024", "A3 OK CREATE completed"},
      {"A4 CREATE INBOX", "A4 NO [ALREADYEXISTS] Mailbox already exists"},
      {"A5 DELETE Missing", "A5 NO [NONEXISTENT] Access denied"},
      // A mailbox with a child stays, and the client is told why (RFC 9051 6.3.5).
      {"A6 DELETE Sent", "A6 NO [HASCHILDREN] Access denied"},
      {"A7 DELETE INBOX", "A7 NO Access denied"},
      {"A8 RENAME Missing Other", "A8 NO [NONEXISTENT] Mailbox does not exist"},
      {"A9 RENAME Sent Drafts", "A9 NO [ALREADYEXISTS] Mailbox already exists"},
      {"B1 RENAME Sent/2024 Archive", "B1 OK RENAME completed"},
      {"B2 RENAME INBOX Old", "B2 NO Access denied"},
      {"B3 DELETE Sent", "B3 OK DELETE completed"},
  };
  for (const auto& Step : Steps) {
    SCOPED_TRACE(Step.Line);
    EXPECT_EQ(Exchange(*Client, Step.Line), (TLines{Step.Answer}));
  }
  EXPECT_FALSE(fs::exists(UserDir + "Sent"));
  EXPECT_TRUE(fs::is_directory(UserDir + "Archive"));
  EXPECT_TRUE(fs::is_directory(UserDir + "Drafts"));
  // The store was not asked for the names that exist.
  EXPECT_EQ(CreatesSnapshot(), 2);
}

TEST_F(MailBoxTest, DeleteOfTheSelectedMailbox_KeepsTheSelection) {
  fs::create_directory(UserDir + "Sent");
  Start();
  auto Client = Login();
  ASSERT_EQ(Exchange(*Client, "A1 SELECT Sent").back(), "A1 OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(Exchange(*Client, "A2 DELETE Sent"), (TLines{"A2 OK DELETE completed"}));
  Exchange(*Client, "A3 STATUS INBOX ()");
  EXPECT_EQ(SessionsSnapshot().back().SelectedMailBox, "Sent");
  EXPECT_EQ(Exchange(*Client, "A4 SELECT Sent"), (TLines{"A4 NO [NONEXISTENT] Mailbox does not exist"}));
}

TEST_F(MailBoxTest, SubscribeAndUnsubscribe_ChangeWhatLsubLists) {
  fs::create_directories(UserDir + "Sent/2024");
  Start();
  auto Client = Login();
  // INBOX is subscribed by default, other mailboxes are not.
  EXPECT_EQ(Exchange(*Client, "A1 LSUB \"\" *"), (TLines{"* LSUB () \"/\" \"INBOX\"", "A1 OK LSUB completed"}));
  EXPECT_EQ(Exchange(*Client, "A2 SUBSCRIBE Sent/2024"), (TLines{"A2 OK SUBSCRIBE completed"}));
  EXPECT_EQ(Exchange(*Client, "A3 UNSUBSCRIBE inbox"), (TLines{"A3 OK UNSUBSCRIBE completed"}));
  EXPECT_EQ(Exchange(*Client, "A4 SUBSCRIBE Missing"), (TLines{"A4 NO Access denied"}));
  EXPECT_EQ(Exchange(*Client, "A5 UNSUBSCRIBE Missing"), (TLines{"A5 NO Access denied"}));
  EXPECT_EQ(Exchange(*Client, "A6 LSUB \"\" *"),
            (TLines{"* LSUB () \"/\" \"Sent/2024\"", "A6 OK LSUB completed"}));
  // LIST is not limited to subscriptions.
  EXPECT_EQ(Exchange(*Client, "A7 LIST \"\" *").size(), 4u);
}

TEST_F(MailBoxTest, List_PatternsAndReferences) {
  fs::create_directories(UserDir + "Sent/2024");
  Start();
  auto Client = Login();
  const std::string Inbox = "* LIST () \"/\" \"INBOX\"", Sent = "* LIST () \"/\" \"Sent\"",
                    Sent2024 = "* LIST () \"/\" \"Sent/2024\"";
  struct {
    const char* Arguments;
    TLines Listed;
  } Cases[] = {
      {"\"\" *", {Inbox, Sent, Sent2024}},
      {"\"\" %", {Inbox, Sent}},
      {"Sent/ %", {Sent2024}},
      {"Sent/ *", {Sent2024}},
      {"\"\" %/%", {Sent2024}},
      {"\"\" inbox", {Inbox}},
      {"\"\" S%", {Sent}},
      {"Se nt*", {Sent, Sent2024}},
      {"\"\" Sent/", {}},
      {"\"\" Nothing*", {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Arguments);
    TLines Expected = Case.Listed;
    Expected.push_back("A1 OK LIST completed");
    EXPECT_EQ(Exchange(*Client, std::string("A1 LIST ") + Case.Arguments), Expected);
  }
}

TEST_F(MailBoxTest, List_EmptyPattern_AnswersTheSeparatorWithoutTheStore) {
  Server.SetMailBoxSeparator('.');
  Start();
  auto Client = Login();
  const size_t Before = SessionsSnapshot().size();
  EXPECT_EQ(Exchange(*Client, "A1 LIST \"\" \"\""),
            (TLines{"* LIST (\\Noselect) \".\" \"\"", "A1 OK LIST completed"}));
  EXPECT_EQ(Exchange(*Client, "A2 LSUB Sent \"\""),
            (TLines{"* LSUB (\\Noselect) \".\" \"\"", "A2 OK LSUB completed"}));
  EXPECT_EQ(SessionsSnapshot().size(), Before);
}

TEST_F(MailBoxTest, ModifiedUtf7Names_DecodedForTheStore_EncodedInAnswers) {
  Start();
  auto Client = Login();
  EXPECT_EQ(Exchange(*Client, "A1 CREATE R&-D"), (TLines{"A1 OK CREATE completed"}));
  EXPECT_TRUE(fs::is_directory(UserDir + "R&D"));
  EXPECT_EQ(Exchange(*Client, "A2 LIST \"\" R&-D"), (TLines{"* LIST () \"/\" \"R&-D\"", "A2 OK LIST completed"}));
  // "Entwürfe"; the pattern "ENTWÜRFE" finds it, case folded beyond ASCII.
  EXPECT_EQ(Exchange(*Client, "A3 CREATE Entw&APw-rfe"), (TLines{"A3 OK CREATE completed"}));
  EXPECT_TRUE(fs::is_directory(UserDir + "Entw\xC3\xBCrfe"));
  EXPECT_EQ(Exchange(*Client, "A4 LIST \"\" ENTW&ANw-RFE"),
            (TLines{"* LIST () \"/\" \"Entw&APw-rfe\"", "A4 OK LIST completed"}));
  EXPECT_EQ(Exchange(*Client, "A5 STATUS R&-D (MESSAGES)"),
            (TLines{"* STATUS \"R&-D\" (MESSAGES 0)", "A5 OK STATUS completed"}));
  EXPECT_EQ(Exchange(*Client, "A6 SELECT Entw&APw-rfe").back(), "A6 OK [READ-WRITE] SELECT completed");
}

TEST_F(MailBoxTest, List_RegexMetacharactersMatchOnlyThemselves) {
  const char* Names[] = {"a.c", "abc", "a?c", "ac", "[x]", "x", "(y)", "y", "a+", "aa", "a|b", "a", "b", "a\\b"};
  for (const char* Name : Names) fs::create_directory(UserDir + Name);
  Start();
  auto Client = Login();
  const struct {
    const char* Pattern;
    const char* Quoted;  // as the answer must carry it
  } Cases[] = {{"a.c", "\"a.c\""}, {"a?c", "\"a?c\""}, {"[x]", "\"[x]\""}, {"\"(y)\"", "\"(y)\""},
               {"a+", "\"a+\""},   {"a|b", "\"a|b\""}, {"a\\b", "\"a\\\\b\""}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Pattern);
    EXPECT_EQ(Exchange(*Client, std::string("A1 LIST \"\" ") + Case.Pattern),
              (TLines{std::string("* LIST () \"/\" ") + Case.Quoted, "A1 OK LIST completed"}));
  }
}

TEST_F(MailBoxTest, Status_ItemsInTheOrderAsked) {
  AddMessages(UserDir, {Seen, Unseen, Seen});
  Start();
  auto Client = Login();
  struct {
    const char* Items;
    const char* Answer;
  } Cases[] = {
      {"(MESSAGES UNSEEN)", "(MESSAGES 3 UNSEEN 1)"},
      {"(unseen messages)", "(UNSEEN 1 MESSAGES 3)"},
      {"(MESSAGES MESSAGES)", "(MESSAGES 3 MESSAGES 3)"},
      {"()", "()"},
      {"(FOO)", "()"},
      // Nobody has selected the mailbox: its messages are still recent.
      {"(FOO RECENT BAR)", "(RECENT 3)"},
      {"(UIDNEXT)", "(UIDNEXT 4)"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Items);
    EXPECT_EQ(Exchange(*Client, std::string("A1 STATUS INBOX ") + Case.Items),
              (TLines{std::string("* STATUS \"INBOX\" ") + Case.Answer, "A1 OK STATUS completed"}));
  }
  EXPECT_EQ(Exchange(*Client, "A2 STATUS Missing (MESSAGES)"), (TLines{"A2 NO [NONEXISTENT] Mailbox does not exist"}));
  // STATUS opened the mailbox but selected nothing.
  EXPECT_EQ(SessionsSnapshot().back().State, csAuthenticated);
}

// Stores that refuse: a message list that cannot be read, a mailbox item
// that cannot be written back.
TEST_F(MailBoxTest, StoreRefusals_AnswerAccessDenied) {
  fs::create_directory(UserDir + "Sent");
  AddMessages(UserDir, {Unseen});
  auto GetMessages = Server.OnGetMessages;
  Server.OnGetMessages = [GetMessages](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                       TqxImap4MessageList& AMessages, const std::string& AMailBox, bool& Success) {
    if (AMailBox == "Sent")
      Success = false;
    else
      GetMessages(Sender, AConnection, AMessages, AMailBox, Success);
  };
  Server.OnUpdateMailBox = [](TqxImap4Server&, TqxImap4CommandConnection&, TqxImap4MailBoxItem&, bool& Success) {
    Success = false;
  };
  Start();
  auto Client = Login();
  EXPECT_EQ(Exchange(*Client, "A1 SELECT Sent"), (TLines{"A1 NO Access denied"}));
  EXPECT_EQ(Exchange(*Client, "A2 STATUS Sent (MESSAGES)"), (TLines{"A2 NO Access denied"}));
  EXPECT_EQ(SessionsSnapshot().back().State, csAuthenticated);
  // Opening a mailbox writes no mailbox item: the store numbers its own
  // messages, and EXAMINE changes nothing.
  EXPECT_EQ(Exchange(*Client, "A3 EXAMINE INBOX").back(), "A3 OK [READ-ONLY] EXAMINE completed");
  EXPECT_EQ(Exchange(*Client, "A4 SUBSCRIBE INBOX"), (TLines{"A4 NO Access denied"}));
}

TEST_F(MailBoxTest, HostileNames_GetAnAnswerAndLeaveTheTreeAlone) {
  Start();
  auto Client = Login();
  struct {
    std::string Line;
    TLines Answer;
  } Cases[] = {
      {"A1 CREATE ../escape", {"A1 NO Access denied"}},
      {"A1 CREATE Sent/../../escape", {"A1 NO Access denied"}},
      {"A1 CREATE /abs", {"A1 NO Access denied"}},
      {"A1 CREATE a//b", {"A1 NO Access denied"}},
      // The command server turns NUL into a blank: one argument too many.
      {std::string("A1 CREATE a\0b", 13), {"A1 BAD CREATE parse error"}},
      {"A1 CREATE " + std::string(300, 'n'), {"A1 NO Access denied"}},
      {"A1 SELECT ../tester", {"A1 NO [NONEXISTENT] Mailbox does not exist"}},
      {"A1 RENAME INBOX ../moved", {"A1 NO Access denied"}},
      {"A1 DELETE ..", {"A1 NO [NONEXISTENT] Access denied"}},
      {std::string("A1 LIST \"\" a\0*", 14), {"A1 BAD LIST parse error"}},
      // Names and patterns travel in modified UTF-7.
      {"A1 LIST \"\" \xFF*", {"A1 BAD LIST parse error"}},
      {"A1 CREATE \"\xC3\xA9t\xC3\xA9\"", {"A1 BAD CREATE parse error"}},
      {"A1 CREATE {4}\r\n\xC3\xA9t\xC3\xA9", {"+ Ready for literal", "A1 BAD CREATE parse error"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Line);
    EXPECT_EQ(Exchange(*Client, Case.Line), Case.Answer);
  }
  EXPECT_EQ(Exchange(*Client, "A2 LIST \"\" *"), (TLines{"* LIST () \"/\" \"INBOX\"", "A2 OK LIST completed"}));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(Root), fs::directory_iterator()),
            (std::vector<fs::path>{fs::path(Root) / "tester"}));
}

TEST_F(MailBoxTest, HostilePatterns_AnswerPromptly_ConnectionStaysOpen) {
  const std::string LongName = std::string(200, 'a') + "bx";
  fs::create_directory(UserDir + LongName);
  // A name that is not UTF-8 ("été" in Latin-1) is still found.
  fs::create_directory(UserDir + "\xE9t\xE9");
  Start();
  auto Client = Login();
  std::string Wildcards;
  for (int I = 0; I < 100; ++I) Wildcards += "*a%a";
  struct {
    std::string Line;
    TLines Answer;
  } Cases[] = {
      // Each of these makes a backtracking matcher try every split.
      {"A1 LIST \"\" *a*a*a*a*a*a*b", {"A1 OK LIST completed"}},
      {"A1 LIST \"\" %a%a%a%a%a%a%b", {"A1 OK LIST completed"}},
      {"A1 LIST \"\" " + Wildcards, {"A1 OK LIST completed"}},
      {"A1 LIST \"\" " + std::string(512, '*'), {"* LIST () \"/\" \"INBOX\"", "* LIST () \"/\" \"" + LongName + "\"",
                                                 "* LIST () \"/\" \"&,,0-t&,,0-\"", "A1 OK LIST completed"}},
      {"A1 LIST \"\" \xE9*", {"A1 BAD LIST parse error"}},
      {"A1 LIST " + std::string(256, 'a') + " " + std::string(257, 'a'), {"A1 BAD LIST parse error"}},
      {"A1 LSUB \"\" " + std::string(513, '%'), {"A1 BAD LSUB parse error"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Line.substr(0, 40));
    EXPECT_EQ(Exchange(*Client, Case.Line), Case.Answer);
  }
  EXPECT_EQ(Exchange(*Client, "A2 NOOP"), (TLines{"A2 OK NOOP completed"}));
}

TEST_F(MailBoxTest, NotLoggedIn_EveryMailboxCommandAnswersBadState) {
  Start();
  auto Client = Connect();
  for (const char* Command :
       {"SELECT", "EXAMINE", "CREATE", "DELETE", "RENAME", "SUBSCRIBE", "UNSUBSCRIBE", "LIST", "LSUB", "STATUS"}) {
    SCOPED_TRACE(Command);
    EXPECT_EQ(Exchange(*Client, std::string("A1 ") + Command + " INBOX"),
              (TLines{std::string("A1 BAD Bad state for ") + Command}));
  }
  EXPECT_TRUE(SessionsSnapshot().empty());
}

}  // namespace
}  // namespace qx::test
