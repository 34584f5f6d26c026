// Several sessions on one mailbox over real sockets, against the file
// store: each is told of the others' changes, at the moments RFC 3501
// allows, and never acts on a message it did not mean.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

const std::string cMessage = "Subject: hi\r\n\r\nbody\r\n";

class SessionViewTest : public FileStoreImapTest {
protected:
  std::unique_ptr<TImapClient> Selected(const std::string& AMailBox = "INBOX", const std::string& ACommand = "SELECT") {
    auto Client = Login();
    EXPECT_EQ(Exchange(*Client, "S1 " + ACommand + " " + AMailBox).back().rfind("S1 OK", 0), 0u);
    return Client;
  }
  // APPEND with the untagged lines that come before its completion.
  static TLines AppendLines(TImapClient& AClient, const std::string& AArguments) {
    AClient.Send("A1 APPEND " + AArguments + " {" + std::to_string(cMessage.size()) + "}\r\n");
    const std::string Continuation = AClient.ReadLine();
    if (Continuation != "+ Ready for append literal") return {Continuation};
    AClient.Send(cMessage + "\r\n");
    return ReadAnswer(AClient, "A1");
  }
  void AppendMessages(int ACount, const std::string& AMailBox = "INBOX") {
    auto Client = Login();
    for (int I = 0; I < ACount; ++I) ASSERT_EQ(Append(*Client, AMailBox, cMessage), "A1 OK APPEND completed");
  }
  // "UID n FLAGS (...)" of every message, in sequence order.
  static TLines UidsAndFlags(TImapClient& AClient) {
    TLines Result;
    for (const std::string& Line : Exchange(AClient, "U UID FETCH 1:* (FLAGS)")) {
      std::smatch Match;
      static const std::regex Fetch(R"(\* \d+ FETCH \((FLAGS \(.*\)) (UID \d+)\))");
      if (std::regex_match(Line, Match, Fetch)) Result.push_back(Match[2].str() + " " + Match[1].str());
    }
    return Result;
  }
  static std::vector<uint32_t> Uids(TImapClient& AClient) {
    std::vector<uint32_t> Result;
    for (const std::string& Line : UidsAndFlags(AClient)) Result.push_back(uint32_t(std::stoul(Line.substr(4))));
    return Result;
  }
  static std::string Line(const TLines& ALines, const std::string& APrefix) {
    for (const std::string& L : ALines)
      if (L.rfind(APrefix, 0) == 0) return L;
    return "<no line starting " + APrefix + ">";
  }
};

TEST_F(SessionViewTest, Append_IsAnnouncedToItsSessionAtOnceAndToOthersAtTheirNextCommand) {
  Start();
  AppendMessages(1);
  auto A = Selected();
  auto B = Selected();
  // A opened the mailbox first, so the message was recent for A alone.
  EXPECT_EQ(AppendLines(*A, "INBOX"), (TLines{"* 2 EXISTS", "* 2 RECENT", "A1 OK APPEND completed"}));
  EXPECT_EQ(Exchange(*B, "N1 NOOP"), (TLines{"* 2 EXISTS", "* 0 RECENT", "N1 OK NOOP completed"}));
  EXPECT_EQ(Exchange(*B, "N2 NOOP"), (TLines{"N2 OK NOOP completed"}));
  EXPECT_EQ(Exchange(*A, "N3 CHECK"), (TLines{"N3 OK CHECK completed"}));
}

TEST_F(SessionViewTest, Expunge_ElsewhereKeepsNumbersUntilToldAndNeverHitsTheWrongMessage) {
  Start();
  AppendMessages(3);
  auto A = Selected();
  auto B = Selected();
  EXPECT_EQ(Exchange(*B, "B1 STORE 1 +FLAGS.SILENT (\\Deleted)"), (TLines{"B1 OK STORE completed"}));
  EXPECT_EQ(Exchange(*B, "B2 EXPUNGE"), (TLines{"* 1 EXPUNGE", "B2 OK EXPUNGE completed"}));

  // A has not been told: message 1 is still the one B removed, 2 is UID 2.
  EXPECT_EQ(Exchange(*A, "A1 FETCH 1 (UID)"),
            (TLines{"A1 NO [EXPUNGEISSUED] Some of the requested messages no longer exist"}));
  EXPECT_EQ(Exchange(*A, "A2 FETCH 2 (UID)"), (TLines{"* 2 FETCH (UID 2)", "A2 OK FETCH completed"}));
  // A opened the mailbox first: its messages are recent for A.
  EXPECT_EQ(Exchange(*A, "A3 STORE 2 +FLAGS (\\Flagged)"),
            (TLines{"* 2 FETCH (FLAGS (\\Flagged \\Recent))", "A3 OK STORE completed"}));
  EXPECT_EQ(Exchange(*A, "A4 STORE 1 +FLAGS (\\Deleted)"),
            (TLines{"A4 NO [EXPUNGEISSUED] Some of the requested messages no longer exist"}));
  // FETCH and STORE may not shift numbers; NOOP does.
  EXPECT_EQ(Exchange(*A, "A5 NOOP"), (TLines{"* 1 EXPUNGE", "A5 OK NOOP completed"}));
  EXPECT_EQ(UidsAndFlags(*A), (TLines{"UID 2 FLAGS (\\Flagged \\Recent)", "UID 3 FLAGS (\\Recent)"}));

  // B learns of A's flag at its next command, with the UID.
  EXPECT_EQ(Exchange(*B, "B3 NOOP"), (TLines{"* 1 FETCH (UID 2 FLAGS (\\Flagged))", "B3 OK NOOP completed"}));
}

TEST_F(SessionViewTest, Expunge_ReportsOwnAndOthersRemovalsInOneNumbering) {
  Start();
  AppendMessages(5);
  auto A = Selected();
  auto B = Selected();
  EXPECT_EQ(Exchange(*B, "B1 STORE 5 +FLAGS.SILENT (\\Deleted)"), (TLines{"B1 OK STORE completed"}));
  EXPECT_EQ(Exchange(*B, "B2 EXPUNGE"), (TLines{"* 5 EXPUNGE", "B2 OK EXPUNGE completed"}));
  EXPECT_EQ(Exchange(*A, "A1 STORE 2:3 +FLAGS.SILENT (\\Deleted)"), (TLines{"A1 OK STORE completed"}));
  EXPECT_EQ(Exchange(*A, "A2 EXPUNGE"), (TLines{"* 2 EXPUNGE", "* 2 EXPUNGE", "* 3 EXPUNGE", "A2 OK EXPUNGE completed"}));
  EXPECT_EQ(Uids(*A), (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(Exchange(*B, "B3 NOOP"), (TLines{"* 2 EXPUNGE", "* 2 EXPUNGE", "B3 OK NOOP completed"}));
}

TEST_F(SessionViewTest, SelectAndStatusLoops_WhileAnotherSessionAppends_NeverRepeatAUid) {
  Start();
  constexpr int cAppends = 60;
  std::atomic<bool> Done{false};
  std::vector<std::thread> Openers;
  for (const char* Command : {"SELECT INBOX", "STATUS INBOX (UIDNEXT MESSAGES)"}) {
    Openers.emplace_back([this, Command, &Done] {
      auto Client = Login();
      while (!Done.load()) Exchange(*Client, std::string("X ") + Command);
    });
  }
  {
    auto Appender = Login();
    for (int I = 0; I < cAppends; ++I) ASSERT_EQ(Append(*Appender, "INBOX", cMessage), "A1 OK APPEND completed");
  }
  Done = true;
  for (std::thread& T : Openers) T.join();

  auto Client = Selected();
  const std::vector<uint32_t> Found = Uids(*Client);
  ASSERT_EQ(Found.size(), size_t(cAppends));
  EXPECT_TRUE(std::is_sorted(Found.begin(), Found.end()));
  EXPECT_EQ(std::adjacent_find(Found.begin(), Found.end()), Found.end()) << "a UID was handed out twice";
}

TEST_F(SessionViewTest, ExpungeThenAppend_NeverReusesAUid_NotEvenAfterARestart) {
  Start();
  AppendMessages(3);
  auto Client = Selected();
  EXPECT_EQ(Exchange(*Client, "E1 STORE 3 +FLAGS.SILENT (\\Deleted)").back(), "E1 OK STORE completed");
  EXPECT_EQ(Exchange(*Client, "E2 EXPUNGE"), (TLines{"* 3 EXPUNGE", "E2 OK EXPUNGE completed"}));
  EXPECT_EQ(AppendLines(*Client, "INBOX").back(), "A1 OK APPEND completed");
  EXPECT_EQ(Uids(*Client), (std::vector<uint32_t>{1, 2, 4}));

  Client.reset();
  Server.Stop();
  Start();
  AppendMessages(1);
  Client = Selected();
  EXPECT_EQ(Uids(*Client), (std::vector<uint32_t>{1, 2, 4, 5}));
}

TEST_F(SessionViewTest, RenameAndAnotherSpellingOfTheRoot_KeepUidsAndFlags) {
  Start();
  auto Client = Login();
  ASSERT_EQ(Exchange(*Client, "C1 CREATE Box").back(), "C1 OK CREATE completed");
  for (const char* Flags : {"(\\Seen)", "(\\Flagged $Forwarded)", "()"})
    ASSERT_EQ(Append(*Client, std::string("Box ") + Flags, cMessage), "A1 OK APPEND completed");
  // The first SELECT takes \\Recent; from the second on the flags are the stored ones.
  ASSERT_EQ(Exchange(*Client, "S1 SELECT Box").back(), "S1 OK [READ-WRITE] SELECT completed");
  const std::string Validity = Line(Exchange(*Client, "S2 SELECT Box"), "* OK [UIDVALIDITY");
  const TLines Before = UidsAndFlags(*Client);
  ASSERT_EQ(Before.size(), 3u);
  EXPECT_EQ(Before[1], "UID 2 FLAGS (\\Flagged $Forwarded)");

  ASSERT_EQ(Exchange(*Client, "R1 RENAME Box Renamed").back(), "R1 OK RENAME completed");
  ASSERT_EQ(Exchange(*Client, "S3 SELECT Renamed").back(), "S3 OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(UidsAndFlags(*Client), Before);

  Client.reset();
  Server.Stop();
  Store.SetMailBoxDir(Root + "/./");
  Start();
  Client = Login();
  const TLines Reopened = Exchange(*Client, "S4 SELECT Renamed");
  EXPECT_EQ(Line(Reopened, "* OK [UIDVALIDITY"), Validity);
  EXPECT_EQ(UidsAndFlags(*Client), Before);
}

TEST_F(SessionViewTest, Select_ReportsUidNextAndA32BitUidValidity) {
  Start();
  AppendMessages(2);
  auto Client = Login();
  const TLines Answer = Exchange(*Client, "S1 SELECT INBOX");
  EXPECT_EQ(Line(Answer, "* OK [UIDNEXT"), "* OK [UIDNEXT 3] Predicted next UID");
  std::smatch Match;
  const std::string Validity = Line(Answer, "* OK [UIDVALIDITY");
  ASSERT_TRUE(std::regex_match(Validity, Match, std::regex(R"(\* OK \[UIDVALIDITY (\d+)\] UIDs valid)")));
  const unsigned long long Value = std::stoull(Match[1].str());
  EXPECT_GT(Value, 0u);
  EXPECT_LE(Value, 0xFFFFFFFFull);
}

TEST_F(SessionViewTest, Examine_ChangesNoFlagsAndLeavesRecentForTheNextSelect) {
  Start();
  AppendMessages(1);
  auto Reader = Selected("INBOX", "EXAMINE");
  EXPECT_EQ(Line(Exchange(*Reader, "E1 EXAMINE INBOX"), "* 1 RECENT"), "* 1 RECENT");
  const TLines Fetched = Exchange(*Reader, "E2 FETCH 1 (BODY[TEXT])");
  EXPECT_EQ(Fetched, (TLines{"* 1 FETCH (BODY[TEXT] {6}", "body", ")", "E2 OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Reader, "E3 STORE 1 +FLAGS (\\Seen)"), (TLines{"E3 NO Mailbox is read-only"}));
  EXPECT_EQ(Exchange(*Reader, "E4 STATUS INBOX (RECENT UNSEEN)"),
            (TLines{"* STATUS \"INBOX\" (RECENT 1 UNSEEN 1)", "E4 OK STATUS completed"}));

  auto Writer = Login();
  const TLines Answer = Exchange(*Writer, "S1 SELECT INBOX");
  EXPECT_EQ(Line(Answer, "* 1 RECENT"), "* 1 RECENT");
  EXPECT_EQ(Line(Answer, "* OK [UNSEEN"), "* OK [UNSEEN 1] first unseen");
  // Now it is the writer's: no other session sees it as recent.
  auto Third = Login();
  EXPECT_EQ(Line(Exchange(*Third, "S2 SELECT INBOX"), "* 0 RECENT"), "* 0 RECENT");
}

TEST_F(SessionViewTest, Recent_CannotBeStored) {
  Start();
  AppendMessages(1);
  auto Client = Selected();
  EXPECT_EQ(Exchange(*Client, "T1 STORE 1 FLAGS (\\Seen)"),
            (TLines{"* 1 FETCH (FLAGS (\\Seen \\Recent))", "T1 OK STORE completed"}));
  EXPECT_EQ(Exchange(*Client, "T2 STORE 1 -FLAGS (\\Recent)"),
            (TLines{"* 1 FETCH (FLAGS (\\Seen \\Recent))", "T2 OK STORE completed"}));
  auto Other = Login();
  EXPECT_EQ(Line(Exchange(*Other, "S2 SELECT INBOX"), "* 0 RECENT"), "* 0 RECENT");
}

TEST_F(SessionViewTest, Keywords_AreStoredFetchedListedAndCopied) {
  Start();
  AppendMessages(1);
  auto Client = Selected();
  EXPECT_EQ(Exchange(*Client, "K1 STORE 1 +FLAGS ($Forwarded NonJunk)"),
            (TLines{"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\Recent $Forwarded NonJunk)",
                    "* 1 FETCH (FLAGS (\\Recent $Forwarded NonJunk))", "K1 OK STORE completed"}));
  EXPECT_EQ(Exchange(*Client, "K2 STORE 1 -FLAGS (nonjunk)"),
            (TLines{"* 1 FETCH (FLAGS (\\Recent $Forwarded))", "K2 OK STORE completed"}));
  EXPECT_EQ(Exchange(*Client, "K3 STORE 1 +FLAGS (bad\"word)"), (TLines{"K3 BAD STORE parse error"}));

  ASSERT_EQ(Exchange(*Client, "C1 CREATE Kept").back(), "C1 OK CREATE completed");
  ASSERT_EQ(Exchange(*Client, "C2 COPY 1 Kept").back(), "C2 OK COPY completed");
  const TLines Answer = Exchange(*Client, "S2 SELECT Kept");
  EXPECT_EQ(Line(Answer, "* FLAGS"), "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\Recent $Forwarded)");
  EXPECT_EQ(Line(Answer, "* OK [PERMANENTFLAGS"),
            "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded \\*)] .");
  EXPECT_EQ(UidsAndFlags(*Client), (TLines{"UID 1 FLAGS (\\Recent $Forwarded)"}));
}

}  // namespace
}  // namespace qx::test
