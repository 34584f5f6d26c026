// The server over a store the host keeps itself (the in-memory store of the
// embedding example): every mailbox and message command reaches the host
// through the storage events, and what the host stored comes back.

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

}  // namespace
}  // namespace qx::test
