// IDLE (RFC 2177) against the file store: news pushed while the client
// only listens, from this server and from a second one over the same store,
// and a session in IDLE holding no worker.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

const std::string cMessage = "Subject: hi\r\n\r\nbody\r\n";

class IdleTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions({TqxImap4Extension::exIdle});
  }
  std::unique_ptr<TImapClient> Idling(TqxImap4Server& AServer) {
    auto Client = std::make_unique<TImapClient>(AServer.BoundPort());
    EXPECT_EQ(Client->ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
    EXPECT_EQ(Exchange(*Client, "L1 LOGIN tester secret").back(), "L1 OK LOGIN completed");
    EXPECT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
    Client->Send("I1 IDLE\r\n");
    EXPECT_EQ(Client->ReadLine(), "+ idling");
    return Client;
  }
};

TEST_F(IdleTest, NewsFromOtherSessionsArrivesWithoutAsking_DoneEndsIt) {
  Start();
  auto Other = Login();
  ASSERT_EQ(Append(*Other, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
  auto Client = Idling(Server);

  ASSERT_EQ(Append(*Other, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
  // Selected read-write, the idler takes the new message's \Recent too.
  EXPECT_EQ(Client->ReadLines(2), (TLines{"* 2 EXISTS", "* 2 RECENT"}));
  ASSERT_EQ(Exchange(*Other, "S2 SELECT INBOX").back(), "S2 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Other, "T1 STORE 1 +FLAGS (\\Flagged)").back(), "T1 OK STORE completed");
  EXPECT_EQ(Client->ReadLine(), "* 1 FETCH (UID 1 FLAGS (\\Flagged \\Recent))");
  ASSERT_EQ(Exchange(*Other, "T2 STORE 1 +FLAGS.SILENT (\\Deleted)").back(), "T2 OK STORE completed");
  EXPECT_EQ(Client->ReadLine(), "* 1 FETCH (UID 1 FLAGS (\\Flagged \\Deleted \\Recent))");
  ASSERT_EQ(Exchange(*Other, "E1 EXPUNGE").back(), "E1 OK EXPUNGE completed");
  EXPECT_EQ(Client->ReadLine(), "* 1 EXPUNGE");

  // DONE, and a command right behind it in the same packet.
  Client->Send("DONE\r\nN1 NOOP\r\n");
  EXPECT_EQ(Client->ReadLines(2), (TLines{"I1 OK IDLE terminated", "N1 OK NOOP completed"}));
}

TEST_F(IdleTest, ASecondServerOverTheSameStore_ReachesTheIdler) {
  TqxImap4Server Second;
  Second.SetLocalBinding("127.0.0.1");
  Second.SetPort(0);
  Second.SetUserAccounts(Server.UserAccounts());
  Store.AddServer(Second);
  Start();
  Second.Start();
  auto Client = Idling(Server);
  auto Other = std::make_unique<TImapClient>(Second.BoundPort());
  ASSERT_EQ(Other->ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
  ASSERT_EQ(Exchange(*Other, "L1 LOGIN tester secret").back(), "L1 OK LOGIN completed");
  ASSERT_EQ(Append(*Other, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
  EXPECT_EQ(Client->ReadLines(2), (TLines{"* 1 EXISTS", "* 1 RECENT"}));
  Other.reset();
  Second.Stop();
  Store.RemoveServer(Second);
}

TEST_F(IdleTest, AnIdlerHoldsNoWorker) {
  Server.SetMinThreadCount(1);
  Server.SetMaxThreadCount(1);
  Start();
  auto First = Idling(Server);
  auto Second = Idling(Server);
  // The one worker is free for everyone else.
  auto Third = Login();
  EXPECT_EQ(Exchange(*Third, "N1 NOOP"), (TLines{"N1 OK NOOP completed"}));
  ASSERT_EQ(Append(*Third, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
  // Both hear of it; the message is recent in one of them only.
  const TLines ToFirst = First->ReadLines(2);
  const TLines ToSecond = Second->ReadLines(2);
  EXPECT_EQ(ToFirst[0], "* 1 EXISTS");
  EXPECT_EQ(ToSecond[0], "* 1 EXISTS");
  const TLines Recent{ToFirst[1], ToSecond[1]};
  EXPECT_TRUE(Recent == (TLines{"* 1 RECENT", "* 0 RECENT"}) || Recent == (TLines{"* 0 RECENT", "* 1 RECENT"}))
      << Recent[0] << " / " << Recent[1];
}

TEST_F(IdleTest, OtherLinesWhileIdlingAndOutside) {
  Start();
  auto Client = Idling(Server);
  // Anything but DONE ends the IDLE, and the command still runs.
  Client->Send("N1 NOOP\r\n");
  EXPECT_EQ(Client->ReadLines(2), (TLines{"I1 BAD Expected DONE", "N1 OK NOOP completed"}));
  Client->Send("DONE\r\n");
  EXPECT_EQ(Client->ReadLine(), "* BAD Invalid command: DONE");
  EXPECT_EQ(Exchange(*Client, "I2 IDLE now"), (TLines{"I2 BAD IDLE parse error"}));

  Server.SetExtensions({});
  EXPECT_EQ(Exchange(*Client, "I3 IDLE"), (TLines{"I3 BAD Invalid command: IDLE"}));
  auto Fresh = Connect();
  EXPECT_EQ(Exchange(*Fresh, "I4 IDLE"), (TLines{"I4 BAD Bad state for IDLE"}));
}

}  // namespace
}  // namespace qx::test
