// The server over a store the host keeps itself (the in-memory store of the
// embedding example): every mailbox and message command reaches the host
// through the storage events, and what the host stored comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "testing/qxImapServerTest.h"
#include "testing/qxMemoryStore.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

class HostStoreTest : public ImapServerTest {
protected:
  void SetUp() override {
    ImapServerTest::SetUp();
    Store.AddAccount("ann", "secret");
    Store.Attach(Server);
    Start();
  }

  std::unique_ptr<TImapClient> Login() {
    auto Client = Connect();
    EXPECT_EQ(Exchange(*Client, "L1 LOGIN ann secret"), (TLines{"L1 OK LOGIN completed"}));
    return Client;
  }

  // The base stops the server in TearDown, before the store goes.
  TMemoryStore Store;
};

TEST_F(HostStoreTest, Login_ChecksThePasswordOfTheHostsAccount) {
  auto Client = Connect();
  EXPECT_EQ(Exchange(*Client, "L1 LOGIN ann wrong").back().rfind("L1 NO", 0), 0u);
  EXPECT_EQ(Exchange(*Client, "L2 LOGIN nobody secret").back().rfind("L2 NO", 0), 0u);
  EXPECT_EQ(Exchange(*Client, "L3 LOGIN ann secret"), (TLines{"L3 OK LOGIN completed"}));
}

TEST_F(HostStoreTest, AppendedMessage_IsSelectedFetchedAndExpunged) {
  const std::string Message = "Subject: hello\r\n\r\nfirst line\r\n";
  auto Client = Login();
  ASSERT_EQ(Append(*Client, "INBOX", Message), "A1 OK APPEND completed");
  const TLines Selected = Exchange(*Client, "S1 SELECT INBOX");
  EXPECT_NE(std::find(Selected.begin(), Selected.end(), "* 1 EXISTS"), Selected.end()) << Selected.back();
  EXPECT_EQ(Selected.back().rfind("S1 OK", 0), 0u) << Selected.back();

  EXPECT_EQ(Exchange(*Client, "F1 FETCH 1 (UID BODY.PEEK[])"),
            (TLines{"* 1 FETCH (UID 1 BODY[] {" + std::to_string(Message.size()) + "}", "Subject: hello", "",
                    "first line", ")", "F1 OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "T1 STORE 1 +FLAGS (\\Deleted)"),
            (TLines{"* 1 FETCH (FLAGS (\\Deleted \\Recent))", "T1 OK STORE completed"}));
  EXPECT_EQ(Exchange(*Client, "E1 EXPUNGE"), (TLines{"* 1 EXPUNGE", "E1 OK EXPUNGE completed"}));

  // The host's store lost the message too: a fresh session finds none.
  auto Other = Login();
  const TLines Reselected = Exchange(*Other, "S2 SELECT INBOX");
  EXPECT_NE(std::find(Reselected.begin(), Reselected.end(), "* 0 EXISTS"), Reselected.end());
}

TEST_F(HostStoreTest, MailBoxes_AreCreatedListedAndDeletedInTheHostsStore) {
  auto Client = Login();
  EXPECT_EQ(Exchange(*Client, "C1 CREATE Work"), (TLines{"C1 OK CREATE completed"}));
  EXPECT_EQ(Exchange(*Client, "C2 CREATE Work").back().rfind("C2 NO", 0), 0u);
  ASSERT_EQ(Append(*Client, "Work", "Subject: x\r\n\r\ny\r\n"), "A1 OK APPEND completed");
  EXPECT_EQ(Exchange(*Client, "S1 STATUS Work (MESSAGES)"),
            (TLines{"* STATUS \"Work\" (MESSAGES 1)", "S1 OK STATUS completed"}));
  EXPECT_EQ(Exchange(*Client, "D1 DELETE Work"), (TLines{"D1 OK DELETE completed"}));
  EXPECT_EQ(Exchange(*Client, "D2 DELETE INBOX").back().rfind("D2 NO", 0), 0u);
  EXPECT_EQ(Exchange(*Client, "S2 STATUS Work (MESSAGES)").back().rfind("S2 NO", 0), 0u);
}

// How a session's view keeps up with a host's store: through the store's
// changes since the view's version, or, for a store that cannot say (no
// delta support, or "too old"), through a fresh listing. Either way the
// client hears the same.
enum class THostDelta { hdDelta, hdNoDelta, hdTooOld };

class HostStoreChangesTest : public ImapServerTest, public ::testing::WithParamInterface<THostDelta> {
protected:
  void SetUp() override {
    ImapServerTest::SetUp();
    StartWith(GetParam());
  }
  void StartWith(THostDelta AMode) {
    Store.AddAccount("ann", "secret");
    Store.Attach(Server);
    if (AMode == THostDelta::hdNoDelta) Server.OnGetMessageChanges = nullptr;
    if (AMode == THostDelta::hdTooOld)
      Server.OnGetMessageChanges = [](TqxImap4Server&, TqxImap4CommandConnection&, const std::string&, uint64_t,
                                      TqxImap4MessageChanges&) {};
    auto List = Server.OnGetMessages;
    Server.OnGetMessages = [this, List](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                        TqxImap4MessageList& AMessages, const std::string& AMailBox, bool& Success) {
      ++Listings;
      List(Sender, AConnection, AMessages, AMailBox, Success);
    };
    Start();
  }
  std::unique_ptr<TImapClient> Login() {
    auto Client = Connect();
    EXPECT_EQ(Exchange(*Client, "L1 LOGIN ann secret"), (TLines{"L1 OK LOGIN completed"}));
    return Client;
  }

  TMemoryStore Store;
  std::atomic<int> Listings{0};
};

TEST_P(HostStoreChangesTest, OwnAndOtherSessionsChanges_AreToldAlike_WithOrWithoutTheStoresDelta) {
  auto Ann = Login();
  for (int I = 0; I < 3; ++I)
    ASSERT_EQ(Append(*Ann, "INBOX", "Subject: " + std::to_string(I) + "\r\n\r\nx\r\n"), "A1 OK APPEND completed");
  ASSERT_EQ(Exchange(*Ann, "S1 SELECT INBOX").back().rfind("S1 OK", 0), 0u);
  auto Other = Login();
  ASSERT_EQ(Exchange(*Other, "S1 SELECT INBOX").back().rfind("S1 OK", 0), 0u);

  EXPECT_EQ(Exchange(*Other, "T1 STORE 1 +FLAGS (\\Flagged)"),
            (TLines{"* 1 FETCH (FLAGS (\\Flagged))", "T1 OK STORE completed"}));
  EXPECT_EQ(Exchange(*Other, "T2 STORE 2 +FLAGS.SILENT (\\Deleted)"), (TLines{"T2 OK STORE completed"}));
  EXPECT_EQ(Exchange(*Other, "E1 EXPUNGE"), (TLines{"* 2 EXPUNGE", "E1 OK EXPUNGE completed"}));
  // The other session's own APPEND: the host gives it no UID, the
  // session numbers it and takes its \Recent.
  const std::string Message = "Subject: new\r\n\r\nx\r\n";
  Other->Send("A2 APPEND INBOX {" + std::to_string(Message.size()) + "}\r\n");
  ASSERT_EQ(Other->ReadLine(), "+ Ready for append literal");
  Other->Send(Message + "\r\n");
  EXPECT_EQ(ReadAnswer(*Other, "A2"), (TLines{"* 3 EXISTS", "* 1 RECENT", "A2 OK APPEND completed"}));

  const int Before = Listings.load();
  EXPECT_EQ(Exchange(*Ann, "N1 NOOP"),
            (TLines{"* 2 EXPUNGE", "* 3 EXISTS", "* 2 RECENT", "* 1 FETCH (UID 1 FLAGS (\\Flagged \\Recent))",
                    "N1 OK NOOP completed"}));
  EXPECT_EQ(Exchange(*Ann, "F1 FETCH 1:* (UID FLAGS)"),
            (TLines{"* 1 FETCH (UID 1 FLAGS (\\Flagged \\Recent))", "* 2 FETCH (UID 3 FLAGS (\\Recent))",
                    "* 3 FETCH (UID 4 FLAGS ())", "F1 OK FETCH completed"}));
  // Only a store that answers with its changes spares the listing.
  if (GetParam() == THostDelta::hdDelta)
    EXPECT_EQ(Listings.load(), Before);
  else
    EXPECT_GT(Listings.load(), Before);
}

std::string HostDeltaName(const ::testing::TestParamInfo<THostDelta>& AInfo) {
  switch (AInfo.param) {
    case THostDelta::hdDelta: return "Delta";
    case THostDelta::hdNoDelta: return "NoDelta";
    case THostDelta::hdTooOld: return "TooOld";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Stores, HostStoreChangesTest,
                         ::testing::Values(THostDelta::hdDelta, THostDelta::hdNoDelta, THostDelta::hdTooOld),
                         HostDeltaName);

}  // namespace
}  // namespace qx::test
