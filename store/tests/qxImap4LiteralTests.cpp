// Arguments as the grammar has them, over a socket against the file store:
// quoted strings with escapes and literals in every argument, literal bytes
// that never run as commands, the flag forms of STORE and the spellings of
// mailbox names.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

namespace fs = std::filesystem;

using LiteralTest = FileStoreImapTest;

// Each step is sent as it stands (with CR LF) and answered by the lines
// given, continuations included.
struct TStep {
  std::string Send;
  std::vector<std::string> Answer;
};

void RunSteps(TImapClient& AClient, const std::vector<TStep>& ASteps) {
  for (const TStep& Step : ASteps) {
    SCOPED_TRACE(Step.Send);
    AClient.Send(Step.Send + "\r\n");
    EXPECT_EQ(AClient.ReadLines(Step.Answer.size()), Step.Answer);
  }
}

TEST_F(LiteralTest, Login_QuotedWithEscapesOrLiterals) {
  TqxMailUserAccountItem* Account = Server.UserAccounts().Add();
  Account->SetUserName("odd user");
  Account->SetPassword("we\"i\\rd pass");
  std::filesystem::create_directory(Root + "/odd user");
  Start();
  const std::vector<std::vector<TStep>> Logins = {
      {{R"(L1 LOGIN "odd user" "we\"i\\rd pass")", {"L1 OK LOGIN completed"}}},
      {{"L1 LOGIN {8}", {"+ Ready for literal"}},
       {"odd user {12}", {"+ Ready for literal"}},
       {"we\"i\\rd pass", {"L1 OK LOGIN completed"}}},
      {{"L1 LOGIN {8+}\r\nodd user \"we\\\"i\\\\rd pass\"", {"L1 OK LOGIN completed"}}},
      // An escape RFC 3501 does not have is refused, not guessed at.
      {{R"(L1 LOGIN "odd user" "we\"i\rd pass")", {"L1 BAD LOGIN parse error"}}},
      {{"L1 LOGIN {8}", {"+ Ready for literal"}}, {"odd user", {"L1 BAD LOGIN parse error"}}},
  };
  for (const auto& Steps : Logins) {
    auto Client = Connect();
    RunSteps(*Client, Steps);
  }
}

TEST_F(LiteralTest, MailboxArguments_TakeLiteralsAndQuotedStrings) {
  Start();
  auto Client = Login();
  RunSteps(*Client, {
                        {"A1 CREATE {5}", {"+ Ready for literal"}},
                        {"Notes", {"A1 OK CREATE completed"}},
                        {"A2 CREATE \"My \\\"Box\\\"\"", {"A2 OK CREATE completed"}},
                        {"A3 STATUS {5}", {"+ Ready for literal"}},
                        {"Notes (MESSAGES)", {"* STATUS \"Notes\" (MESSAGES 0)", "A3 OK STATUS completed"}},
                        {"A4 RENAME {5}", {"+ Ready for literal"}},
                        {"Notes {6+}\r\nPapers", {"A4 OK RENAME completed"}},
                        {"A5 LIST \"\" {6}", {"+ Ready for literal"}},
                        {"Pap%rs", {"* LIST () \"/\" \"Papers\"", "A5 OK LIST completed"}},
                        {"A6 SUBSCRIBE {6+}\r\nPapers", {"A6 OK SUBSCRIBE completed"}},
                    });
  EXPECT_EQ(Exchange(*Client, "A7 SELECT \"My \\\"Box\\\"\"").back(), "A7 OK [READ-WRITE] SELECT completed");
  EXPECT_TRUE(fs::is_directory(UserDir + "Papers"));
  EXPECT_TRUE(fs::is_directory(UserDir + "My \"Box\""));
  EXPECT_FALSE(fs::exists(UserDir + "{5}"));
}

// The client sends the literal without waiting for the continuation: its
// bytes are the message (or, refused, dropped), never commands.
TEST_F(LiteralTest, LiteralPlus_IsAdvertisedWhileOnAndAnAppendNeedsNoContinuation) {
  Server.SetExtensions({TqxImap4Extension::exLiteralPlus});
  Start();
  auto Client = Login();
  EXPECT_EQ(Exchange(*Client, "C1 CAPABILITY").front(), "* CAPABILITY IMAP4REV1 AUTH=PLAIN AUTH=CRAM-MD5 AUTH=NTLM SASL-IR LITERAL+");
  RunSteps(*Client, {{"A1 APPEND INBOX {9+}\r\nSubject:\r\n", {"A1 OK APPEND completed"}}});
  EXPECT_EQ(StoredRecords(UserDir)->Count(), 1);
}

TEST_F(LiteralTest, LiteralSentAtOnce_IsNeverRunAsCommands) {
  Start();
  auto Client = Login();
  const std::string Message = "X1 CREATE injected\r\nX2 NOOP\r\nX\r\n";
  ASSERT_EQ(Message.size(), 32u);
  Client->Send("T2 APPEND INBOX {32}\r\n" + Message + "\r\nT3 NOOP\r\n");
  EXPECT_EQ(Client->ReadLines(3), (TLines{"+ Ready for append literal", "T2 OK APPEND completed",
                                           "T3 OK NOOP completed"}));
  const auto Records = StoredRecords(UserDir);
  ASSERT_EQ(Records->Count(), 1);
  EXPECT_EQ(FileText(Records->Items(0).Name), Message);

  Client->Send("T4 APPEND Nowhere {32}\r\n" + Message + "\r\nT5 NOOP\r\n");
  EXPECT_EQ(Client->ReadLines(2), (TLines{"T4 NO [TRYCREATE] Mailbox does not exist", "T5 OK NOOP completed"}));
  EXPECT_FALSE(fs::exists(UserDir + "injected"));
  EXPECT_EQ(StoredRecords(UserDir)->Count(), 1);
}

TEST_F(LiteralTest, Store_FlagListEmptyListOrBareFlags) {
  Start();
  auto Client = Login();
  ASSERT_EQ(Append(*Client, "INBOX", "Subject: a\r\n\r\nb\r\n"), "A1 OK APPEND completed");
  ASSERT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  RunSteps(*Client, {
                        {"S2 STORE 1 FLAGS \\Seen \\Draft",
                         {"* 1 FETCH (FLAGS (\\Seen \\Draft \\Recent))", "S2 OK STORE completed"}},
                        {"S3 STORE 1 -FLAGS.SILENT (\\Draft)", {"S3 OK STORE completed"}},
                        {"S4 STORE 1 +FLAGS $Junk",
                         {"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\Recent $Junk)",
                          "* 1 FETCH (FLAGS (\\Seen \\Recent $Junk))", "S4 OK STORE completed"}},
                        {"S5 STORE 1 FLAGS ()", {"* 1 FETCH (FLAGS (\\Recent))", "S5 OK STORE completed"}},
                        {"S6 STORE 1 FLAGS (\\Seen) \\Draft", {"S6 BAD STORE parse error"}},
                        {"S7 STORE 1 FLAGS \"\\Seen\"", {"S7 BAD STORE parse error"}},
                    });
}

TEST_F(LiteralTest, MailboxNames_TrailingSeparatorInboxInAnyCaseNo8Bit) {
  Start();
  auto Client = Login();
  RunSteps(*Client, {
                        {"N1 CREATE a/b/", {"N1 OK CREATE completed"}},
                        {"N2 CREATE inbox/sub", {"N2 OK CREATE completed"}},
                        {"N3 LIST \"\" Inbox/*", {"* LIST () \"/\" \"INBOX/sub\"", "N3 OK LIST completed"}},
                        {"N5 CREATE caf\xC3\xA9", {"N5 BAD CREATE parse error"}},
                        {"N6 CREATE {5}", {"+ Ready for literal"}},
                        {"caf\xC3\xA9", {"N6 BAD CREATE parse error"}},
                        {"N7 RENAME a/b \"x\xFF\"", {"N7 BAD RENAME parse error"}},
                    });
  EXPECT_EQ(Exchange(*Client, "N8 SELECT iNbOx/sub").back(), "N8 OK [READ-WRITE] SELECT completed");
  EXPECT_TRUE(fs::is_directory(UserDir + "a/b"));
  EXPECT_FALSE(fs::exists(UserDir + "caf\xC3\xA9"));
}

// RFC 3501 6.3.9: a subscribed child under an unsubscribed parent makes
// "%" list the parent, \Noselect, once; "*" lists only the subscriptions.
TEST_F(LiteralTest, Lsub_UnsubscribedParentOfASubscribedChild_IsNoselect) {
  fs::create_directories(UserDir + "a/b/c");
  fs::create_directories(UserDir + "a/d");
  Start();
  auto Client = Login();
  RunSteps(*Client, {
                        {"U1 SUBSCRIBE a/b/c", {"U1 OK SUBSCRIBE completed"}},
                        {"U2 SUBSCRIBE a/d", {"U2 OK SUBSCRIBE completed"}},
                        {"U3 LSUB \"\" %",
                         {"* LSUB () \"/\" \"INBOX\"", "* LSUB (\\Noselect) \"/\" \"a\"", "U3 OK LSUB completed"}},
                        {"U4 LSUB a/ %",
                         {"* LSUB (\\Noselect) \"/\" \"a/b\"", "* LSUB () \"/\" \"a/d\"", "U4 OK LSUB completed"}},
                        {"U5 LSUB \"\" a*",
                         {"* LSUB () \"/\" \"a/b/c\"", "* LSUB () \"/\" \"a/d\"", "U5 OK LSUB completed"}},
                    });
}

}  // namespace
}  // namespace qx::test
