// FETCH, STORE, COPY, EXPUNGE and CLOSE over a socket, against the file
// store in a fresh directory tree, logged in as a real user. Messages go in
// through the store's own append handler.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"
#include "store/qxImap4FileHandler.h"

namespace qx::test {
namespace {

namespace fs = std::filesystem;
using TLines = std::vector<std::string>;
using TStored = std::vector<std::pair<uint32_t, std::string>>;

constexpr TqxMailMessageFlags Unseen{};
constexpr TqxMailMessageFlags Seen{TqxMailMessageFlag::mfSeen};
constexpr TqxMailMessageFlags Deleted{TqxMailMessageFlag::mfDeleted};

// 57 bytes with its line ends: header 47, text 10.
const TqxStringList cPlain = {"From: Ann <ann@example.org>", "Subject: Hello", "", "Hi there"};

class MessageCommandsTest : public FileStoreImapTest {
protected:
  // Through the store's handler, as APPEND and COPY put messages in place.
  void AddMessage(const TqxStringList& ASource, TqxMailMessageFlags AFlags = Unseen,
                  const std::string& AMailBox = "INBOX") {
    TqxImap4CommandConnection Owner;
    Owner.SetUserName("tester");
    bool Success = true;
    Server.OnAppendMessage(Server, Owner, AFlags, Now(), ASource, AMailBox, Success);
    ASSERT_TRUE(Success);
  }
  void AddMessages(int ACount, TqxMailMessageFlags AFlags = Unseen) {
    for (int I = 1; I <= ACount; ++I) AddMessage({"Subject: " + std::to_string(I), "", "text"}, AFlags);
  }

  // As Selected, with a small receive buffer: a client that reads slowly.
  std::unique_ptr<TImapClient> SlowSelected() {
    auto Client = std::make_unique<TImapClient>(Server.BoundPort(), 16 * 1024);
    EXPECT_EQ(Client->ReadLine(), "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready");
    Client->Send("L1 LOGIN tester secret\r\n");
    EXPECT_EQ(Client->ReadLine(), "L1 OK LOGIN completed");
    EXPECT_EQ(Exchange(*Client, "S1 SELECT INBOX").back().rfind("S1 OK", 0), 0u);
    return Client;
  }
  // The server's side of the first connection.
  std::shared_ptr<TqxUserConnection> AcceptedConnection() {
    std::shared_ptr<TqxUserConnection> Connection;
    EXPECT_TRUE(Log.WaitFor([&](TServerLog& L) {
      if (!L.FAccepted.empty()) Connection = L.FAccepted[0];
      return Connection != nullptr;
    }));
    return Connection;
  }

  // Logged in with INBOX selected (its messages then carry UIDs 1, 2, ...).
  std::unique_ptr<TImapClient> Selected(const std::string& ACommand = "SELECT") {
    auto Client = Login();
    EXPECT_EQ(Exchange(*Client, "S1 " + ACommand + " INBOX").back().rfind("S1 OK", 0), 0u);
    return Client;
  }
};

TEST_F(MessageCommandsTest, Fetch_RendersEachItemKind) {
  AddMessage(cPlain, Seen);
  AddMessage({"Subject: Two", "", "second"}, Seen);
  Start();
  auto Client = Selected();
  // The first SELECT made both messages recent.
  const struct {
    const char* Request;
    TLines Expected;
  } Cases[] = {
      {"F FETCH 1 (FLAGS UID)", {"* 1 FETCH (FLAGS (\\Seen \\Recent) UID 1)"}},
      {"F FETCH 1:* FLAGS", {"* 1 FETCH (FLAGS (\\Seen \\Recent))", "* 2 FETCH (FLAGS (\\Seen \\Recent))"}},
      {"F FETCH 2,1 (UID)", {"* 1 FETCH (UID 1)", "* 2 FETCH (UID 2)"}},
      {"F FETCH 1 (RFC822.SIZE)", {"* 1 FETCH (RFC822.SIZE 57)"}},
      {"F FETCH 1 (BODY.PEEK[HEADER])",
       {"* 1 FETCH (BODY[HEADER] {47}", "From: Ann <ann@example.org>", "Subject: Hello", "", ")"}},
      {"F FETCH 1 (BODY[])",
       {"* 1 FETCH (BODY[] {57}", "From: Ann <ann@example.org>", "Subject: Hello", "", "Hi there", ")"}},
      {"F FETCH 1 (BODY.PEEK[]<6.3>)", {"* 1 FETCH (BODY[]<6> {3}", "Ann)"}},
      {"F FETCH 1 (BODY.PEEK[TEXT] UID)", {"* 1 FETCH (BODY[TEXT] {10}", "Hi there", " UID 1)"}},
      {"F FETCH 1 (RFC822.HEADER)",
       {"* 1 FETCH (RFC822.HEADER {47}", "From: Ann <ann@example.org>", "Subject: Hello", "", ")"}},
      {"F FETCH 1 ENVELOPE",
       {"* 1 FETCH (ENVELOPE (NIL \"Hello\" ((\"Ann\" NIL \"ann\" \"example.org\")) "
        "((\"Ann\" NIL \"ann\" \"example.org\")) ((\"Ann\" NIL \"ann\" \"example.org\")) NIL NIL NIL NIL NIL))"}},
      // Without MIME headers the message is plain text, as RFC 2045 has it.
      {"F FETCH 2 (BODYSTRUCTURE)",
       {"* 2 FETCH (BODYSTRUCTURE (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 8 1 NIL NIL "
        "NIL NIL))"}},
      // A bare BODY is the structure without extension data, and does not
      // mark the message read.
      {"F FETCH 2 (BODY)", {"* 2 FETCH (BODY (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 8 1))"}},
      // One attribute needs no parentheses, blanks inside it or not.
      {"F FETCH 1 BODY.PEEK[HEADER.FIELDS (SUBJECT)]",
       {"* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {18}", "Subject: Hello", "", ")"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Request);
    TLines Expected = Case.Expected;
    Expected.push_back("F OK FETCH completed");
    EXPECT_EQ(Exchange(*Client, Case.Request), Expected);
  }
}

// ENVELOPE and BODYSTRUCTURE come from the fetch cache the second time:
// the message file, changed behind the store's back in place (same size),
// is not read again for them, while a section still reads it.
TEST_F(MessageCommandsTest, Fetch_StructureAgain_ComesFromTheCacheWithoutReadingTheText) {
  AddMessage(cPlain);
  Start();
  auto Client = Selected();
  const TLines First = Exchange(*Client, "F1 FETCH 1 (ENVELOPE BODYSTRUCTURE)");
  ASSERT_EQ(First.size(), 2u);
  EXPECT_NE(First[0].find("\"Hello\""), std::string::npos) << First[0];
  const std::string File = UserDir + "MAIL00000001.MSG";
  std::string Text = FileText(File);
  Text.replace(Text.find("Hello"), 5, "Jello");
  { std::ofstream(File, std::ios::binary | std::ios::in | std::ios::out).write(Text.data(), std::streamsize(Text.size())); }
  TLines Again = Exchange(*Client, "F2 FETCH 1 (ENVELOPE BODYSTRUCTURE)");
  ASSERT_EQ(Again.size(), 2u);
  EXPECT_EQ(Again[0], First[0]);
  EXPECT_EQ(Exchange(*Client, "F3 FETCH 1 (BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[1], "Subject: Jello");
}

TEST_F(MessageCommandsTest, Fetch_InternalDate_IsTheStoredDate) {
  AddMessage(cPlain);
  Start();
  auto Client = Selected();
  const TLines Answer = Exchange(*Client, "F FETCH 1 (INTERNALDATE)");
  ASSERT_EQ(Answer.size(), 2u);
  // dd-Mmm-yyyy hh:nn:ss +hhmm
  EXPECT_EQ(Answer[0].size(), std::string("* 1 FETCH (INTERNALDATE \"01-Jan-2026 00:00:00 +0000\")").size())
      << Answer[0];
  EXPECT_EQ(Answer[0].rfind("* 1 FETCH (INTERNALDATE \"", 0), 0u);
}

TEST_F(MessageCommandsTest, Fetch_BodyMarksSeenAndStoresIt_PeekAndHeaderDoNot) {
  AddMessages(4);
  Start();
  auto Client = Selected();
  EXPECT_EQ(Exchange(*Client, "A1 FETCH 1 (BODY.PEEK[HEADER] RFC822.HEADER)").back(), "A1 OK FETCH completed");
  // Every body item that reads the message: \Seen is written back and
  // reported even where FLAGS was not asked for.
  EXPECT_EQ(Exchange(*Client, "A2 FETCH 1 (BODY[TEXT])"),
            (TLines{"* 1 FETCH (BODY[TEXT] {6}", "text", " FLAGS (\\Seen \\Recent))", "A2 OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A3 FETCH 2 (FLAGS RFC822.TEXT)"),
            (TLines{"* 2 FETCH (FLAGS (\\Seen \\Recent) RFC822.TEXT {6}", "text", ")", "A3 OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A4 UID FETCH 3 (RFC822)").front(), "* 3 FETCH (RFC822 {20}");
  // Already seen: nothing more to add.
  EXPECT_EQ(Exchange(*Client, "A5 FETCH 1 (BODY[TEXT])"),
            (TLines{"* 1 FETCH (BODY[TEXT] {6}", "text", ")", "A5 OK FETCH completed"}));
  // \Recent is this session's; the store keeps the flags the client can set.
  EXPECT_EQ(StoredMessagesWithoutRecent(UserDir), (TStored{{1, "\\Seen"}, {2, "\\Seen"}, {3, "\\Seen"}, {4, ""}}));
  // A new SELECT finds the first unseen message where the fetches left it.
  const TLines Again = Exchange(*Client, "A6 SELECT INBOX");
  ASSERT_GE(Again.size(), 3u);
  EXPECT_EQ(Again[2], "* OK [UNSEEN 4] first unseen");
}

TEST_F(MessageCommandsTest, UidFetch_AddsUidToEveryLine_AndRangesPastTheLastUidReachTheLast) {
  AddMessages(3, Seen);
  Start();
  auto Client = Selected();
  const struct {
    const char* Request;
    TLines Expected;
  } Cases[] = {
      {"U UID FETCH 2:* FLAGS",
       {"* 2 FETCH (FLAGS (\\Seen \\Recent) UID 2)", "* 3 FETCH (FLAGS (\\Seen \\Recent) UID 3)"}},
      {"U UID FETCH 1:4294967295 (UID)", {"* 1 FETCH (UID 1)", "* 2 FETCH (UID 2)", "* 3 FETCH (UID 3)"}},
      // 7:* is 3:7 once * stands for the last UID.
      {"U UID FETCH 7:* (RFC822.SIZE)", {"* 3 FETCH (RFC822.SIZE 20 UID 3)"}},
      {"U UID FETCH 7 (FLAGS)", {}},
      {"U UID FETCH 4:9 (FLAGS)", {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Request);
    TLines Expected = Case.Expected;
    Expected.push_back("U OK FETCH completed");
    EXPECT_EQ(Exchange(*Client, Case.Request), Expected);
  }
}

TEST_F(MessageCommandsTest, Fetch_MessageAddedAfterSelect_IsAnnouncedAfterTheNextCommand) {
  AddMessages(1);
  Start();
  auto Client = Selected();
  AddMessage(cPlain);
  // Not numbered for the client until EXISTS told it, which ends the FETCH.
  EXPECT_EQ(Exchange(*Client, "A1 FETCH 1:* (UID)"),
            (TLines{"* 1 FETCH (UID 1)", "* 2 EXISTS", "* 2 RECENT", "A1 OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A2 FETCH 1:* (UID FLAGS)"),
            (TLines{"* 1 FETCH (UID 1 FLAGS (\\Recent))", "* 2 FETCH (UID 2 FLAGS (\\Recent))",
                    "A2 OK FETCH completed"}));
}

TEST_F(MessageCommandsTest, Store_ModesSilenceAndUidForm) {
  AddMessages(3);
  Start();
  auto Client = Selected();
  const struct {
    const char* Request;
    TLines Untagged;
    const char* StoredFirst;
  } Cases[] = {
      {"S STORE 1 +FLAGS (\\Seen \\Flagged)", {"* 1 FETCH (FLAGS (\\Flagged \\Seen \\Recent))"},
       "\\Flagged \\Seen"},
      {"S STORE 1 -FLAGS (\\Seen)", {"* 1 FETCH (FLAGS (\\Flagged \\Recent))"}, "\\Flagged"},
      {"S STORE 1 FLAGS (\\Answered)", {"* 1 FETCH (FLAGS (\\Answered \\Recent))"}, "\\Answered"},
      {"S STORE 1 +flags.silent (\\Deleted)", {}, "\\Answered \\Deleted"},
      {"S STORE 1 FLAGS.SILENT (\\Draft)", {}, "\\Draft"},
      {"S STORE 1 FLAGS \\Seen", {"* 1 FETCH (FLAGS (\\Seen \\Recent))"}, "\\Seen"},
      // \Recent is the server's to give and to take; a system flag this
      // server does not know is passed over.
      {"S STORE 1 +FLAGS (\\Recent \\Unknown)", {"* 1 FETCH (FLAGS (\\Seen \\Recent))"}, "\\Seen"},
      {"S STORE 1 -FLAGS (\\Recent)", {"* 1 FETCH (FLAGS (\\Seen \\Recent))"}, "\\Seen"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Request);
    TLines Expected = Case.Untagged;
    Expected.push_back("S OK STORE completed");
    EXPECT_EQ(Exchange(*Client, Case.Request), Expected);
    EXPECT_EQ(StoredMessages(UserDir).front().second, Case.StoredFirst);
  }

  EXPECT_EQ(Exchange(*Client, "U UID STORE 2:* +FLAGS (\\Flagged)"),
            (TLines{"* 2 FETCH (FLAGS (\\Flagged \\Recent) UID 2)", "* 3 FETCH (FLAGS (\\Flagged \\Recent) UID 3)",
                    "U OK STORE completed"}));
  EXPECT_EQ(Exchange(*Client, "V STORE 2,2,2:3 -FLAGS (\\Flagged)"),
            (TLines{"* 2 FETCH (FLAGS (\\Recent))", "* 3 FETCH (FLAGS (\\Recent))", "V OK STORE completed"}));
}

TEST_F(MessageCommandsTest, Store_OnExaminedMailbox_IsRefusedBeforeItsArguments) {
  AddMessages(1);
  Start();
  auto Client = Selected("EXAMINE");
  EXPECT_EQ(Exchange(*Client, "A1 STORE 1 +FLAGS (\\Seen)"), (TLines{"A1 NO Mailbox is read-only"}));
  EXPECT_EQ(Exchange(*Client, "A2 STORE garbage"), (TLines{"A2 NO Mailbox is read-only"}));
  EXPECT_EQ(StoredMessages(UserDir), (TStored{{1, "\\Recent"}}));
}

TEST_F(MessageCommandsTest, Copy_ToExistingMailbox_CarriesFlags_MissingOneAsksToCreate) {
  AddMessage(cPlain, Seen);
  AddMessages(2);
  fs::create_directory(UserDir + "Archive");
  Start();
  auto Client = Selected();
  EXPECT_EQ(Exchange(*Client, "A1 COPY 1:2 Archive"), (TLines{"A1 OK COPY completed"}));
  EXPECT_EQ(Exchange(*Client, "A2 UID COPY 3 \"Archive\""), (TLines{"A2 OK COPY completed"}));
  EXPECT_EQ(Exchange(*Client, "A3 COPY 1 Missing"), (TLines{"A3 NO [TRYCREATE] Mailbox does not exist"}));
  // The copies are numbered as they arrive and stay recent until the
  // target is selected.
  EXPECT_EQ(StoredMessages(UserDir + "Archive/"),
            (TStored{{1, "\\Seen \\Recent"}, {2, "\\Recent"}, {3, "\\Recent"}}));
  Exchange(*Client, "A4 SELECT Archive");
  EXPECT_EQ(Exchange(*Client, "A5 FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])"),
            (TLines{"* 1 FETCH (UID 1 BODY[HEADER.FIELDS (SUBJECT)] {18}", "Subject: Hello", "", ")",
                    "* 2 FETCH (UID 2 BODY[HEADER.FIELDS (SUBJECT)] {14}", "Subject: 1", "", ")",
                    "* 3 FETCH (UID 3 BODY[HEADER.FIELDS (SUBJECT)] {14}", "Subject: 2", "", ")",
                    "A5 OK FETCH completed"}));
}

TEST_F(MessageCommandsTest, Expunge_ReportsEachRemovalAsTheClientRenumbers) {
  // Messages 2, 3 and 5 deleted: reported as 2, 2 and 3.
  for (TqxMailMessageFlags Flags : {Unseen, Deleted, Deleted, Unseen, Deleted, Unseen}) AddMessages(1, Flags);
  Start();
  auto Client = Selected();
  EXPECT_EQ(Exchange(*Client, "A1 EXPUNGE"),
            (TLines{"* 2 EXPUNGE", "* 2 EXPUNGE", "* 3 EXPUNGE", "A1 OK EXPUNGE completed"}));
  EXPECT_EQ(Exchange(*Client, "A2 FETCH 1:* (UID)"),
            (TLines{"* 1 FETCH (UID 1)", "* 2 FETCH (UID 4)", "* 3 FETCH (UID 6)", "A2 OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "A3 EXPUNGE"), (TLines{"A3 OK EXPUNGE completed"}));
  EXPECT_EQ(fs::exists(UserDir + "MAIL00000002.MSG"), false);
  EXPECT_EQ(fs::exists(UserDir + "MAIL00000004.MSG"), true);
}

TEST_F(MessageCommandsTest, Expunge_OnExaminedMailbox_IsRefused) {
  AddMessages(1, Deleted);
  Start();
  auto Client = Selected("EXAMINE");
  EXPECT_EQ(Exchange(*Client, "A1 EXPUNGE"), (TLines{"A1 NO Mailbox is read-only"}));
  EXPECT_TRUE(fs::exists(UserDir + "MAIL00000001.MSG"));
}

TEST_F(MessageCommandsTest, Close_RemovesDeletedSilentlyOnlyWhenReadWrite_AndLeavesTheSelection) {
  for (TqxMailMessageFlags Flags : {Deleted, Unseen, Deleted}) AddMessages(1, Flags);
  Start();
  auto Client = Selected("EXAMINE");
  EXPECT_EQ(Exchange(*Client, "A1 CLOSE"), (TLines{"A1 OK CLOSE completed"}));
  EXPECT_TRUE(fs::exists(UserDir + "MAIL00000001.MSG"));
  EXPECT_EQ(Exchange(*Client, "A2 FETCH 1 (UID)"), (TLines{"A2 BAD Bad state for FETCH"}));

  EXPECT_EQ(Exchange(*Client, "A3 SELECT INBOX").back(), "A3 OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(Exchange(*Client, "A4 CLOSE"), (TLines{"A4 OK CLOSE completed"}));
  EXPECT_EQ((std::vector<bool>{fs::exists(UserDir + "MAIL00000001.MSG"), fs::exists(UserDir + "MAIL00000002.MSG"),
                                fs::exists(UserDir + "MAIL00000003.MSG")}),
            (std::vector<bool>{false, true, false}));
  EXPECT_EQ(Exchange(*Client, "A5 CLOSE"), (TLines{"A5 BAD Bad state for CLOSE"}));
}

TEST_F(MessageCommandsTest, MalformedArguments_AreAnsweredAndTouchNothing) {
  AddMessages(2);
  fs::create_directory(UserDir + "Archive");
  Start();
  auto Client = Selected();
  const struct {
    const char* Request;
    const char* Answer;
  } Cases[] = {
      {"FETCH 1: FLAGS", "BAD FETCH parse error"},
      {"FETCH 4294967296 FLAGS", "BAD FETCH parse error"},
      {"FETCH -1 FLAGS", "BAD FETCH parse error"},
      {"FETCH , FLAGS", "BAD FETCH parse error"},
      {"FETCH 1,,2 FLAGS", "BAD FETCH parse error"},
      {"FETCH 0 FLAGS", "BAD FETCH parse error"},
      {"UID FETCH 1: FLAGS", "BAD FETCH parse error"},
      {"FETCH 1", "BAD FETCH parse error"},
      {"FETCH 1 ()", "BAD FETCH parse error"},
      {"FETCH 1 (FLAGS", "BAD FETCH parse error"},
      {"FETCH 1 FLAGS)", "BAD FETCH parse error"},
      {"FETCH 1 ((FLAGS)", "BAD FETCH parse error"},
      {"FETCH 1 (BODY[HEADER)", "BAD FETCH parse error"},
      {"FETCH 1 (BODY[HEADER]])", "BAD FETCH parse error"},
      {"FETCH 1 (BODY[[TEXT])", "BAD FETCH parse error"},
      {"FETCH 1 (BODY.PEEK[HEADER.FIELDS (FROM])", "BAD FETCH parse error"},
      {"FETCH 1 (BODY[]<0.5)", "BAD FETCH parse error"},
      {"FETCH 1 \"FLAGS", "BAD FETCH parse error"},
      {"FETCH 1 (FOO)", "BAD FETCH parse error"},
      {"FETCH 1 (FLAGS FOO)", "BAD FETCH parse error"},
      {"FETCH 1 (ALL)", "BAD FETCH parse error"},
      {"FETCH 1 BODY[HEADER.FIELDS (FROM)] UID", "BAD FETCH parse error"},
      {"FETCH 1 BODY[4.FOO]", "BAD FETCH parse error"},
      {"STORE 1 +FLAGS", "BAD STORE parse error"},
      {"STORE 1 +FLAGS (\\Seen", "BAD STORE parse error"},
      {"STORE 1 +FLAGS \\Seen)", "BAD STORE parse error"},
      {"STORE 1 FLAGZ (\\Seen)", "BAD STORE parse error"},
      {"STORE 1 FLAGS (\\Seen b{d)", "BAD STORE parse error"},
      {"STORE 1: FLAGS (\\Seen)", "BAD STORE parse error"},
      {"UID STORE 1,,2 FLAGS (\\Seen)", "BAD STORE parse error"},
      {"COPY 1", "BAD COPY parse error"},
      {"COPY -1 Archive", "BAD COPY parse error"},
      {"COPY 1 \"\"", "BAD COPY parse error"},
      {"COPY 1 &", "BAD COPY parse error"},
      {"COPY 1 Archive Extra", "BAD COPY parse error"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Request);
    EXPECT_EQ(Exchange(*Client, std::string("T ") + Case.Request), (TLines{std::string("T ") + Case.Answer}));
  }
  EXPECT_EQ(StoredMessagesWithoutRecent(UserDir), (TStored{{1, ""}, {2, ""}}));
  EXPECT_FALSE(fs::exists(UserDir + "Archive/" + TqxImap4FileHandler::cDefaultMessagesInfoFile));
  // "*:*" is a well-formed set: the last message.
  EXPECT_EQ(Exchange(*Client, "T FETCH *:* (UID)"), (TLines{"* 2 FETCH (UID 2)", "T OK FETCH completed"}));
}

TEST_F(MessageCommandsTest, MessageCommands_OutsideSelectedState_AreBadState) {
  Start();
  auto Client = Login();
  const std::pair<const char*, const char*> Cases[] = {
      {"FETCH 1 FLAGS", "FETCH"},           {"UID FETCH 1 FLAGS", "UID FETCH"},
      {"STORE 1 FLAGS (\\Seen)", "STORE"},  {"UID STORE 1 FLAGS (\\Seen)", "UID STORE"},
      {"COPY 1 INBOX", "COPY"},             {"UID COPY 1 INBOX", "UID COPY"},
      {"EXPUNGE", "EXPUNGE"},               {"CLOSE", "CLOSE"},
  };
  for (const auto& [Command, Name] : Cases) {
    SCOPED_TRACE(Command);
    EXPECT_EQ(Exchange(*Client, std::string("T ") + Command), (TLines{std::string("T BAD Bad state for ") + Name}));
  }
}

TEST_F(MessageCommandsTest, Fetch_WaitingForASilentClient_DoesNotHoldUpStop) {
  TqxStringList Big{"Subject: big", ""};
  for (int I = 0; I < 4000; ++I) Big.Add(std::string(62, 'q'));
  for (int I = 0; I < 20; ++I) AddMessage(Big, Seen);
  Server.SetOutputCeiling(1 << 20);
  Start();
  const auto Client = SlowSelected();
  const std::shared_ptr<TqxUserConnection> Connection = AcceptedConnection();
  ASSERT_NE(Connection, nullptr);
  Client->Send("F FETCH 1:* BODY.PEEK[]\r\n");
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Connection->PendingOutputSize() < Server.OutputCeiling() &&
         std::chrono::steady_clock::now() < Until)
    std::this_thread::yield();
  // The FETCH now waits for the client; Stop must end that wait.
  Server.Stop();
  EXPECT_FALSE(Server.Active());
}

TEST_F(MessageCommandsTest, Fetch_NonReadingClientsBeyondTheWorkers_HoldNoWorkerAndOthersAreServed) {
  constexpr int cWorkers = 2;
  TqxStringList Big{"Subject: big", ""};
  for (int I = 0; I < 64000; ++I) Big.Add(std::string(62, char('a' + I % 26)));  // 4 MiB
  for (int I = 0; I < 3; ++I) AddMessage(Big, Seen);
  Server.SetMaxThreadCount(cWorkers);
  Start();
  std::vector<std::unique_ptr<TImapClient>> Silent;
  for (int I = 0; I <= cWorkers; ++I) {
    Silent.push_back(SlowSelected());
    Silent.back()->Send("F FETCH 1:* BODY.PEEK[]\r\n");
  }
  // Each answer is more than the kernel buffers: all of them wait for
  // their clients, which never read.
  std::vector<std::shared_ptr<TqxUserConnection>> Connections;
  ASSERT_TRUE(Log.WaitFor([&](TServerLog& L) {
    if (L.FAccepted.size() < Silent.size()) return false;
    Connections = L.FAccepted;
    return true;
  }));
  const auto Until = std::chrono::steady_clock::now() + cPatience;
  const auto AllWaiting = [&] {
    return std::all_of(Connections.begin(), Connections.end(),
                       [](const auto& C) { return C->PendingOutputSize() > 0; });
  };
  while (!AllWaiting() && std::chrono::steady_clock::now() < Until) std::this_thread::yield();
  ASSERT_TRUE(AllWaiting());

  const auto Other = Login();
  EXPECT_EQ(Exchange(*Other, "N1 NOOP"), (TLines{"N1 OK NOOP completed"}));
  // Nothing but the NOOP's own step needed a worker, and it is done.
  while (Server.ThreadPool().BusyCount() > 0 && std::chrono::steady_clock::now() < Until) std::this_thread::yield();
  EXPECT_EQ(Server.ThreadPool().BusyCount(), 0);
  for (const auto& Connection : Connections) EXPECT_LE(Connection->PendingOutputSize(), Server.OutputCeiling() + 5 * 1024 * 1024);
}

}  // namespace
}  // namespace qx::test
