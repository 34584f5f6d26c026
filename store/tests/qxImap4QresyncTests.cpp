// QRESYNC (RFC 7162 3.2) against the file store: SELECT (QRESYNC ...) after
// expunges by other sessions, known UIDs and sequence matches, VANISHED in
// place of EXPUNGE, UID FETCH (CHANGEDSINCE n VANISHED), CLOSED, and what
// the store still knows after a restart or without its expunge records.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

const std::string cMessage = "Subject: hi\r\n\r\nbody\r\n";

class QresyncTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions({TqxImap4Extension::exEnable, TqxImap4Extension::exCondStore, TqxImap4Extension::exQresync,
                          TqxImap4Extension::exUidPlus});
  }
  std::unique_ptr<TImapClient> Enabled() {
    auto Client = Login();
    EXPECT_EQ(Exchange(*Client, "N1 ENABLE QRESYNC"), (TLines{"* ENABLED QRESYNC", "N1 OK ENABLE completed"}));
    return Client;
  }
  // Five messages, UIDs 1 to 5 (MODSEQs 2 to 6); then, by another session
  // after the client's last look at MODSEQ 6: \Seen on 2 (7), 3 and 4
  // expunged (8, 9 with \Deleted first: 10, 11 are the expunges).
  void PrepareHistory() {
    auto Other = Login();
    for (int I = 0; I < 5; ++I) ASSERT_EQ(Append(*Other, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
    ASSERT_EQ(Exchange(*Other, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
    ASSERT_EQ(Exchange(*Other, "T1 STORE 2 +FLAGS.SILENT (\\Seen)").back(), "T1 OK STORE completed");
    ASSERT_EQ(Exchange(*Other, "T2 STORE 3:4 +FLAGS.SILENT (\\Deleted)").back(), "T2 OK STORE completed");
    ASSERT_EQ(Exchange(*Other, "E1 EXPUNGE").back(), "E1 OK EXPUNGE completed");
    Validity = Capture(Exchange(*Other, "S2 EXAMINE INBOX"), R"(\* OK \[UIDVALIDITY (\d+)\].*)");
  }
  static std::string Capture(const TLines& ALines, const char* APattern) {
    for (const std::string& Line : ALines) {
      std::smatch Match;
      if (std::regex_match(Line, Match, std::regex(APattern))) return Match[1];
    }
    return "<none>";
  }
  // The lines of a SELECT between its FLAGS-and-codes block and the
  // completion: what QRESYNC adds.
  static TLines Resync(const TLines& AAnswer) {
    TLines Lines;
    for (const std::string& Line : AAnswer)
      if (Line.starts_with("* VANISHED") || Line.find(" FETCH ") != std::string::npos) Lines.push_back(Line);
    return Lines;
  }

  std::string Validity;
};

TEST_F(QresyncTest, SelectAfterExpunges_TellsWhatWentAndWhatChanged) {
  Start();
  PrepareHistory();
  auto Client = Enabled();
  const struct {
    const char* Name;
    std::string Parameters;
    TLines Lines;
  } Cases[] = {
      {"everything since 6", "(" + Validity + " 6)",
       {"* VANISHED (EARLIER) 3:4", "* 2 FETCH (UID 2 FLAGS (\\Seen) MODSEQ (7))"}},
      {"known UIDs limit both", "(" + Validity + " 6 1,4:5)", {"* VANISHED (EARLIER) 4"}},
      {"nothing since the last change", "(" + Validity + " 11)", {}},
      {"a MODSEQ from before the messages", "(" + Validity + " 1 1:5)",
       {"* VANISHED (EARLIER) 3:4", "* 1 FETCH (UID 1 FLAGS () MODSEQ (2))",
        "* 2 FETCH (UID 2 FLAGS (\\Seen) MODSEQ (7))", "* 3 FETCH (UID 5 FLAGS () MODSEQ (6))"}},
      {"another UIDVALIDITY: a plain SELECT", "(1 6)", {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TLines Answer = Exchange(*Client, "S1 SELECT INBOX (QRESYNC " + Case.Parameters + ")");
    EXPECT_EQ(Answer.back(), "S1 OK [READ-WRITE] SELECT completed");
    EXPECT_EQ(Resync(Answer), Case.Lines);
    EXPECT_NE(std::find(Answer.begin(), Answer.end(), "* OK [HIGHESTMODSEQ 11] Highest"), Answer.end());
  }
}

TEST_F(QresyncTest, Select_MalformedOrBeforeEnable_IsRefused) {
  Start();
  PrepareHistory();
  auto Plain = Login();
  EXPECT_EQ(Exchange(*Plain, "S1 SELECT INBOX (QRESYNC (" + Validity + " 6))"),
            (TLines{"S1 BAD SELECT QRESYNC needs ENABLE QRESYNC first"}));
  auto Client = Enabled();
  for (const std::string Parameters :
       {"(QRESYNC)", "(QRESYNC ())", "(QRESYNC (0 6))", "(QRESYNC (1 0))", "(QRESYNC (1 6 1:x))",
        "(QRESYNC (1 6 1:5 (1:2)))", "(QRESYNC (1 6) QRESYNC (1 6))"}) {
    SCOPED_TRACE(Parameters);
    EXPECT_EQ(Exchange(*Client, "S2 SELECT INBOX " + Parameters), (TLines{"S2 BAD SELECT Malformed QRESYNC parameters"}));
  }
}

TEST_F(QresyncTest, SequenceMatch_SparesTheUidsBelowTheLastMatch) {
  Start();
  PrepareHistory();
  // The client kept the sequence numbers of the five, and the store does
  // not know what went: every known UID that is missing is named, unless
  // a matching pair shows that nothing below it went.
  Store.Flush();
  ASSERT_TRUE(std::filesystem::remove(UserDir + "messages.dat.expunged"));
  Server.Stop();
  Store.SetServer(nullptr);
  TqxImap4FileHandler Fresh;
  Fresh.SetMailBoxDir(Root);
  Fresh.SetServer(&Server);
  Start();
  {
    auto Client = Enabled();
    const struct {
      const char* Name;
      std::string Parameters;
      std::string Vanished;
    } Cases[] = {
        {"no match data", "(" + Validity + " 6 1:5)", "* VANISHED (EARLIER) 3:4"},
        // Sequence 2 is still UID 2: 1 and 2 are there; 3 and 4 went.
        {"a match below the gap", "(" + Validity + " 6 1:5 (1,2 1,2))", "* VANISHED (EARLIER) 3:4"},
        // Sequence 5 is no longer UID 5: the pair says nothing.
        {"a pair that no longer matches", "(" + Validity + " 6 1:5 (5 5))", "* VANISHED (EARLIER) 3:4"},
        // Sequence 3 is UID 5 now, as the client says: nothing below 5 went
        // since the client learnt that.
        {"a match above the gap", "(" + Validity + " 6 1:5 (3 5))", ""},
    };
    for (const auto& Case : Cases) {
      SCOPED_TRACE(Case.Name);
      const TLines Lines = Resync(Exchange(*Client, "S1 EXAMINE INBOX (QRESYNC " + Case.Parameters + ")"));
      EXPECT_EQ(Lines.empty() || !Lines.front().starts_with("* VANISHED") ? std::string() : Lines.front(), Case.Vanished);
    }
  }
  Server.Stop();
  Fresh.SetServer(nullptr);
}

TEST_F(QresyncTest, ExpungeRecords_SurviveARestartOfTheStore) {
  Start();
  PrepareHistory();
  Server.Stop();
  Store.SetServer(nullptr);
  TqxImap4FileHandler Fresh;
  Fresh.SetMailBoxDir(Root);
  Fresh.SetServer(&Server);
  Start();
  {
    auto Client = Enabled();
    // UID 6 comes and goes after the client's MODSEQ 11; the store knows
    // that 3 and 4 went before it, so only 6 is named.
    ASSERT_EQ(Append(*Client, "INBOX (\\Deleted)", cMessage).rfind("A1 OK", 0), 0u);
    ASSERT_EQ(Exchange(*Client, "S0 SELECT INBOX").back(), "S0 OK [READ-WRITE] SELECT completed");
    ASSERT_EQ(Exchange(*Client, "E0 EXPUNGE").back(), "E0 OK [HIGHESTMODSEQ 13] EXPUNGE completed");
    EXPECT_EQ(Resync(Exchange(*Client, "S1 SELECT INBOX (QRESYNC (" + Validity + " 11 1:6))")),
              (TLines{"* VANISHED (EARLIER) 6"}));
    EXPECT_EQ(Resync(Exchange(*Client, "S2 SELECT INBOX (QRESYNC (" + Validity + " 6 1:6))")),
              (TLines{"* VANISHED (EARLIER) 3:4,6", "* 2 FETCH (UID 2 FLAGS (\\Seen) MODSEQ (7))"}));
  }
  Server.Stop();
  Fresh.SetServer(nullptr);
}

TEST_F(QresyncTest, EnabledSession_HearsVanishedInsteadOfExpunge) {
  Start();
  auto Other = Login();
  for (int I = 0; I < 4; ++I) ASSERT_EQ(Append(*Other, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
  ASSERT_EQ(Exchange(*Other, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  auto Client = Enabled();
  ASSERT_EQ(Exchange(*Client, "S2 SELECT INBOX").back(), "S2 OK [READ-WRITE] SELECT completed");
  // MODSEQs 2 to 5.
  EXPECT_EQ(Exchange(*Client, "T1 STORE 1,3 +FLAGS.SILENT (\\Deleted)"),
            (TLines{"* 1 FETCH (MODSEQ (6))", "* 3 FETCH (MODSEQ (7))", "T1 OK STORE completed"}));
  EXPECT_EQ(Exchange(*Client, "E1 EXPUNGE"), (TLines{"* VANISHED 1,3", "E1 OK [HIGHESTMODSEQ 9] EXPUNGE completed"}));
  ASSERT_EQ(Exchange(*Other, "N0 NOOP").back(), "N0 OK NOOP completed");
  ASSERT_EQ(Exchange(*Other, "T2 STORE 1 +FLAGS.SILENT (\\Deleted)").back(), "T2 OK STORE completed");
  ASSERT_EQ(Exchange(*Other, "T3 STORE 2 +FLAGS.SILENT (\\Flagged)").back(), "T3 OK STORE completed");
  ASSERT_EQ(Exchange(*Other, "E2 UID EXPUNGE 2").back(), "E2 OK UID EXPUNGE completed");
  // What went since is named first; then the answer; then the news the
  // completion brings as ever (the view learnt it with the FETCH).
  EXPECT_EQ(Exchange(*Client, "F2 UID FETCH 1:* (FLAGS) (CHANGEDSINCE 9 VANISHED)"),
            (TLines{"* VANISHED (EARLIER) 2", "* 2 FETCH (FLAGS (\\Flagged) MODSEQ (11) UID 4)", "* VANISHED 2",
                    "* 1 FETCH (UID 4 FLAGS (\\Flagged) MODSEQ (11))", "F2 OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "F3 UID FETCH 1:* (FLAGS) (VANISHED CHANGEDSINCE 1)"),
            (TLines{"* VANISHED (EARLIER) 1:3", "* 1 FETCH (FLAGS (\\Flagged) MODSEQ (11) UID 4)",
                    "F3 OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "F4 UID FETCH 1:* (FLAGS) (VANISHED)"),
            (TLines{"F4 BAD UID FETCH VANISHED needs UID FETCH, CHANGEDSINCE and ENABLE QRESYNC"}));
  EXPECT_EQ(Exchange(*Client, "F5 FETCH 1:* (FLAGS) (CHANGEDSINCE 1 VANISHED)"),
            (TLines{"F5 BAD FETCH VANISHED needs UID FETCH, CHANGEDSINCE and ENABLE QRESYNC"}));
}

TEST_F(QresyncTest, Idling_HearsFlagChangesWithModSeqAndExpungesAsVanished) {
  Server.SetExtensions({TqxImap4Extension::exEnable, TqxImap4Extension::exCondStore, TqxImap4Extension::exQresync,
                        TqxImap4Extension::exIdle});
  Start();
  auto Other = Login();
  for (int I = 0; I < 3; ++I) ASSERT_EQ(Append(*Other, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
  ASSERT_EQ(Exchange(*Other, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  auto Client = Enabled();
  ASSERT_EQ(Exchange(*Client, "S2 SELECT INBOX").back(), "S2 OK [READ-WRITE] SELECT completed");
  Client->Send("I1 IDLE\r\n");
  ASSERT_EQ(Client->ReadLine(), "+ idling");
  ASSERT_EQ(Exchange(*Other, "T1 STORE 2 +FLAGS.SILENT (\\Deleted)").back(), "T1 OK STORE completed");
  EXPECT_EQ(Client->ReadLine(), "* 2 FETCH (UID 2 FLAGS (\\Deleted) MODSEQ (5))");
  ASSERT_EQ(Exchange(*Other, "E1 EXPUNGE").back(), "E1 OK EXPUNGE completed");
  EXPECT_EQ(Client->ReadLine(), "* VANISHED 2");
  Client->Send("DONE\r\n");
  EXPECT_EQ(Client->ReadLine(), "I1 OK IDLE terminated");
}

TEST_F(QresyncTest, SelectingAnother_SaysTheFirstIsClosed) {
  Start();
  auto Client = Enabled();
  ASSERT_EQ(Exchange(*Client, "C1 CREATE Box").back(), "C1 OK CREATE completed");
  ASSERT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  const TLines Answer = Exchange(*Client, "S2 EXAMINE Box");
  EXPECT_EQ(Answer.front(), "* OK [CLOSED] Previous mailbox closed");
  EXPECT_EQ(Answer.back(), "S2 OK [READ-ONLY] EXAMINE completed");
  // A session without QRESYNC is not told.
  auto Plain = Login();
  ASSERT_EQ(Exchange(*Plain, "S3 SELECT INBOX").back(), "S3 OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(Exchange(*Plain, "S4 SELECT Box").front(), "* 0 EXISTS");
}

}  // namespace
}  // namespace qx::test
