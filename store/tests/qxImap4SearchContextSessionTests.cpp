// CONTEXT=SEARCH and CONTEXT=SORT (RFC 5267) over a socket against the file
// store: one session keeps live results while another one appends, flags
// and expunges.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imap/qxImap4SearchContext.h"
#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

std::string Message(const std::string& ASubject) {
  return "From: alice@example.com\r\nSubject: " + ASubject + "\r\n\r\nbody\r\n";
}

TqxImap4Extensions AllBut(std::initializer_list<TqxImap4Extension> AOff) {
  uint64_t Bits = TqxImap4Extensions::All().Bits();
  for (const TqxImap4Extension Off : AOff) Bits &= ~(uint64_t(1) << unsigned(Off));
  return TqxImap4Extensions::FromBits(Bits);
}

class SearchContextTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  // The session that keeps the contexts: INBOX selected with "b" (UID 1,
  // \Flagged), "d" (UID 2) and "f" (UID 3, \Flagged); and the other one,
  // with INBOX selected too.
  void Open() {
    Start();
    Client = Login();
    EXPECT_TRUE(Append(*Client, "INBOX (\\Flagged)", Message("b")).starts_with("A1 OK"));
    EXPECT_TRUE(Append(*Client, "INBOX", Message("d")).starts_with("A1 OK"));
    EXPECT_TRUE(Append(*Client, "INBOX (\\Flagged)", Message("f")).starts_with("A1 OK"));
    EXPECT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
    Other = Login();
    EXPECT_EQ(Exchange(*Other, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  }
  void OtherDoes(const std::string& ALine) {
    const TLines Answer = Exchange(*Other, ALine);
    EXPECT_TRUE(Answer.back().find(" OK ") != std::string::npos) << ALine << ": " << Answer.back();
  }
  // The other session has INBOX selected: its own news comes before the
  // tagged answer.
  void OtherAppends(const std::string& ASubject, const std::string& AFlags = "") {
    const std::string Text = Message(ASubject);
    Other->Send("A1 APPEND INBOX" + AFlags + " {" + std::to_string(Text.size()) + "}\r\n");
    ASSERT_EQ(Other->ReadLine(), "+ Ready for append literal");
    Other->Send(Text + "\r\n");
    EXPECT_TRUE(ReadAnswer(*Other, "A1").back().starts_with("A1 OK"));
  }
  // What a command tells of the contexts: the ESEARCH and NOUPDATE lines,
  // the EXPUNGE lines among them, and the tagged answer.
  TLines Updates(const std::string& ALine) {
    TLines Result;
    for (const std::string& Line : Exchange(*Client, ALine))
      if (Line.starts_with("* ESEARCH") || Line.starts_with("* NO [NOUPDATE") || Line.ends_with(" EXPUNGE") ||
          !Line.starts_with("* "))
        Result.push_back(Line);
    return Result;
  }

  std::unique_ptr<TImapClient> Client;
  std::unique_ptr<TImapClient> Other;
};

TEST_F(SearchContextTest, SearchContext_FollowsArrivalsFlagChangesAndExpunges) {
  Open();
  EXPECT_EQ(Exchange(*Client, "c1 UID SEARCH RETURN (UPDATE ALL) FLAGGED"),
            (TLines{"* ESEARCH (TAG \"c1\") UID ALL 1,3", "c1 OK SEARCH completed"}));
  // UPDATE alone asks for the changes only.
  EXPECT_EQ(Exchange(*Client, "c2 SEARCH RETURN (UPDATE) FLAGGED"),
            (TLines{"* ESEARCH (TAG \"c2\")", "c2 OK SEARCH completed"}));

  OtherAppends("h", " (\\Flagged)");
  OtherAppends("j");
  // The other session, selected, took the new messages' \Recent.
  EXPECT_EQ(Exchange(*Client, "N1 NOOP"), (TLines{"* 5 EXISTS", "* 3 RECENT", "* ESEARCH (TAG \"c1\") UID ADDTO (0 4)",
                                                  "* ESEARCH (TAG \"c2\") ADDTO (0 4)", "N1 OK NOOP completed"}));

  // One leaves the result, one enters it; the FETCH lines come first.
  OtherDoes("T1 STORE 1 -FLAGS.SILENT (\\Flagged)");
  OtherDoes("T2 STORE 2 +FLAGS.SILENT (\\Flagged)");
  EXPECT_EQ(Exchange(*Client, "N2 NOOP"),
            (TLines{"* 1 FETCH (UID 1 FLAGS (\\Recent))", "* 2 FETCH (UID 2 FLAGS (\\Flagged \\Recent))",
                    "* ESEARCH (TAG \"c1\") UID REMOVEFROM (0 1) ADDTO (0 2)",
                    "* ESEARCH (TAG \"c2\") REMOVEFROM (0 1) ADDTO (0 2)", "N2 OK NOOP completed"}));

  // An expunge waits where EXPUNGE may not be sent (FETCH), and then goes
  // out by the number the client knows, before the EXPUNGE renumbers.
  OtherDoes("T3 STORE 3 +FLAGS.SILENT (\\Deleted)");
  OtherDoes("E1 EXPUNGE");
  EXPECT_EQ(Updates("F1 FETCH 1 (UID)"), (TLines{"F1 OK FETCH completed"}));
  EXPECT_EQ(Updates("N3 NOOP"),
            (TLines{"* ESEARCH (TAG \"c1\") UID REMOVEFROM (0 3)", "* ESEARCH (TAG \"c2\") REMOVEFROM (0 3)",
                    "* 3 EXPUNGE", "N3 OK NOOP completed"}));
  // Nothing new: nothing said.
  EXPECT_EQ(Exchange(*Client, "N4 NOOP"), (TLines{"N4 OK NOOP completed"}));
  // The numbers of a context without UID follow the expunge.
  OtherDoes("T4 STORE 4 +FLAGS.SILENT (\\Flagged)");
  EXPECT_EQ(Updates("N5 NOOP"), (TLines{"* ESEARCH (TAG \"c1\") UID ADDTO (0 5)", "* ESEARCH (TAG \"c2\") ADDTO (0 4)",
                                        "N5 OK NOOP completed"}));
}

TEST_F(SearchContextTest, SortContext_InsertsAndRemovesAtSortPositions) {
  Open();
  EXPECT_EQ(Exchange(*Client, "o1 UID SORT RETURN (UPDATE ALL) (SUBJECT) UTF-8 ALL"),
            (TLines{"* ESEARCH (TAG \"o1\") UID ALL 1:3", "o1 OK SORT completed"}));
  EXPECT_EQ(Exchange(*Client, "o2 SORT RETURN (UPDATE COUNT) (REVERSE SUBJECT) UTF-8 ALL"),
            (TLines{"* ESEARCH (TAG \"o2\") COUNT 3", "o2 OK SORT completed"}));
  EXPECT_EQ(Exchange(*Client, "o3 UID SORT RETURN (UPDATE PARTIAL 1:2) (SUBJECT) UTF-8 ALL"),
            (TLines{"* ESEARCH (TAG \"o3\") UID PARTIAL (1:2 1:2)", "o3 OK SORT completed"}));

  OtherAppends("c");
  EXPECT_EQ(Updates("N1 NOOP"),
            (TLines{"* ESEARCH (TAG \"o1\") UID ADDTO (2 4)", "* ESEARCH (TAG \"o2\") COUNT 4",
                    "* ESEARCH (TAG \"o3\") UID REMOVEFROM (2 2) ADDTO (2 4)", "N1 OK NOOP completed"}));
  OtherAppends("a");
  EXPECT_EQ(Updates("N2 NOOP"),
            (TLines{"* ESEARCH (TAG \"o1\") UID ADDTO (1 5)", "* ESEARCH (TAG \"o2\") COUNT 5",
                    "* ESEARCH (TAG \"o3\") UID REMOVEFROM (2 4) ADDTO (1 5)", "N2 OK NOOP completed"}));
  // a b c d f: "d" is fourth.
  OtherDoes("T1 STORE 2 +FLAGS.SILENT (\\Deleted)");
  OtherDoes("E1 EXPUNGE");
  EXPECT_EQ(Updates("N3 NOOP"), (TLines{"* ESEARCH (TAG \"o1\") UID REMOVEFROM (4 2)", "* ESEARCH (TAG \"o2\") COUNT 4",
                                        "* 2 EXPUNGE", "N3 OK NOOP completed"}));
}

TEST_F(SearchContextTest, MinMaxAndCount_AreSentAgainWhenTheyChange) {
  Open();
  EXPECT_EQ(Exchange(*Client, "m1 SEARCH RETURN (UPDATE MIN COUNT) FLAGGED"),
            (TLines{"* ESEARCH (TAG \"m1\") MIN 1 COUNT 2", "m1 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Client, "m2 UID SEARCH RETURN (UPDATE MAX) FLAGGED"),
            (TLines{"* ESEARCH (TAG \"m2\") UID MAX 3", "m2 OK SEARCH completed"}));
  OtherDoes("T1 STORE 1 -FLAGS.SILENT (\\Flagged)");
  EXPECT_EQ(Updates("N1 NOOP"), (TLines{"* ESEARCH (TAG \"m1\") MIN 3 COUNT 1", "N1 OK NOOP completed"}));
  OtherDoes("T2 STORE 3 -FLAGS.SILENT (\\Flagged)");
  EXPECT_EQ(Updates("N2 NOOP"),
            (TLines{"* ESEARCH (TAG \"m1\") COUNT 0", "* ESEARCH (TAG \"m2\") UID", "N2 OK NOOP completed"}));
}

TEST_F(SearchContextTest, UpdatesReachAnIdlingSession) {
  Open();
  ASSERT_EQ(Exchange(*Client, "c1 UID SEARCH RETURN (UPDATE) FLAGGED").back(), "c1 OK SEARCH completed");
  Client->Send("I1 IDLE\r\n");
  ASSERT_EQ(Client->ReadLine(), "+ idling");
  // Not selected, the other session leaves the new message's \Recent to
  // the idler.
  OtherDoes("U1 UNSELECT");
  OtherAppends("h", " (\\Flagged)");
  EXPECT_EQ(Client->ReadLines(3), (TLines{"* 4 EXISTS", "* 4 RECENT", "* ESEARCH (TAG \"c1\") UID ADDTO (0 4)"}));
  OtherDoes("S2 SELECT INBOX");
  OtherDoes("T1 STORE 1 -FLAGS.SILENT (\\Flagged)");
  EXPECT_EQ(Client->ReadLines(2),
            (TLines{"* 1 FETCH (UID 1 FLAGS (\\Recent))", "* ESEARCH (TAG \"c1\") UID REMOVEFROM (0 1)"}));
  Client->Send("DONE\r\n");
  EXPECT_EQ(Client->ReadLine(), "I1 OK IDLE terminated");
}

TEST_F(SearchContextTest, CancelUpdate_AndContextsEndWithTheMailbox) {
  Open();
  ASSERT_EQ(Exchange(*Client, "c1 UID SEARCH RETURN (UPDATE) ALL").back(), "c1 OK SEARCH completed");
  ASSERT_EQ(Exchange(*Client, "c2 UID SEARCH RETURN (UPDATE) ALL").back(), "c2 OK SEARCH completed");
  const struct {
    const char* Command;
    const char* Answer;
  } Refused[] = {
      {"x1 CANCELUPDATE \"zz\"", "x1 NO Unknown search context: zz"},
      // All or none: c1 stays.
      {"x2 CANCELUPDATE \"c1\" \"zz\"", "x2 NO Unknown search context: zz"},
      {"x3 CANCELUPDATE c1", "x3 BAD CANCELUPDATE parse error"},
      {"x4 CANCELUPDATE", "x4 BAD CANCELUPDATE parse error"},
      {"c2 UID SEARCH RETURN (UPDATE) FLAGGED", "c2 BAD UID SEARCH Duplicate search update tag"},
  };
  for (const auto& Case : Refused) {
    SCOPED_TRACE(Case.Command);
    EXPECT_EQ(Exchange(*Client, Case.Command), (TLines{Case.Answer}));
  }
  EXPECT_EQ(Exchange(*Client, "x5 CANCELUPDATE \"c2\""), (TLines{"x5 OK CANCELUPDATE completed"}));
  OtherAppends("h");
  EXPECT_EQ(Updates("N1 NOOP"), (TLines{"* ESEARCH (TAG \"c1\") UID ADDTO (0 4)", "N1 OK NOOP completed"}));

  // UNSELECT ends them, and so does a SELECT of the same mailbox.
  ASSERT_EQ(Exchange(*Client, "U1 UNSELECT").back(), "U1 OK UNSELECT completed");
  ASSERT_EQ(Exchange(*Client, "S2 SELECT INBOX").back(), "S2 OK [READ-WRITE] SELECT completed");
  OtherAppends("j");
  EXPECT_EQ(Updates("N2 NOOP"), (TLines{"N2 OK NOOP completed"}));
  EXPECT_EQ(Exchange(*Client, "x6 CANCELUPDATE \"c1\""), (TLines{"x6 NO Unknown search context: c1"}));
  ASSERT_EQ(Exchange(*Client, "c3 UID SEARCH RETURN (UPDATE) ALL").back(), "c3 OK SEARCH completed");
  ASSERT_EQ(Exchange(*Client, "S3 SELECT INBOX").back(), "S3 OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(Exchange(*Client, "x7 CANCELUPDATE \"c3\""), (TLines{"x7 NO Unknown search context: c3"}));
}

TEST_F(SearchContextTest, NoUpdate_TooManyContextsOrSequenceNumbers_TheResultStillComes) {
  Open();
  EXPECT_EQ(Exchange(*Client, "q1 SEARCH RETURN (UPDATE ALL) 2:3"),
            (TLines{"* NO [NOUPDATE \"q1\"] Sequence numbers in the criteria cannot be kept up to date",
                    "* ESEARCH (TAG \"q1\") ALL 2:3", "q1 OK SEARCH completed"}));
  for (size_t I = 0; I < TqxImap4SearchContexts::cMaxContexts; ++I) {
    const std::string Tag = "k" + std::to_string(I);
    EXPECT_EQ(Exchange(*Client, Tag + " UID SEARCH RETURN (UPDATE COUNT) UID 1:*"),
              (TLines{"* ESEARCH (TAG \"" + Tag + "\") UID COUNT 3", Tag + " OK SEARCH completed"}));
  }
  EXPECT_EQ(Exchange(*Client, "k9 UID SEARCH RETURN (UPDATE COUNT) ALL"),
            (TLines{"* NO [NOUPDATE \"k9\"] Too many search contexts", "* ESEARCH (TAG \"k9\") UID COUNT 3",
                    "k9 OK SEARCH completed"}));
  // A cancelled one makes room.
  ASSERT_EQ(Exchange(*Client, "x1 CANCELUPDATE \"k0\"").back(), "x1 OK CANCELUPDATE completed");
  EXPECT_EQ(Exchange(*Client, "k10 UID SEARCH RETURN (UPDATE COUNT) ALL"),
            (TLines{"* ESEARCH (TAG \"k10\") UID COUNT 3", "k10 OK SEARCH completed"}));
  // "1:*" by UID takes in what arrives.
  OtherAppends("h");
  EXPECT_EQ(Updates("N1 NOOP").size(), TqxImap4SearchContexts::cMaxContexts + 1);
}

TEST_F(SearchContextTest, Advertised_AndSwitchedOffIsBad) {
  Open();
  const std::string Capabilities = Exchange(*Client, "C1 CAPABILITY").front();
  EXPECT_NE(Capabilities.find(" CONTEXT=SEARCH CONTEXT=SORT"), std::string::npos) << Capabilities;
  // CONTEXT is a hint and changes nothing.
  EXPECT_EQ(Exchange(*Client, "h1 SEARCH RETURN (CONTEXT) FLAGGED"),
            (TLines{"* ESEARCH (TAG \"h1\") ALL 1,3", "h1 OK SEARCH completed"}));

  Server.SetExtensions(AllBut({TqxImap4Extension::exContextSort}));
  EXPECT_EQ(Exchange(*Client, "s1 SORT RETURN (UPDATE) (SUBJECT) UTF-8 ALL"),
            (TLines{"s1 BAD SORT Unknown RETURN option: UPDATE"}));
  EXPECT_EQ(Exchange(*Client, "s2 SEARCH RETURN (UPDATE) ALL").back(), "s2 OK SEARCH completed");
  Server.SetExtensions(AllBut({TqxImap4Extension::exContextSearch, TqxImap4Extension::exContextSort}));
  EXPECT_EQ(Exchange(*Client, "C2 CAPABILITY").front().find(" CONTEXT="), std::string::npos);
  EXPECT_EQ(Exchange(*Client, "s3 SEARCH RETURN (UPDATE) ALL"),
            (TLines{"s3 BAD SEARCH Unknown RETURN option: UPDATE"}));
  EXPECT_EQ(Exchange(*Client, "s4 SEARCH RETURN (CONTEXT) ALL"),
            (TLines{"s4 BAD SEARCH Unknown RETURN option: CONTEXT"}));
  EXPECT_EQ(Exchange(*Client, "x1 CANCELUPDATE \"s2\""), (TLines{"x1 BAD Invalid command: CANCELUPDATE"}));
  // A context rides on ESEARCH or ESORT: without them it is not offered.
  Server.SetExtensions(AllBut({TqxImap4Extension::exESearch, TqxImap4Extension::exESort}));
  EXPECT_EQ(Exchange(*Client, "C3 CAPABILITY").front().find(" CONTEXT="), std::string::npos);
}

}  // namespace
}  // namespace qx::test
