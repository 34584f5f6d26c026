// CONDSTORE (RFC 7162 3.1) against the file store: MODSEQ in FETCH, STORE
// and SEARCH, CHANGEDSINCE and UNCHANGEDSINCE, HIGHESTMODSEQ in SELECT and
// STATUS, the news of other sessions, and MODSEQs after a restart.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

// Real IMAP sessions run against the file store and their answer lines are checked against MODSEQs
// worked out by hand. The fixture picks the extensions, appends identical messages and selects
// INBOX; later commands then change them one at a time. The count runs through the whole mailbox,
// so each expected number depends on how many changes came before it, and adding, dropping or
// moving a command shifts the numbers after it. The last tests carry the count over to a new file
// handler and take the extension away from an open session.
const std::string cMessage = "Subject: hi\r\n\r\nbody\r\n";

class CondStoreTest : public FileStoreImapTest {
protected:
  // The base class sets up first, then the extension set is replaced as a whole. Tests that need
  // another set call SetExtensions again, which drops whatever they do not list.
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions({TqxImap4Extension::exEnable, TqxImap4Extension::exCondStore, TqxImap4Extension::exQresync,
                          TqxImap4Extension::exESearch, TqxImap4Extension::exUidPlus});
  }
  // A session with INBOX holding ACount messages (MODSEQ 2 and up: a new
  // mailbox starts at 1), selected with ASelect after AEnable.
  std::unique_ptr<TImapClient> WithMessages(int ACount, const std::string& ASelect = "S0 SELECT INBOX",
                                            const std::string& AEnable = {}) {
    // The order matters: ENABLE runs before any mailbox is open, and the messages are in place
    // before the SELECT, so this session is the one that sees them as \Recent. Custom commands
    // must keep the tags N0 and S0, since the checks look for those. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    auto Client = Login();
    if (!AEnable.empty()) {
      EXPECT_EQ(Exchange(*Client, AEnable).back().rfind("N0 OK", 0), 0u);
    }
    for (int I = 0; I < ACount; ++I) EXPECT_EQ(Append(*Client, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
    EXPECT_EQ(Exchange(*Client, ASelect).back().rfind("S0 OK", 0), 0u);
    return Client;
  }
  static std::string Line(const TLines& ALines, const std::string& APrefix) {
    for (const std::string& Text : ALines)
      if (Text.rfind(APrefix, 0) == 0) return Text;
    return "<none>";
  }
};

// The request carries its own tag, and the answer lists all lines in order: the untagged ones, the
// pieces of any literal and the tagged end.
struct TExchange {
  const char* Request;
  TLines Answer;
};

// The rows share one connection and one mailbox, so a row relies on the changes made by those
// above it. EXPECT lets the run go on after a mismatch, and one wrong MODSEQ can then make later
// rows fail too; look at the first failing request.
void RunExchanges(TImapClient& AClient, std::initializer_list<TExchange> ACases) {
  for (const TExchange& Case : ACases) {
    SCOPED_TRACE(Case.Request);
    EXPECT_EQ(Exchange(AClient, Case.Request), Case.Answer);
  }
}

TEST_F(CondStoreTest, Capability_OffersQresyncOnlyWithWhatItNeeds) {
  Start();
  auto Client = Connect();
  EXPECT_EQ(Exchange(*Client, "C1 CAPABILITY").front(),
            "* CAPABILITY IMAP4REV1 AUTH=PLAIN AUTH=CRAM-MD5 AUTH=NTLM SASL-IR UIDPLUS ENABLE ESEARCH CONDSTORE QRESYNC");
  // ENABLE is missing from the new set, so QRESYNC is not offered although it is listed. The
  // connection is already open, which shows that a changed set reaches running sessions.
  Server.SetExtensions({TqxImap4Extension::exCondStore, TqxImap4Extension::exQresync});
  EXPECT_EQ(Exchange(*Client, "C2 CAPABILITY").front(),
            "* CAPABILITY IMAP4REV1 AUTH=PLAIN AUTH=CRAM-MD5 AUTH=NTLM SASL-IR CONDSTORE");
}

TEST_F(CondStoreTest, Select_TellsTheHighestModSeqAndRisesWithEveryChange) {
  Start();
  // The three appends take MODSEQs 2, 3 and 4, hence the 4 in both answers below.
  auto Client = WithMessages(3);
  EXPECT_EQ(Line(Exchange(*Client, "S1 SELECT INBOX (CONDSTORE)"), "* OK [HIGHESTMODSEQ"),
            "* OK [HIGHESTMODSEQ 4] Highest");
  // The plain form tells it as well (RFC 7162 3.1.2.1).
  EXPECT_EQ(Line(Exchange(*Client, "S2 EXAMINE INBOX"), "* OK [HIGHESTMODSEQ"), "* OK [HIGHESTMODSEQ 4] Highest");
  // EXAMINE left the mailbox read-only, so it is selected again before the STOREs and the EXPUNGE.
  ASSERT_EQ(Exchange(*Client, "S3 SELECT INBOX").back(), "S3 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Client, "T1 STORE 1 +FLAGS.SILENT (\\Seen)").back(), "T1 OK STORE completed");
  ASSERT_EQ(Exchange(*Client, "T2 STORE 2 +FLAGS.SILENT (\\Deleted)").back(), "T2 OK STORE completed");
  ASSERT_EQ(Exchange(*Client, "E1 EXPUNGE").back(), "E1 OK EXPUNGE completed");
  // From 4 the count goes to 5 and 6 with the two STOREs, 7 with the EXPUNGE and 8 with the COPY.
  // One message left and one copy came, so MESSAGES is 3 again.
  ASSERT_EQ(Exchange(*Client, "C1 COPY 1 INBOX").back().rfind("C1 OK", 0), 0u);
  // Flags, expunge, copy: three more.
  EXPECT_EQ(Exchange(*Client, "Q1 STATUS INBOX (HIGHESTMODSEQ MESSAGES)").front(),
            "* STATUS \"INBOX\" (HIGHESTMODSEQ 8 MESSAGES 3)");

  EXPECT_EQ(Exchange(*Client, "B1 SELECT INBOX (CONDSTORE"), (TLines{"B1 BAD SELECT parse error"}));
  EXPECT_EQ(Exchange(*Client, "B2 SELECT INBOX (FOO)"), (TLines{"B2 BAD SELECT Unknown parameter: FOO"}));
  // Without the extension, CONDSTORE is refused in the same words as the made-up parameter FOO.
  Server.SetExtensions({});
  EXPECT_EQ(Exchange(*Client, "B3 SELECT INBOX (CONDSTORE)"), (TLines{"B3 BAD SELECT Unknown parameter: CONDSTORE"}));
}

TEST_F(CondStoreTest, ModSeqExchanges_FromRfc7162AndTheirEdges) {
  Start();
  // Message 1 goes from 2 to 5 in T1. T2 skips it, as 5 is above 4, and gives 6 and 7 to messages
  // 2 and 3. T3 and T5 change nothing; T4 gives 8 to message 2, T6 gives 9 to message 3, and
  // reading the body in F4 gives 10 to message 2. CHANGEDSINCE excludes its own value, while
  // SEARCH MODSEQ includes it: R1 with 9 finds message 3 at 9. In R4 message 2 matches MODSEQ 10
  // but is \Deleted, so message 1 with its 5 remains.
  auto Client = WithMessages(3, "S0 SELECT INBOX (CONDSTORE)");
  // MODSEQs 2, 3, 4; every change below takes the next one.
  RunExchanges(*Client, {
      {"F1 FETCH 1:* (FLAGS) (CHANGEDSINCE 2)",
       {"* 2 FETCH (FLAGS (\\Recent) MODSEQ (3))", "* 3 FETCH (FLAGS (\\Recent) MODSEQ (4))", "F1 OK FETCH completed"}},
      {"F2 UID FETCH 1:* (FLAGS) (CHANGEDSINCE 4)", {"F2 OK FETCH completed"}},
      {"F3 FETCH 2 (MODSEQ UID)", {"* 2 FETCH (MODSEQ (3) UID 2)", "F3 OK FETCH completed"}},
      // UNCHANGEDSINCE passes for a message not changed since.
      {"T1 STORE 1 (UNCHANGEDSINCE 2) +FLAGS (\\Seen)",
       {"* 1 FETCH (FLAGS (\\Seen \\Recent) MODSEQ (5))", "T1 OK STORE completed"}},
      // ... and leaves those changed since as they are, named in MODIFIED.
      {"T2 STORE 1:3 (UNCHANGEDSINCE 4) +FLAGS (\\Flagged)",
       {"* 2 FETCH (FLAGS (\\Flagged \\Recent) MODSEQ (6))", "* 3 FETCH (FLAGS (\\Flagged \\Recent) MODSEQ (7))",
        "T2 OK [MODIFIED 1] Conditional STORE failed"}},
      // 0 passes nothing; UID STORE names UIDs.
      {"T3 UID STORE 1:3 (UNCHANGEDSINCE 0) -FLAGS (\\Flagged)", {"T3 OK [MODIFIED 1:3] Conditional STORE failed"}},
      // Silent, the client still learns the new MODSEQ; a STORE that changes
      // nothing takes none.
      {"T4 STORE 2 +FLAGS.SILENT (\\Deleted)", {"* 2 FETCH (MODSEQ (8))", "T4 OK STORE completed"}},
      {"T5 UID STORE 2 +FLAGS.SILENT (\\Deleted)", {"T5 OK STORE completed"}},
      {"T6 UID STORE 3 +FLAGS.SILENT (\\Seen)", {"* 3 FETCH (UID 3 MODSEQ (9))", "T6 OK STORE completed"}},
      // A FETCH that sets \Seen says the MODSEQ of that change.
      {"F4 FETCH 2 (BODY[TEXT])",
       {"* 2 FETCH (BODY[TEXT] {6}", "body", " FLAGS (\\Flagged \\Deleted \\Seen \\Recent) MODSEQ (10))", "F4 OK FETCH completed"}},
      {"R1 SEARCH MODSEQ 9", {"* SEARCH 2 3 (MODSEQ 10)", "R1 OK SEARCH completed"}},
      {"R2 SEARCH MODSEQ \"/flags/\\\\draft\" all 100", {"* SEARCH", "R2 OK SEARCH completed"}},
      {"R3 UID SEARCH RETURN (ALL) MODSEQ 1",
       {"* ESEARCH (TAG \"R3\") UID ALL 1:3 MODSEQ 10", "R3 OK SEARCH completed"}},
      {"R4 SEARCH OR MODSEQ 10 UID 1 NOT DELETED", {"* SEARCH 1 (MODSEQ 5)", "R4 OK SEARCH completed"}},
  });
  // Malformed or out-of-range values.
  RunExchanges(*Client, {
      // 0 is read as Dovecot reads it: every message.
      {"B1 FETCH 1 (FLAGS) (CHANGEDSINCE 0)", {"* 1 FETCH (FLAGS (\\Seen \\Recent) MODSEQ (5))", "B1 OK FETCH completed"}},
      {"B2 FETCH 1 (FLAGS) (CHANGEDSINCE 9223372036854775808)", {"B2 BAD FETCH parse error"}},
      {"B3 FETCH 1 (FLAGS) (CHANGEDSINCE 1 VANISHED)",
       {"B3 BAD FETCH VANISHED needs UID FETCH, CHANGEDSINCE and ENABLE QRESYNC"}},
      {"B4 FETCH 1 FLAGS (UNKNOWN 1)", {"B4 BAD FETCH parse error"}},
      {"B5 STORE 1 (UNCHANGEDSINCE x) +FLAGS (\\Seen)", {"B5 BAD STORE parse error"}},
      {"B6 STORE 1 (UNCHANGEDSINCE 1 UNCHANGEDSINCE 2) +FLAGS (\\Seen)", {"B6 BAD STORE parse error"}},
      {"B7 SEARCH MODSEQ", {"B7 BAD SEARCH MODSEQ needs a mod-sequence"}},
      {"B8 SEARCH MODSEQ \"/flags/\\\\seen\" mine 1", {"B8 BAD SEARCH MODSEQ needs an entry type: priv, shared or all"}},
  });
}

TEST_F(CondStoreTest, Sort_WithAModSeqKey_NamesTheHighestOfTheMatches) {
  // This set has no ENABLE, so the session can turn CONDSTORE on only by using it.
  Server.SetExtensions({TqxImap4Extension::exCondStore, TqxImap4Extension::exSort, TqxImap4Extension::exESort});
  Start();
  // The plain SELECT leaves CONDSTORE off. The MODSEQ key in O1 turns it on, which brings the
  // HIGHESTMODSEQ line once; O2 and O3 no longer have it. O3 asks for 5 where 4 is the highest,
  // and an empty result names no MODSEQ.
  auto Client = WithMessages(3);
  RunExchanges(*Client, {
      {"O1 SORT (REVERSE ARRIVAL) UTF-8 MODSEQ 3",
       {"* OK [HIGHESTMODSEQ 4] Highest", "* SORT 3 2 (MODSEQ 4)", "O1 OK SORT completed"}},
      {"O2 SORT RETURN (COUNT) (ARRIVAL) UTF-8 MODSEQ 4",
       {"* ESEARCH (TAG \"O2\") COUNT 1 MODSEQ 4", "O2 OK SORT completed"}},
      {"O3 SORT (ARRIVAL) UTF-8 MODSEQ 5", {"* SORT", "O3 OK SORT completed"}},
  });
}

TEST_F(CondStoreTest, ChangedSince_OverSetsWithGaps) {
  Start();
  // UIDs 1 to 6 with MODSEQs 2 to 7; 2 and 4 go (8, 9 for \Deleted, 10, 11
  // the expunges); 5 and 1 change afterwards (12, 13).
  auto Client = WithMessages(6, "S0 SELECT INBOX (CONDSTORE)");
  ASSERT_EQ(Exchange(*Client, "T1 UID STORE 2,4 +FLAGS.SILENT (\\Deleted)").back(), "T1 OK STORE completed");
  ASSERT_EQ(Exchange(*Client, "E1 EXPUNGE").back(), "E1 OK EXPUNGE completed");
  // UIDs are used because the EXPUNGE renumbered the messages: UID 5 is now message 3.
  ASSERT_EQ(Exchange(*Client, "T2 UID STORE 5 +FLAGS.SILENT (\\Answered)").back(), "T2 OK STORE completed");
  ASSERT_EQ(Exchange(*Client, "T3 UID STORE 1 +FLAGS.SILENT (\\Seen)").back(), "T3 OK STORE completed");
  // UIDs 1, 3, 5 and 6 are left as messages 1 to 4, with MODSEQs 13, 4, 12 and 7. F3 therefore
  // asks for UIDs 3 and 6 and gets only the second, since 4 is not above 6.
  RunExchanges(*Client, {
      {"F1 UID FETCH 1:* (UID) (CHANGEDSINCE 11)",
       {"* 1 FETCH (UID 1 MODSEQ (13))", "* 3 FETCH (UID 5 MODSEQ (12))", "F1 OK FETCH completed"}},
      // Named UIDs that went, and ones never given, are simply not there.
      {"F2 UID FETCH 2:5,9 (FLAGS) (CHANGEDSINCE 7)",
       {"* 3 FETCH (FLAGS (\\Answered \\Recent) MODSEQ (12) UID 5)", "F2 OK FETCH completed"}},
      {"F3 FETCH 2,4 (UID) (CHANGEDSINCE 6)", {"* 4 FETCH (UID 6 MODSEQ (7))", "F3 OK FETCH completed"}},
      {"F4 FETCH 1:* (UID) (CHANGEDSINCE 13)", {"F4 OK FETCH completed"}},
  });
}

TEST_F(CondStoreTest, Fetch_WithTheHeaderSectionItsBlanksAndModifiers) {
  Start();
  auto Client = WithMessages(2);
  // The field list has parentheses of its own and must not be taken for the modifier list after
  // it. The literal is 15 bytes: 13 for the subject line with its CRLF and 2 for the blank line.
  // PEEK leaves \Seen alone, so the MODSEQ stays 3.
  EXPECT_EQ(Exchange(*Client, "F1 FETCH 2 BODY.PEEK[HEADER.FIELDS (SUBJECT)] (CHANGEDSINCE 1)"),
            (TLines{"* OK [HIGHESTMODSEQ 3] Highest", "* 2 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {15}", "Subject: hi", "", " MODSEQ (3))",
                    "F1 OK FETCH completed"}));
}

TEST_F(CondStoreTest, OtherSessionsChanges_CarryTheModSeqOnlyOnceEnabled) {
  Start();
  {
    auto Client = Login();
    EXPECT_EQ(Exchange(*Client, "N1 ENABLE CONDSTORE"), (TLines{"* ENABLED CONDSTORE", "N1 OK ENABLE completed"}));
    // ENABLED names only what the command newly turned on, so the second time the list is empty.
    EXPECT_EQ(Exchange(*Client, "N2 ENABLE CONDSTORE"), (TLines{"* ENABLED", "N2 OK ENABLE completed"}));
  }
  // This session selects first and takes the \Recent flags; the one selecting later gets the same
  // news without \Recent.
  auto Enabled = WithMessages(2, "S0 SELECT INBOX", "N0 ENABLE CONDSTORE");
  auto Plain = Login();
  ASSERT_EQ(Exchange(*Plain, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  auto Writer = Login();
  ASSERT_EQ(Exchange(*Writer, "S2 SELECT INBOX").back(), "S2 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Writer, "T1 STORE 2 +FLAGS (\\Answered)").back(), "T1 OK STORE completed");

  // The appends took 2 and 3, so the STORE of the writer took 4.
  EXPECT_EQ(Exchange(*Enabled, "N3 NOOP"),
            (TLines{"* 2 FETCH (UID 2 FLAGS (\\Answered \\Recent) MODSEQ (4))", "N3 OK NOOP completed"}));
  EXPECT_EQ(Exchange(*Plain, "N4 NOOP"), (TLines{"* 2 FETCH (UID 2 FLAGS (\\Answered))", "N4 OK NOOP completed"}));
  // Its own STOREs are no news to the session afterwards.
  ASSERT_EQ(Exchange(*Enabled, "T2 STORE 1 +FLAGS (\\Seen)").size(), 2u);
  EXPECT_EQ(Exchange(*Enabled, "N5 NOOP"), (TLines{"N5 OK NOOP completed"}));
}

TEST_F(CondStoreTest, ModSeqs_SurviveARestartOfTheStore) {
  Start();
  {
    // The appends take 2 to 4, the STOREs 5 and 6, the EXPUNGE 7. Afterwards the highest MODSEQ on
    // a remaining message is 5, so the 7 expected after the restart can only come from a stored
    // count.
    auto Client = WithMessages(3);
    ASSERT_EQ(Exchange(*Client, "T1 STORE 2 +FLAGS.SILENT (\\Seen)").back(), "T1 OK STORE completed");
    ASSERT_EQ(Exchange(*Client, "T2 STORE 3 +FLAGS.SILENT (\\Deleted)").back(), "T2 OK STORE completed");
    ASSERT_EQ(Exchange(*Client, "E1 EXPUNGE").back(), "E1 OK EXPUNGE completed");
  }
  Server.Stop();
  // The old handler is detached before the new one takes over the same directory, so the second
  // run has nothing but the files to go by.
  Store.SetServer(nullptr);
  TqxImap4FileHandler Fresh;
  Fresh.SetMailBoxDir(Root);
  Fresh.SetServer(&Server);
  Start();
  {
    auto Client = Login();
    EXPECT_EQ(Line(Exchange(*Client, "S1 EXAMINE INBOX"), "* OK [HIGHESTMODSEQ"), "* OK [HIGHESTMODSEQ 7] Highest");
    // The first MODSEQ item turns CONDSTORE on, and the client learns where
    // the open mailbox stands.
    EXPECT_EQ(Exchange(*Client, "F1 FETCH 1:* (UID MODSEQ)"),
              (TLines{"* OK [HIGHESTMODSEQ 7] Highest", "* 1 FETCH (UID 1 MODSEQ (2))", "* 2 FETCH (UID 2 MODSEQ (5))", "F1 OK FETCH completed"}));
  }
  Server.Stop();
  // Fresh ends with this test body while the server belongs to the fixture, so it is detached
  // first.
  Fresh.SetServer(nullptr);
}

TEST_F(CondStoreTest, SwitchedOff_ModSeqItemsAndModifiersAreRefused) {
  Start();
  auto Client = WithMessages(1);
  // The set shrinks while the session has INBOX open. The commands then refuse the items as syntax
  // errors, but STATUS leaves out the item and still answers OK.
  Server.SetExtensions({TqxImap4Extension::exEnable, TqxImap4Extension::exESearch});
  RunExchanges(*Client, {
      {"F1 FETCH 1 (MODSEQ)", {"F1 BAD FETCH parse error"}},
      {"F2 FETCH 1 (FLAGS) (CHANGEDSINCE 1)", {"F2 BAD FETCH parse error"}},
      {"T1 STORE 1 (UNCHANGEDSINCE 1) +FLAGS (\\Seen)", {"T1 BAD STORE parse error"}},
      {"R1 SEARCH MODSEQ 1", {"R1 BAD SEARCH parse error"}},
      {"Q1 STATUS INBOX (HIGHESTMODSEQ)", {"* STATUS \"INBOX\" ()", "Q1 OK STATUS completed"}},
  });
  // ENABLE itself is still offered, so a new session gets OK with an empty list.
  auto Other = Login();
  EXPECT_EQ(Exchange(*Other, "N1 ENABLE CONDSTORE QRESYNC"), (TLines{"* ENABLED", "N1 OK ENABLE completed"}));
}

}  // namespace
}  // namespace qx::test
