// NOTIFY (RFC 5465) through the in-process server over the host's store:
// one session watches, another changes the store, and the watcher hears of
// it with no command in progress.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/qxImapServerTest.h"
#include "testing/qxMemoryStore.h"
#include "testing/qxPollUntil.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

const std::string cMessage = "Subject: hi\r\n\r\nbody\r\n";

class NotifyTest : public ImapServerTest {
protected:
  void SetUp() override {
    ImapServerTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
    Store.AddAccount("ann", "secret");
    Store.AddAccount("bob", "secret");
    Store.Attach(Server);
  }

  // Started by the first login, so that a test may set events first.
  std::unique_ptr<TImapClient> Login(const std::string& AUser = "ann") {
    if (!Server.Active()) Start();
    auto Client = Connect();
    EXPECT_EQ(Exchange(*Client, "L1 LOGIN " + AUser + " secret"), (TLines{"L1 OK LOGIN completed"}));
    return Client;
  }
  // The watcher's NOTIFY, answered with nothing but its tagged OK.
  void Notify(TImapClient& AClient, const std::string& AArguments) {
    EXPECT_EQ(Exchange(AClient, "N1 NOTIFY " + AArguments), (TLines{"N1 OK NOTIFY completed"}));
  }
  // After a round trip of its own the other session has nothing on its way
  // to the watcher: a NOOP shows what the watcher still has pending.
  TLines Noop(TImapClient& AClient) { return Exchange(AClient, "Z1 NOOP"); }

  TMemoryStore Store;
};

TEST_F(NotifyTest, Syntax_BadEventAndSwitchedOff_AnswerAsTheRfcSays) {
  auto Client = Login();
  const struct {
    const char* Request;
    const char* Answer;
  } Cases[] = {
      {"N1 NOTIFY", "N1 BAD NOTIFY parse error"},
      {"N1 NOTIFY FOO", "N1 BAD NOTIFY parse error"},
      {"N1 NOTIFY NONE (personal (MailboxName))", "N1 BAD NOTIFY parse error"},
      {"N1 NOTIFY SET", "N1 BAD NOTIFY SET needs an event group"},
      {"N1 NOTIFY SET (personal (MessageNew))", "N1 BAD NOTIFY needs MessageNew and MessageExpunge together"},
      {"N1 NOTIFY SET (selected (MailboxName))", "N1 BAD NOTIFY SELECTED takes message events only"},
      {"N1 NOTIFY SET (personal (MessageNew MessageExpunge AnnotationChange))",
       "N1 NO [BADEVENT (MessageNew MessageExpunge FlagChange MailboxName SubscriptionChange)] Event not supported"},
      {"N1 NOTIFY SET (personal (MailboxMetadataChange))",
       "N1 NO [BADEVENT (MessageNew MessageExpunge FlagChange MailboxName SubscriptionChange)] Event not supported"},
      {"N1 NOTIFY NONE", "N1 OK NOTIFY completed"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Request);
    EXPECT_EQ(Exchange(*Client, Case.Request), (TLines{Case.Answer}));
  }
  EXPECT_NE(Exchange(*Client, "C1 CAPABILITY").front().find(" NOTIFY"), std::string::npos);

  auto Anonymous = Connect();
  EXPECT_EQ(Exchange(*Anonymous, "N1 NOTIFY NONE"), (TLines{"N1 BAD Bad state for NOTIFY"}));
  Server.SetExtensions(TqxImap4Extensions::FromBits(TqxImap4Extensions::All().Bits() &
                                                    ~TqxImap4Extensions{TqxImap4Extension::exNotify}.Bits()));
  EXPECT_EQ(Exchange(*Client, "N2 NOTIFY NONE"), (TLines{"N2 BAD Invalid command: NOTIFY"}));
  EXPECT_EQ(Exchange(*Client, "C2 CAPABILITY").front().find(" NOTIFY"), std::string::npos);
}

TEST_F(NotifyTest, NewMessageInAnotherMailbox_IsToldAsStatusWithoutACommand) {
  auto Watcher = Login();
  auto Other = Login();
  ASSERT_EQ(Exchange(*Other, "C1 CREATE Work").back(), "C1 OK CREATE completed");
  ASSERT_EQ(Append(*Other, "Work", cMessage), "A1 OK APPEND completed");
  // RFC 5465 3.1: with STATUS, the state of each watched mailbox first.
  EXPECT_EQ(Exchange(*Watcher, "N1 NOTIFY SET STATUS (personal (MessageNew MessageExpunge))"),
            (TLines{"* STATUS \"INBOX\" (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 1 UNSEEN 0)",
                    "* STATUS \"Work\" (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 1 UNSEEN 1)", "N1 OK NOTIFY completed"}));

  ASSERT_EQ(Append(*Other, "INBOX", cMessage), "A1 OK APPEND completed");
  EXPECT_EQ(Watcher->ReadLine(), "* STATUS \"INBOX\" (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 1 UNSEEN 1)");
  // A flag change is not among the events asked for.
  ASSERT_EQ(Exchange(*Other, "S1 SELECT Work").back(), "S1 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Other, "T1 STORE 1 +FLAGS (\\Seen)").back(), "T1 OK STORE completed");
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));
  // An expunge is.
  ASSERT_EQ(Exchange(*Other, "T2 STORE 1 +FLAGS (\\Deleted)").back(), "T2 OK STORE completed");
  ASSERT_EQ(Exchange(*Other, "E1 EXPUNGE").back(), "E1 OK EXPUNGE completed");
  EXPECT_EQ(Watcher->ReadLine(), "* STATUS \"Work\" (MESSAGES 0 UIDNEXT 2 UIDVALIDITY 1 UNSEEN 0)");

  // Another user's mail is none of the watcher's business.
  auto Bob = Login("bob");
  ASSERT_EQ(Append(*Bob, "INBOX", cMessage), "A1 OK APPEND completed");
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));

  // NOTIFY NONE stops it.
  Notify(*Watcher, "NONE");
  ASSERT_EQ(Append(*Other, "INBOX", cMessage), "A1 OK APPEND completed");
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));
}

// A session that uses MODSEQs sees flag changes elsewhere by the mailbox's
// HIGHESTMODSEQ, so every STATUS it is told carries it (RFC 5465 5.2). The
// memory store gives the UIDs the server assigns a MODSEQ of their own.
TEST_F(NotifyTest, CondStoreSession_HearsTheHighestModSeqInEveryStatus) {
  auto Watcher = Login();
  auto Other = Login();
  ASSERT_EQ(Exchange(*Other, "C1 CREATE Work").back(), "C1 OK CREATE completed");
  ASSERT_EQ(Append(*Other, "Work", cMessage), "A1 OK APPEND completed");
  ASSERT_EQ(Exchange(*Watcher, "E1 ENABLE CONDSTORE").back(), "E1 OK ENABLE completed");
  EXPECT_EQ(Exchange(*Watcher, "N1 NOTIFY SET STATUS (mailboxes Work (MessageNew MessageExpunge FlagChange))"),
            (TLines{"* STATUS \"Work\" (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 1 UNSEEN 1 HIGHESTMODSEQ 3)",
                    "N1 OK NOTIFY completed"}));
  ASSERT_EQ(Exchange(*Other, "S1 SELECT Work").back(), "S1 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Other, "T1 STORE 1 +FLAGS (\\Flagged)").back(), "T1 OK STORE completed");
  EXPECT_EQ(Watcher->ReadLine(), "* STATUS \"Work\" (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 1 UNSEEN 1 HIGHESTMODSEQ 4)");
}

TEST_F(NotifyTest, MailBoxCreatedSubscribedAndDeleted_AreToldAsList_ButNotToTheSessionThatDidIt) {
  auto Watcher = Login();
  auto Other = Login();
  Notify(*Watcher, "SET (personal (MailboxName SubscriptionChange))");
  const struct {
    const char* Request;
    const char* News;
  } Cases[] = {
      {"C1 CREATE Work", "* LIST () \"/\" \"Work\""},
      {"U1 SUBSCRIBE Work", "* LIST (\\Subscribed) \"/\" \"Work\""},
      {"U2 UNSUBSCRIBE Work", "* LIST () \"/\" \"Work\""},
      {"D1 DELETE Work", "* LIST (\\NonExistent) \"/\" \"Work\""},
      // Named as the watcher's session spells names: modified UTF-7 here.
      {"C4 CREATE Caf&AOk-", "* LIST () \"/\" \"Caf&AOk-\""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Request);
    const std::string Tag = std::string(Case.Request).substr(0, 2);
    ASSERT_EQ(Exchange(*Other, Case.Request).back().rfind(Tag + " OK", 0), 0u);
    EXPECT_EQ(Watcher->ReadLine(), Case.News);
  }
  EXPECT_EQ(Exchange(*Watcher, "C2 CREATE Mine"), (TLines{"C2 OK CREATE completed"}));
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));

  // A filter that does not name the mailbox hears nothing of it.
  Notify(*Watcher, "SET (mailboxes Mine (MailboxName))");
  ASSERT_EQ(Exchange(*Other, "C3 CREATE Elsewhere").back(), "C3 OK CREATE completed");
  ASSERT_EQ(Exchange(*Other, "D2 DELETE Mine").back(), "D2 OK DELETE completed");
  EXPECT_EQ(Watcher->ReadLine(), "* LIST (\\NonExistent) \"/\" \"Mine\"");
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));
}

TEST_F(NotifyTest, Selected_PushesNewMessagesWithTheirAttributesFlagsAndExpunges) {
  auto Watcher = Login();
  auto Other = Login();
  ASSERT_EQ(Exchange(*Watcher, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  Notify(*Watcher, "SET (selected (MessageNew (UID BODY.PEEK[HEADER.FIELDS (Subject)]) MessageExpunge FlagChange))");

  ASSERT_EQ(Append(*Other, "INBOX", cMessage), "A1 OK APPEND completed");
  EXPECT_EQ(Watcher->ReadLines(6), (TLines{"* 1 EXISTS", "* 1 RECENT",
                                           "* 1 FETCH (UID 1 BODY[HEADER.FIELDS (Subject)] {15}", "Subject: hi",
                                           "", ")"}));
  ASSERT_EQ(Exchange(*Other, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Other, "T1 STORE 1 +FLAGS (\\Flagged \\Deleted)").back(), "T1 OK STORE completed");
  EXPECT_EQ(Watcher->ReadLine(), "* 1 FETCH (UID 1 FLAGS (\\Flagged \\Deleted \\Recent))");
  ASSERT_EQ(Exchange(*Other, "E1 EXPUNGE").back(), "E1 OK EXPUNGE completed");
  EXPECT_EQ(Watcher->ReadLine(), "* 1 EXPUNGE");
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));
}

TEST_F(NotifyTest, NotifySet_IsAnImplicitNoop_AndAFailedOneKeepsTheSetInEffect) {
  auto Watcher = Login();
  auto Other = Login();
  ASSERT_EQ(Exchange(*Watcher, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Append(*Other, "INBOX", cMessage), "A1 OK APPEND completed");
  EXPECT_EQ(Exchange(*Watcher, "N1 NOTIFY SET (personal (MailboxName))"),
            (TLines{"* 1 EXISTS", "* 1 RECENT", "N1 OK NOTIFY completed"}));
  EXPECT_EQ(Exchange(*Watcher, "N2 NOTIFY SET (personal (MessageNew MessageExpunge AnnotationChange))").back().rfind(
                "N2 NO [BADEVENT ", 0),
            0u);
  ASSERT_EQ(Exchange(*Other, "C1 CREATE Work").back(), "C1 OK CREATE completed");
  EXPECT_EQ(Watcher->ReadLine(), "* LIST () \"/\" \"Work\"");
}

TEST_F(NotifyTest, SelectedWithoutFlagChange_LeavesFlagsForTheNextCommand) {
  auto Watcher = Login();
  auto Other = Login();
  ASSERT_EQ(Append(*Other, "INBOX", cMessage), "A1 OK APPEND completed");
  ASSERT_EQ(Exchange(*Watcher, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  Notify(*Watcher, "SET (selected (MessageNew MessageExpunge))");
  ASSERT_EQ(Append(*Other, "INBOX", cMessage), "A1 OK APPEND completed");
  EXPECT_EQ(Watcher->ReadLines(2), (TLines{"* 2 EXISTS", "* 2 RECENT"}));
  ASSERT_EQ(Exchange(*Other, "S2 SELECT INBOX").back(), "S2 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Other, "T1 STORE 1 +FLAGS (\\Flagged)").back(), "T1 OK STORE completed");
  EXPECT_EQ(Noop(*Watcher), (TLines{"* 1 FETCH (UID 1 FLAGS (\\Flagged \\Recent))", "Z1 OK NOOP completed"}));
}

TEST_F(NotifyTest, SelectedDelayed_HoldsExpungesUntilACommandThatMayReportThem) {
  auto Watcher = Login();
  auto Other = Login();
  ASSERT_EQ(Append(*Other, "INBOX", cMessage), "A1 OK APPEND completed");
  ASSERT_EQ(Exchange(*Watcher, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  Notify(*Watcher, "SET (selected-delayed (MessageNew MessageExpunge))");
  ASSERT_EQ(Exchange(*Other, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Other, "T1 STORE 1 +FLAGS.SILENT (\\Deleted)").back(), "T1 OK STORE completed");
  ASSERT_EQ(Exchange(*Other, "E1 EXPUNGE").back(), "E1 OK EXPUNGE completed");
  // From a session that has no mailbox selected, which takes no \Recent.
  auto Third = Login();
  ASSERT_EQ(Append(*Third, "INBOX", cMessage), "A1 OK APPEND completed");
  // The expunged message still counts: message 1 is still the one it was.
  EXPECT_EQ(Watcher->ReadLines(2), (TLines{"* 2 EXISTS", "* 2 RECENT"}));
  EXPECT_EQ(Exchange(*Watcher, "F1 FETCH 2 (UID)"), (TLines{"* 2 FETCH (UID 2)", "F1 OK FETCH completed"}));
  EXPECT_EQ(Noop(*Watcher), (TLines{"* 1 EXPUNGE", "Z1 OK NOOP completed"}));
}

TEST_F(NotifyTest, WithoutASelectedGroup_TheSelectedMailboxIsToldAtCommandsOnly) {
  auto Watcher = Login();
  auto Other = Login();
  ASSERT_EQ(Exchange(*Watcher, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  Notify(*Watcher, "SET STATUS (personal (MessageNew MessageExpunge))");
  ASSERT_EQ(Exchange(*Other, "C1 CREATE Work").back(), "C1 OK CREATE completed");
  // Work is watched from its creation on: once the watcher has heard of it.
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));
  ASSERT_EQ(Append(*Other, "INBOX", cMessage), "A1 OK APPEND completed");
  ASSERT_EQ(Append(*Other, "Work", cMessage), "A1 OK APPEND completed");
  EXPECT_EQ(Watcher->ReadLine(), "* STATUS \"Work\" (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 1 UNSEEN 1)");
  // No STATUS for the selected mailbox, and its news wait for a command.
  EXPECT_EQ(Noop(*Watcher), (TLines{"* 1 EXISTS", "* 1 RECENT", "Z1 OK NOOP completed"}));
}

TEST_F(NotifyTest, ChangesPilingUpBehindAWaitingFetch_EndInNotificationOverflow_AndNotifyIsOff) {
  Server.SetOutputCeiling(64 * 1024);
  auto Other = Login();
  std::string Big = "Subject: big\r\n\r\n";
  for (int I = 0; I < 32000; ++I) Big += std::string(62, 'q') + "\r\n";
  for (int I = 0; I < 3; ++I) ASSERT_EQ(Append(*Other, "INBOX", Big), "A1 OK APPEND completed");
  // A client that stops reading: its FETCH waits at the output ceiling, and
  // the news cannot go out meanwhile.
  auto Watcher = std::make_unique<TImapClient>(Server.BoundPort(), 16 * 1024);
  ASSERT_EQ(Watcher->ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
  ASSERT_EQ(Exchange(*Watcher, "L1 LOGIN ann secret").back(), "L1 OK LOGIN completed");
  ASSERT_EQ(Exchange(*Watcher, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  Notify(*Watcher, "SET (personal (MailboxName))");
  std::shared_ptr<TqxUserConnection> Connection;
  ASSERT_TRUE(Log.WaitFor([&](TServerLog& L) {
    if (L.FAccepted.size() < 2) return false;
    Connection = L.FAccepted[1];
    return true;
  }));
  Watcher->Send("F1 FETCH 1:* BODY.PEEK[]\r\n");
  ASSERT_TRUE(PollUntil([&] { return Connection->PendingOutputSize() > Server.OutputCeiling(); }));
  for (size_t I = 0; I <= TqxImap4NotifySession::cMaxQueuedChanges; ++I)
    ASSERT_EQ(Exchange(*Other, "C1 CREATE Box" + std::to_string(I)).back(), "C1 OK CREATE completed");

  std::vector<std::string> News;
  for (std::string Line = Watcher->ReadLine(); Line.rfind("F1 ", 0) != 0; Line = Watcher->ReadLine()) {
    ASSERT_NE(Line.rfind("<eof>", 0), 0u);
    if (Line.rfind("* ", 0) == 0 && Line.find(" FETCH ") == std::string::npos) News.push_back(Line);
  }
  EXPECT_EQ(News, (TLines{"* OK [NOTIFICATIONOVERFLOW] Too many changes to tell; NOTIFY is off"}));
  ASSERT_EQ(Exchange(*Other, "C2 CREATE Extra").back(), "C2 OK CREATE completed");
  EXPECT_EQ(Noop(*Watcher), (TLines{"Z1 OK NOOP completed"}));
}

TEST_F(NotifyTest, NewsForAClientStillReadingALongAnswer_ComeOnceItHasRead) {
  Server.SetOutputCeiling(64 * 1024);
  bool FetchDone = false;  // guarded by the log's lock
  Server.OnSendResponse = [&](TqxTcpCommandServer&, TqxCommandConnection&, const std::string&,
                              const std::string& AResponse) {
    if (AResponse.rfind("F1 OK", 0) == 0) Log.Update([&] { FetchDone = true; });
  };
  auto Other = Login();
  std::string Big = "Subject: big\r\n\r\n";
  // More than the kernel's buffers take (8 MiB).
  for (int I = 0; I < 128 * 1024; ++I) Big += std::string(62, 'q') + "\r\n";
  ASSERT_EQ(Append(*Other, "INBOX", Big), "A1 OK APPEND completed");
  auto Watcher = std::make_unique<TImapClient>(Server.BoundPort(), 16 * 1024);
  ASSERT_EQ(Watcher->ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
  ASSERT_EQ(Exchange(*Watcher, "L1 LOGIN ann secret").back(), "L1 OK LOGIN completed");
  ASSERT_EQ(Exchange(*Watcher, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  Notify(*Watcher, "SET (personal (MailboxName))");
  std::shared_ptr<TqxUserConnection> Connection;
  ASSERT_TRUE(Log.WaitFor([&](TServerLog& L) {
    if (L.FAccepted.size() < 2) return false;
    Connection = L.FAccepted[1];
    return true;
  }));
  // One message: the FETCH is done, its answer not yet read.
  Watcher->Send("F1 FETCH 1 BODY.PEEK[]\r\n");
  ASSERT_TRUE(Log.WaitFor([&](TServerLog&) { return FetchDone; }));
  ASSERT_GT(Connection->PendingOutputSize(), Server.OutputCeiling());
  ASSERT_EQ(Exchange(*Other, "C1 CREATE Work").back(), "C1 OK CREATE completed");
  std::string Line = Watcher->ReadLine();
  while (Line.rfind("F1 ", 0) != 0 && Line.rfind("<eof>", 0) != 0) {
    EXPECT_EQ(Line.rfind("* LIST", 0), std::string::npos) << "pushed before the client had read";
    Line = Watcher->ReadLine();
  }
  EXPECT_EQ(Line, "F1 OK FETCH completed");
  // No other change comes to wake the watcher: the look is made again.
  EXPECT_EQ(Watcher->ReadLine(), "* LIST () \"/\" \"Work\"");
}

}  // namespace
}  // namespace qx::test
