// APPEND over a socket against the file store: what reaches the store, the
// answers, and clients that send too little, too much or nonsense.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "common/qxDateTime.h"
#include "common/qxUtils.h"
#include "imap/qxImap4StorageError.h"
#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

namespace fs = std::filesystem;

constexpr double cSecond = 1.0 / SecsPerDay;
const std::string cMessage = "Subject: hello\r\n\r\nbody\r\n";

using AppendTest = FileStoreImapTest;

TEST_F(AppendTest, FlagsAndDates_ReachTheStoreWithTheMessage) {
  fs::create_directory(UserDir + "Drafts");
  const TDateTime July17 = UtcToLocal(EncodeDate(1996, 7, 17) + EncodeTime(9, 44, 25, 0));
  const TDateTime July7 = UtcToLocal(EncodeDate(1996, 7, 7) + EncodeTime(2, 44, 25, 0));
  constexpr TDateTime cNow = -1;
  using F = TqxMailMessageFlag;
  const struct {
    std::string Arguments;
    TqxMailMessageFlags Flags;
    TDateTime Date;
  } Cases[] = {
      {"Drafts (\\Seen \\Draft)", {F::mfSeen, F::mfDraft}, cNow},
      // The flags of one APPEND do not carry over to the next.
      {"Drafts", {}, cNow},
      {"\"Drafts\" (\\flagged \\Bogus \\Deleted)", {F::mfFlagged, F::mfDeleted}, cNow},
      {"Drafts ()", {}, cNow},
      {"Drafts \"17-Jul-1996 02:44:25 -0700\"", {}, July17},
      {"Drafts (\\Answered) \" 7-Jul-1996 02:44:25 +0000\"", {F::mfAnswered}, July7},
      {"Drafts \"7-jul-1996 02:44:25 +0000\"", {}, July7},
      {"Drafts \"Wed, 17 Jul 1996 02:44:25 -0700\"", {}, July17},
      {"Drafts \"17 Jul 1996 09:44:25 +0000\" (\\Seen)", {F::mfSeen}, July17},
      {"Drafts \"yesterday\"", {}, cNow},
      {"Drafts \"32-Jul-1996 02:44:25 -0700\"", {}, cNow},
      {"Drafts \"17-Jul-1996 25:44:25 -0700\"", {}, cNow},
      {"Drafts \"Wed, 17 Jul 1996 02:61:25 -0700\"", {}, cNow},
  };
  Start();
  auto Client = Login();
  int Stored = 0;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Arguments);
    const TDateTime Before = Now();
    ASSERT_EQ(Append(*Client, Case.Arguments, cMessage), "A1 OK APPEND completed");
    const TDateTime After = Now();
    const auto Records = StoredRecords(UserDir + "Drafts/");
    ASSERT_EQ(Records->Count(), ++Stored);
    const TqxImap4MessageItem& Record = Records->Items(Records->Count() - 1);
    // A new message is recent whatever the client sent.
    EXPECT_EQ(FlagsToString(Record.Flags), FlagsToString(Case.Flags | TqxMailMessageFlags{F::mfRecent}));
    // The store keeps the internal date as the file's time.
    const TDateTime FileDate = GetFileDate(Record.Name);
    if (Case.Date == cNow) {
      EXPECT_GE(FileDate, Before - cSecond);
      EXPECT_LE(FileDate, After + cSecond);
    } else {
      EXPECT_NEAR(FileDate, Case.Date, cSecond);
    }
    EXPECT_EQ(FileText(Record.Name), cMessage);
  }
  EXPECT_TRUE(StoredRecords(UserDir)->Count() == 0);
}

TEST_F(AppendTest, Literal_IsStoredLineForLine) {
  const std::string Multipart =
      "From: Sender <sender@example.com>\r\n"
      "To: tester@example.com\r\n"
      "Subject: report\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
      "\r\n"
      "--b1\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "A1 NOOP\r\n"
      ".\r\n"
      "\r\n"
      "--b1\r\n"
      "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
      "\r\n"
      "AAECAwQFBgcICQ==\r\n"
      "--b1--\r\n";
  const struct {
    std::string Literal;
    std::string Stored;
  } Cases[] = {
      {Multipart, Multipart},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      // The lines are what is kept: a last line without its line end gets one.
      {"a\r\nb", "a\r\nb\r\n"},
      {"a\r\n\r\n", "a\r\n\r\n"},
      {"x", "x\r\n"},
  };
  Start();
  auto Client = Login();
  int Stored = 0;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Literal);
    ASSERT_EQ(Append(*Client, "INBOX", Case.Literal), "A1 OK APPEND completed");
    const auto Records = StoredRecords(UserDir);
    ASSERT_EQ(Records->Count(), ++Stored);
    EXPECT_EQ(FileText(Records->Items(Records->Count() - 1).Name), Case.Stored);
  }
}

TEST_F(AppendTest, Literal_ArrivingInPieces_IsCollectedUntilItsLineEnd) {
  Start();
  auto Client = Login();
  Client->Send("A1 APPEND INBOX {14}\r\n");
  ASSERT_EQ(Client->ReadLine(), "+ Ready for append literal");
  // Each piece is taken into the literal as it comes: the buffer holds
  // only the new bytes.
  SendAndWaitRead(*Client, "line one\r\n", "line one\r\n");
  SendAndWaitRead(*Client, "A2", "A2");
  SendAndWaitRead(*Client, "\r\n", "\r\n");
  Client->Send("\r\n");
  EXPECT_EQ(Client->ReadLine(), "A1 OK APPEND completed");
  const auto Records = StoredRecords(UserDir);
  ASSERT_EQ(Records->Count(), 1);
  EXPECT_EQ(FileText(Records->Items(0).Name), "line one\r\nA2\r\n");
}

// Commands that follow the literal in the same read, or come in before the
// server is back to reading commands, are run after the APPEND's answer.
TEST_F(AppendTest, CommandsAfterTheLiteral_AreAnswered) {
  Start();
  auto Client = Login();

  Client->Send("A1 APPEND INBOX {4}\r\n");
  ASSERT_EQ(Client->ReadLine(), "+ Ready for append literal");
  Client->Send("x\r\ny\r\nA2 NOOP\r\nA3 APPEND INBOX {1}\r\n");
  EXPECT_EQ(Client->ReadLines(3),
            (TLines{"A1 OK APPEND completed", "A2 OK NOOP completed", "+ Ready for append literal"}));
  // The literal's last byte and line end, then a command cut in two.
  SendAndWaitRead(*Client, "z", "z");
  Client->Send("\r\nA4 NO");
  EXPECT_EQ(Client->ReadLine(), "A3 OK APPEND completed");
  Client->Send("OP\r\n");
  EXPECT_EQ(Client->ReadLine(), "A4 OK NOOP completed");

  const auto Records = StoredRecords(UserDir);
  ASSERT_EQ(Records->Count(), 2);
  EXPECT_EQ(FileText(Records->Items(0).Name), "x\r\ny\r\n");
  EXPECT_EQ(FileText(Records->Items(1).Name), "z\r\n");
}

TEST_F(AppendTest, BadArguments_AnswerParseError_WithoutAContinuation) {
  const char* Lines[] = {
      "A1 APPEND",
      "A1 APPEND INBOX",
      "A1 APPEND INBOX {0}",
      "A1 APPEND INBOX {-5}",
      "A1 APPEND INBOX {abc}",
      "A1 APPEND INBOX {}",
      "A1 APPEND INBOX {4294967296}",
      "A1 APPEND INBOX {9223372036854775807}",
      "A1 APPEND INBOX {99999999999999999999999999}",
      "A1 APPEND INBOX (\\Seen",
      "A1 APPEND INBOX (\\Seen {5}",
      "A1 APPEND INBOX \"17-Jul-1996 {5}",
      "A1 APPEND INBOX (\\Seen)",
      "A1 APPEND INBOX 5",
  };
  Start();
  auto Client = Login();
  for (const char* Line : Lines) {
    SCOPED_TRACE(Line);
    EXPECT_EQ(Exchange(*Client, Line), (TLines{"A1 BAD APPEND parse error"}));
  }
  // Nothing of what followed was taken for a literal.
  EXPECT_EQ(Exchange(*Client, "A2 NOOP"), (TLines{"A2 OK NOOP completed"}));
  EXPECT_EQ(StoredRecords(UserDir)->Count(), 0);
}

TEST_F(AppendTest, MissingMailboxOrState_RefusedBeforeTheLiteral) {
  Start();
  auto Anonymous = Connect();
  EXPECT_EQ(Exchange(*Anonymous, "A1 APPEND INBOX {5}"), (TLines{"A1 BAD Bad state for APPEND"}));

  auto Client = Login();
  EXPECT_EQ(Exchange(*Client, "A1 APPEND Nowhere {5}"), (TLines{"A1 NO [TRYCREATE] Mailbox does not exist"}));
  // No continuation went out: the next line is a command again.
  EXPECT_EQ(Exchange(*Client, "A2 NOOP"), (TLines{"A2 OK NOOP completed"}));
  EXPECT_EQ(Exchange(*Client, "A3 CREATE Nowhere"), (TLines{"A3 OK CREATE completed"}));
  EXPECT_EQ(Append(*Client, "Nowhere", cMessage), "A1 OK APPEND completed");
  EXPECT_EQ(StoredRecords(UserDir + "Nowhere/")->Count(), 1);
}

TEST_F(AppendTest, StoreRefusal_AnswersAccessDenied_AndAFailingStoreClosesTheConnection) {
  std::atomic<int> Mode{0};
  auto StoreAppend = Server.OnAppendMessageEx;
  Server.OnAppendMessageEx = [&Mode, StoreAppend](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                                  TqxImap4MessageItem& AMessage, const TqxStringList& ASource,
                                                  const std::string& AMailBox, bool& Success) {
    if (Mode == 1) {
      Success = false;
    } else if (Mode == 2) {
      throw std::runtime_error("disk on fire");
    } else {
      StoreAppend(Sender, AConnection, AMessage, ASource, AMailBox, Success);
    }
  };
  Start();
  auto Client = Login();
  Mode = 1;
  EXPECT_EQ(Append(*Client, "INBOX", cMessage), "A1 NO Access denied");
  EXPECT_EQ(Exchange(*Client, "A2 NOOP"), (TLines{"A2 OK NOOP completed"}));
  Mode = 2;
  EXPECT_EQ(Append(*Client, "INBOX", cMessage), "A1 BAD disk on fire");
  EXPECT_TRUE(Client->WaitForEnd());
  EXPECT_EQ(StoredRecords(UserDir)->Count(), 0);
}

TEST_F(AppendTest, StoreFailure_AnswersNoWithItsCode_AndRunsTheCommandsSentAfterTheLiteral) {
  Server.OnAppendMessageEx = [](TqxImap4Server&, TqxImap4CommandConnection&, TqxImap4MessageItem&,
                                const TqxStringList&, const std::string&, bool&) {
    throw EqxImap4StorageError(TqxImap4StorageFailure::sfTryCreate, "Mailbox does not exist");
  };
  Start();
  auto Client = Login();
  Client->Send("A1 APPEND INBOX {" + std::to_string(cMessage.size()) + "}\r\n");
  ASSERT_EQ(Client->ReadLine(), "+ Ready for append literal");
  Client->Send(cMessage + "\r\nA2 NOOP\r\n");
  EXPECT_EQ(Client->ReadLines(2), (TLines{"A1 NO [TRYCREATE] Mailbox does not exist", "A2 OK NOOP completed"}));
}

TEST_F(AppendTest, ClientLeavingInTheLiteral_IsClosedAndStoresNothing) {
  Start();
  {
    auto Client = Login();
    Client->Send("A1 APPEND INBOX {100000}\r\n");
    ASSERT_EQ(Client->ReadLine(), "+ Ready for append literal");
    SendAndWaitRead(*Client, "Subject: cut short\r\n", "Subject: cut short\r\n");
  }
  EXPECT_TRUE(Log.WaitFor([](TServerLog& L) { return L.Count("close") == 1; }));
  auto Client = Login();
  EXPECT_EQ(Exchange(*Client, "A2 NOOP"), (TLines{"A2 OK NOOP completed"}));
  EXPECT_EQ(StoredRecords(UserDir)->Count(), 0);
}

// A synchronising literal beyond the data limit is refused before the
// client sends it; a non-synchronising one closes the connection.
TEST_F(AppendTest, LiteralOverTheDataLimit_RefusedOrClosed_AndStoresNothing) {
  constexpr int64_t cLimit = 4096;
  Server.SetMaxDataSize(cLimit);
  Start();
  auto Small = Login();
  EXPECT_EQ(Append(*Small, "INBOX", std::string(cLimit - 100, 'x')), "A1 OK APPEND completed");

  auto Client = Login();
  constexpr size_t cSize = 4 * 1024 * 1024;
  EXPECT_EQ(Exchange(*Client, "A1 APPEND INBOX {" + std::to_string(cSize) + "}"),
            (TLines{"A1 NO [TOOBIG] Literal of 4194304 bytes exceeds the size limit"}));
  EXPECT_EQ(Exchange(*Client, "A2 NOOP"), (TLines{"A2 OK NOOP completed"}));

  // The announcement alone tells: the server closes before the bytes come.
  Client->Send("A3 APPEND INBOX {" + std::to_string(cSize) + "+}\r\n");
  EXPECT_TRUE(Client->WaitForEnd());
  EXPECT_TRUE(Log.WaitFor([](TServerLog& L) {
    return std::any_of(L.FErrors.begin(), L.FErrors.end(),
                       [](const TServerError& E) { return E.Code == cMaxDataSizeErrorCode; });
  }));
  EXPECT_EQ(StoredRecords(UserDir)->Count(), 1);
  EXPECT_EQ(Exchange(*Small, "A2 NOOP"), (TLines{"A2 OK NOOP completed"}));
}

}  // namespace
}  // namespace qx::test
