// NOTIFY (RFC 5465) over the file store, which tells the servers of its
// mailbox-level changes: renames with the mailboxes below them, the host's
// own mailboxes, a second server over the same tree, subscriptions that
// change what is watched, and news while the watcher is in IDLE.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

const std::string cMessage = "Subject: hi\r\n\r\nbody\r\n";

class FileStoreNotifyTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  void Notify(TImapClient& AClient, const std::string& AArguments) {
    EXPECT_EQ(Exchange(AClient, "N1 NOTIFY " + AArguments), (TLines{"N1 OK NOTIFY completed"}));
  }
  static void Done(TImapClient& AClient, const std::string& ARequest) {
    const std::string Tag = ARequest.substr(0, ARequest.find(' '));
    ASSERT_EQ(Exchange(AClient, ARequest).back().rfind(Tag + " OK", 0), 0u) << ARequest;
  }
  TLines Noop(TImapClient& AClient) { return Exchange(AClient, "Z1 NOOP"); }
  // The value of one STATUS item, as AClient's STATUS gives it.
  static std::string StatusValue(TImapClient& AClient, const std::string& AMailBox, const std::string& AItem) {
    const std::string Line = Exchange(AClient, "S9 STATUS " + AMailBox + " (" + AItem + ")").front();
    const size_t At = Line.find("(" + AItem + " ");
    if (At == std::string::npos || !Line.ends_with(")")) return "<" + Line + ">";
    const size_t Start = At + AItem.size() + 2;
    return Line.substr(Start, Line.size() - 1 - Start);
  }
};

TEST_F(FileStoreNotifyTest, Rename_IsToldForTheMailboxAndEveryOneBelowIt_WithOldName) {
  Start();
  auto Watcher = Login();
  auto Other = Login();
  Notify(*Watcher, "SET (personal (MailboxName))");
  // The level above, made with it, is a mailbox too.
  Done(*Other, "C0 CREATE Projects/2027");
  EXPECT_EQ(Watcher->ReadLines(2), (TLines{"* LIST () \"/\" \"Projects\"", "* LIST () \"/\" \"Projects/2027\""}));
  Done(*Other, "C1 CREATE Lists");
  EXPECT_EQ(Watcher->ReadLine(), "* LIST () \"/\" \"Lists\"");
  Done(*Other, "C2 CREATE Lists/imap");
  EXPECT_EQ(Watcher->ReadLine(), "* LIST () \"/\" \"Lists/imap\"");
  Done(*Other, "R1 RENAME Lists Archive");
  EXPECT_EQ(Watcher->ReadLines(2), (TLines{"* LIST () \"/\" \"Archive\" (\"OLDNAME\" (\"Lists\"))",
                                           "* LIST () \"/\" \"Archive/imap\" (\"OLDNAME\" (\"Lists/imap\"))"}));
  Done(*Other, "D1 DELETE Archive/imap");
  EXPECT_EQ(Watcher->ReadLine(), "* LIST (\\NonExistent) \"/\" \"Archive/imap\"");

  // The host's own mailboxes come from no session: everyone hears of them.
  ASSERT_TRUE(Store.CreateSpecialMailBox("tester", "Junk", "\\Junk", '/'));
  EXPECT_EQ(Watcher->ReadLine(), "* LIST (\\Junk \\Subscribed) \"/\" \"Junk\"");
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));
}

TEST_F(FileStoreNotifyTest, SubtreeAndSubscribed_WatchWhatTheyName_AsSubscriptionsChange) {
  Start();
  auto Watcher = Login();
  auto Other = Login();
  Done(*Other, "C1 CREATE Lists");
  Done(*Other, "C2 CREATE Lists/imap");
  Done(*Other, "C3 CREATE Work");
  Done(*Other, "U0 UNSUBSCRIBE INBOX");
  const std::string ListsValidity = StatusValue(*Other, "Lists/imap", "UIDVALIDITY");
  const std::string WorkValidity = StatusValue(*Other, "Work", "UIDVALIDITY");
  Notify(*Watcher, "SET (subtree Lists (MessageNew MessageExpunge)) (subscribed (MessageNew MessageExpunge))");

  // INBOX, no longer subscribed, is watched by neither filter.
  ASSERT_EQ(Append(*Other, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
  ASSERT_EQ(Append(*Other, "Lists/imap", cMessage).rfind("A1 OK", 0), 0u);
  EXPECT_EQ(Watcher->ReadLine(), "* STATUS \"Lists/imap\" (MESSAGES 1 UIDNEXT 2 UIDVALIDITY " +
                                     ListsValidity + " UNSEEN 1)");
  ASSERT_EQ(Append(*Other, "Work", cMessage).rfind("A1 OK", 0), 0u);
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));

  // Subscribed now: Work's news come from here on.
  Done(*Other, "U1 SUBSCRIBE Work");
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));
  ASSERT_EQ(Append(*Other, "Work", cMessage).rfind("A1 OK", 0), 0u);
  EXPECT_EQ(Watcher->ReadLine(), "* STATUS \"Work\" (MESSAGES 2 UIDNEXT 3 UIDVALIDITY " +
                                     WorkValidity + " UNSEEN 2)");
  Done(*Other, "U2 UNSUBSCRIBE Work");
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));
  ASSERT_EQ(Append(*Other, "Work", cMessage).rfind("A1 OK", 0), 0u);
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));
}

TEST_F(FileStoreNotifyTest, ASecondServerOverTheSameStore_AndIdle_BothReachTheWatcher) {
  TqxImap4Server Second;
  Second.SetLocalBinding("127.0.0.1");
  Second.SetPort(0);
  Second.SetExtensions(TqxImap4Extensions::All());
  Second.SetUserAccounts(Server.UserAccounts());
  Store.AddServer(Second);
  Start();
  Second.Start();
  auto Watcher = Login();
  Done(*Watcher, "S1 SELECT INBOX");
  Notify(*Watcher, "SET (selected (MessageNew MessageExpunge)) (personal (MessageNew MessageExpunge MailboxName))");
  auto Other = std::make_unique<TImapClient>(Second.BoundPort());
  ASSERT_EQ(Other->ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
  Done(*Other, "L1 LOGIN tester secret");
  Done(*Other, "C1 CREATE Work");
  EXPECT_EQ(Watcher->ReadLine(), "* LIST () \"/\" \"Work\"");

  Watcher->Send("I1 IDLE\r\n");
  ASSERT_EQ(Watcher->ReadLine(), "+ idling");
  ASSERT_EQ(Append(*Other, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
  EXPECT_EQ(Watcher->ReadLines(2), (TLines{"* 1 EXISTS", "* 1 RECENT"}));
  ASSERT_EQ(Append(*Other, "Work", cMessage).rfind("A1 OK", 0), 0u);
  const std::string Status = Watcher->ReadLine();
  EXPECT_EQ(Status.rfind("* STATUS \"Work\" (MESSAGES 1 UIDNEXT 2 UIDVALIDITY ", 0), 0u) << Status;
  Watcher->Send("DONE\r\n");
  EXPECT_EQ(Watcher->ReadLine(), "I1 OK IDLE terminated");
  Other.reset();
  Second.Stop();
  Store.RemoveServer(Second);
}

TEST_F(FileStoreNotifyTest, AChangeCostsTheWatcherAReadOfTheChangedMailboxOnly) {
  // Guarded by the log's lock.
  std::map<std::string, int> MessageReads;
  int Listings = 0;
  Server.OnGetMessages = [&, Inner = Server.OnGetMessages](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                           TqxImap4MessageList& AMessages, const std::string& AMailBox,
                                                           bool& Success) {
    Log.Update([&] { ++MessageReads[AMailBox]; });
    Inner(Sender, AConnection, AMessages, AMailBox, Success);
  };
  Server.OnGetMailBoxes = [&, Inner = Server.OnGetMailBoxes](TqxImap4Server& Sender,
                                                             TqxImap4CommandConnection& AConnection,
                                                             const std::string& AName, TqxImap4MailBoxList& AMailBoxes) {
    if (AName.empty()) Log.Update([&] { ++Listings; });
    Inner(Sender, AConnection, AName, AMailBoxes);
  };
  Start();
  auto Watcher = Login();
  auto Other = Login();
  for (const char* Name : {"A", "B", "C"}) Done(*Other, std::string("C1 CREATE ") + Name);
  Notify(*Watcher, "SET (personal (MessageNew MessageExpunge))");
  Log.Update([&] {
    MessageReads.clear();
    Listings = 0;
  });
  for (int I = 0; I < 2; ++I) {
    ASSERT_EQ(Append(*Other, "A", cMessage).rfind("A1 OK", 0), 0u);
    const std::string Status = Watcher->ReadLine();
    EXPECT_EQ(Status.rfind("* STATUS \"A\" (MESSAGES " + std::to_string(I + 1), 0), 0u) << Status;
  }
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));
  Log.Update([&] {
    EXPECT_EQ(Listings, 0);
    EXPECT_GE(MessageReads["A"], 2);
    EXPECT_EQ(MessageReads.size(), 1u);
  });
}

}  // namespace
}  // namespace qx::test
