// CONDSTORE and QRESYNC over a store the host keeps itself (the in-memory
// store of the embedding example), through the storage events alone: the
// MODSEQs it hands over, the expunges it remembers, and a store that keeps
// no MODSEQ at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/qxImapServerTest.h"
#include "testing/qxMemoryStore.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

const std::string cMessage = "Subject: x\r\n\r\ny\r\n";

class CondStoreHostTest : public ImapServerTest {
protected:
  void SetUp() override {
    ImapServerTest::SetUp();
    Server.SetExtensions({TqxImap4Extension::exEnable, TqxImap4Extension::exCondStore, TqxImap4Extension::exQresync});
    Store.AddAccount("ann", "secret");
    Store.Attach(Server);
  }

  std::unique_ptr<TImapClient> Login() {
    auto Client = Connect();
    EXPECT_EQ(Exchange(*Client, "L1 LOGIN ann secret"), (TLines{"L1 OK LOGIN completed"}));
    return Client;
  }
  static bool Has(const TLines& ALines, const std::string& ALine) {
    return std::find(ALines.begin(), ALines.end(), ALine) != ALines.end();
  }

  TMemoryStore Store;
};

TEST_F(CondStoreHostTest, HostsModSeqs_ReachFetchAndQresync) {
  Start();
  auto Client = Login();
  ASSERT_EQ(Exchange(*Client, "N1 ENABLE QRESYNC").front(), "* ENABLED QRESYNC");
  for (int I = 0; I < 3; ++I) ASSERT_EQ(Append(*Client, "INBOX", cMessage), "A1 OK APPEND completed");
  // The host's messages come without UIDs: the first SELECT numbers them,
  // a change of each (MODSEQ 5 to 7).
  const TLines First = Exchange(*Client, "S1 SELECT INBOX");
  EXPECT_TRUE(Has(First, "* OK [HIGHESTMODSEQ 7] Highest")) << First.back();
  EXPECT_EQ(Exchange(*Client, "F1 FETCH 1:* (MODSEQ)"),
            (TLines{"* 1 FETCH (MODSEQ (5))", "* 2 FETCH (MODSEQ (6))", "* 3 FETCH (MODSEQ (7))", "F1 OK FETCH completed"}));
  ASSERT_EQ(Exchange(*Client, "T1 STORE 2 +FLAGS.SILENT (\\Deleted)").back(), "T1 OK STORE completed");
  EXPECT_EQ(Exchange(*Client, "E1 EXPUNGE"), (TLines{"* VANISHED 2", "E1 OK [HIGHESTMODSEQ 9] EXPUNGE completed"}));
  // The host remembers every expunge: only what went after the MODSEQ.
  const TLines Again = Exchange(*Client, "S2 SELECT INBOX (QRESYNC (1 7 1:3))");
  EXPECT_TRUE(Has(Again, "* VANISHED (EARLIER) 2")) << Again.back();
  const TLines Later = Exchange(*Client, "S3 SELECT INBOX (QRESYNC (1 9 1:3))");
  EXPECT_FALSE(std::any_of(Later.begin(), Later.end(), [](const std::string& L) { return L.starts_with("* VANISHED"); }));
}

TEST_F(CondStoreHostTest, StoreWithoutModSeqs_SaysNoModSeqAndRefusesWhatNeedsThem) {
  // A host that keeps no MODSEQ: its mailboxes answer 0.
  auto GetMailBoxes = Server.OnGetMailBoxes;
  Server.OnGetMailBoxes = [GetMailBoxes](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                         const std::string& AName, TqxImap4MailBoxList& AMailBoxes) {
    GetMailBoxes(Sender, AConnection, AName, AMailBoxes);
    for (int I = 0; I < AMailBoxes.Count(); ++I) AMailBoxes.Items(I).HighestModSeq = 0;
  };
  Server.OnGetExpungedSince = nullptr;
  Start();
  auto Client = Login();
  ASSERT_EQ(Append(*Client, "INBOX", cMessage), "A1 OK APPEND completed");
  EXPECT_EQ(Exchange(*Client, "Q1 STATUS INBOX (HIGHESTMODSEQ)").front(), "* STATUS \"INBOX\" (HIGHESTMODSEQ 0)");
  EXPECT_TRUE(Has(Exchange(*Client, "S1 SELECT INBOX (CONDSTORE)"), "* OK [NOMODSEQ] This mailbox keeps no MODSEQ"));
  for (const char* Request : {"F1 FETCH 1 (MODSEQ)", "F2 FETCH 1 (FLAGS) (CHANGEDSINCE 1)",
                              "T1 STORE 1 (UNCHANGEDSINCE 5) +FLAGS (\\Seen)", "R1 SEARCH MODSEQ 1"}) {
    SCOPED_TRACE(Request);
    const TLines Answer = Exchange(*Client, Request);
    ASSERT_EQ(Answer.size(), 1u);
    EXPECT_NE(Answer.back().find(" BAD "), std::string::npos);
    EXPECT_TRUE(Answer.back().ends_with("The mailbox keeps no MODSEQ"));
  }
  // Flags still change, without MODSEQ.
  EXPECT_EQ(Exchange(*Client, "T2 STORE 1 +FLAGS (\\Seen)"),
            (TLines{"* 1 FETCH (FLAGS (\\Seen \\Recent))", "T2 OK STORE completed"}));
}

TEST_F(CondStoreHostTest, StoreThatRemembersNoExpunges_NamesEveryKnownUidThatIsGone) {
  Server.OnGetExpungedSince = nullptr;
  Start();
  auto Client = Login();
  ASSERT_EQ(Exchange(*Client, "N1 ENABLE QRESYNC").front(), "* ENABLED QRESYNC");
  for (int I = 0; I < 4; ++I) ASSERT_EQ(Append(*Client, "INBOX", cMessage), "A1 OK APPEND completed");
  ASSERT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Client, "T1 STORE 1,3 +FLAGS.SILENT (\\Deleted)").back(), "T1 OK STORE completed");
  ASSERT_EQ(Exchange(*Client, "E1 EXPUNGE").front(), "* VANISHED 1,3");
  // Even from a MODSEQ after those expunges, the server cannot tell; UIDs
  // never given out are not named.
  EXPECT_TRUE(Has(Exchange(*Client, "S2 SELECT INBOX (QRESYNC (1 100 2:9))"), "* VANISHED (EARLIER) 3"));
}

}  // namespace
}  // namespace qx::test
