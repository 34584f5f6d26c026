// FETCH of a whole message sent from its file: a message far larger than
// the output ceiling is queued a chunk at a time, not whole, and files
// whose bytes the lines would change are answered from the lines, exactly
// as before.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "imap/qxImap4FetchStream.h"
#include "store/tests/qxImap4FileStoreTestSupport.h"
#include "testing/qxClient.h"
#include "testing/qxPollUntil.h"

namespace qx::test {
namespace {

// Messages are put into the store directly or as files, then fetched over a connection and
// compared byte for byte. Two tests make a reader stop while a large answer is under way: one
// watches how much output the server queues, the other expunges the message in the meantime. The
// last one checks that literal sizes count the bytes as sent and not as stored.
class FetchFileTest : public FileStoreImapTest {
protected:
  // Calls the append handler of the server without a connection, so it works before Start. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void AddMessage(const TqxStringList& ALines) {
    TqxImap4CommandConnection Owner;
    Owner.SetUserName("tester");
    bool Success = true;
    Server.OnAppendMessage(Server, Owner, {}, Now(), ALines, "INBOX", Success);
    ASSERT_TRUE(Success);
  }
};

TEST_F(FetchFileTest, MessageBeyondTheCeiling_QueuedAChunkAtATime) {
  constexpr int64_t cCeiling = 256 * 1024;
  Server.SetOutputCeiling(cCeiling);
  TqxStringList Big{"Subject: big", ""};
  // 60000 lines of 72 bytes with their CRLF and a 16-byte header make 4320016 bytes, far above the
  // ceiling. The letter changes from line to line, so misplaced bytes show.
  for (int Line = 0; Line < 60000; ++Line) Big.Add(std::string(70, char('a' + Line % 26)));
  AddMessage(Big);
  const std::string Text = Big.Text();
  const std::string Expected = "* 1 FETCH (BODY[] {" + std::to_string(Text.size()) + "}\r\n" + Text + ")\r\n";
  Start();

  TClient Client(Server.BoundPort(), 16 * 1024);
  ASSERT_TRUE(Client.Connected());
  // Reads until the tagged OK of the last command sent, and discards the text. It may read past
  // that line, so no other answer may be outstanding.
  const auto Command = [&](const std::string& ALine, const std::string& ATag) {
    Client.Send(ALine);
    std::string Answer;
    while (Answer.find("\r\n" + ATag + " OK") == std::string::npos) {
      const std::string More = Client.ReceiveSome();
      ASSERT_FALSE(More.empty()) << Answer;
      Answer += More;
    }
  };
  ASSERT_EQ(Client.Receive(std::string("* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready\r\n").size()),
            "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready\r\n");
  Command("L LOGIN tester secret\r\nS EXAMINE INBOX\r\n", "S");

  std::shared_ptr<TqxUserConnection> Connection;
  // The test needs the server's side of this connection to see its queue, and the log may get it a
  // little later than the client connects.
  ASSERT_TRUE(Log.WaitFor([&](TServerLog& L) {
    if (!L.FAccepted.empty()) Connection = L.FAccepted[0];
    return Connection != nullptr;
  }));
  Client.Send("F FETCH 1 BODY.PEEK[]\r\n");
  // The client reads nothing from here until the peak is taken, so the output backs up and the
  // ceiling comes into play.
  ASSERT_TRUE(PollUntil([&] { return Connection->PendingOutputSize() > 0; }));
  // From memory the whole 4 MB answer was queued in one piece.
  int64_t Peak = 0;
  for (const auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
       std::chrono::steady_clock::now() < Until;) {
    Peak = std::max(Peak, Connection->PendingOutputSize());
    std::this_thread::yield();
  }
  // The ceiling may be passed by what is added in whole chunks, hence the allowance of two.
  EXPECT_LE(Peak, cCeiling + 2 * TqxImap4FetchStream::cChunkSize);

  const std::string Answer = Client.Receive(Expected.size());
  ASSERT_EQ(Answer.size(), Expected.size());
  // Compared with == so that a failure prints an offset and not megabytes of text. The size check
  // above must come first, as mismatch needs both ranges equally long.
  EXPECT_TRUE(Answer == Expected) << "the answer differs from byte "
                                  << std::mismatch(Answer.begin(), Answer.end(), Expected.begin()).first -
                                         Answer.begin();
}

TEST_F(FetchFileTest, ExpungedWhileSent_StillArrivesWhole) {
  Server.SetOutputCeiling(64 * 1024);
  TqxStringList Big{"Subject: going", ""};
  for (int Line = 0; Line < 40000; ++Line) Big.Add(std::string(70, char('a' + Line % 26)));
  AddMessage(Big);
  const std::string Text = Big.Text();
  const std::string Expected =
      "* 1 FETCH (BODY[] {" + std::to_string(Text.size()) + "}\r\n" + Text + ")\r\n";
  Start();

  auto Other = Login();
  Exchange(*Other, "S SELECT INBOX");
  TClient Reader(Server.BoundPort(), 16 * 1024);
  ASSERT_TRUE(Reader.Connected());
  const std::string Greeting = "* OK IMAP4rev1 Trelvan Suite IMAP4 service Ready\r\n";
  ASSERT_EQ(Reader.Receive(Greeting.size()), Greeting);
  Reader.Send("L LOGIN tester secret\r\nS EXAMINE INBOX\r\nF FETCH 1 BODY.PEEK[]\r\n");
  std::string Answer;
  // The start of the answer proves that the FETCH is under way before the other session deletes
  // the message.
  while (Answer.find("* 1 FETCH (BODY[]") == std::string::npos) {
    const std::string More = Reader.ReceiveSome();
    ASSERT_FALSE(More.empty()) << Answer;
    Answer += More;
  }
  // Drops the LOGIN and EXAMINE answers, so that offsets below count from the FETCH.
  Answer.erase(0, Answer.find("* 1 FETCH (BODY[]"));
  // The file goes while most of the answer is still to be read.
  EXPECT_EQ(Exchange(*Other, "E STORE 1 +FLAGS.SILENT (\\Deleted)"), (TLines{"E OK STORE completed"}));
  EXPECT_EQ(Exchange(*Other, "X EXPUNGE"), (TLines{"* 1 EXPUNGE", "X OK EXPUNGE completed"}));
  // The name is gone while the reader is still waiting, so the rest cannot come from opening the
  // file again.
  EXPECT_FALSE(std::filesystem::exists(UserDir + "MAIL00000001.MSG"));
  const std::string Done = "F OK FETCH completed\r\n";
  while (!Answer.ends_with(Done)) {
    const std::string More = Reader.ReceiveSome();
    ASSERT_FALSE(More.empty()) << Answer.size();
    Answer += More;
  }
  ASSERT_GE(Answer.size(), Expected.size());
  EXPECT_TRUE(Answer.compare(0, Expected.size(), Expected) == 0);
  // The other session's flag change may be told with the completion, when
  // the FETCH ends after it (RFC 3501 7.4.1 lets FETCH carry it).
  const std::string Tail = Answer.substr(Expected.size());
  // Both endings are right, as it depends on timing whether the flag change is seen before the
  // FETCH completes.
  EXPECT_TRUE(Tail == Done || Tail == "* 1 FETCH (UID 1 FLAGS (\\Deleted))\r\n" + Done)
      << testing::PrintToString(Tail);
}

TEST_F(FetchFileTest, FilesNotInWireForm_AnsweredFromTheirLines) {
  // Put there by hand: bare LF line ends, no final line break.
  std::ofstream(UserDir + "MAIL00000001.MSG", std::ios::binary) << "Subject: lf\n\nline one\nline two";
  // As the store writes them.
  std::ofstream(UserDir + "MAIL00000002.MSG", std::ios::binary) << "Subject: crlf\r\n\r\nline one\r\nline two\r\n";
  // The files are in place before the server starts and become messages 1 and 2.
  Start();
  auto Client = Login();
  Exchange(*Client, "S EXAMINE INBOX");
  // The first file has 30 bytes, but its three bare LFs become CRLF and a final CRLF is added,
  // which makes 35. In the partial fetch, 9 bytes from offset 2 are "ne one", the CRLF and "l".
  // The second file is sent as it stands with 37 bytes, 17 of them header.
  const struct {
    const char* Fetch;
    TLines Answer;
  } Cases[] = {
      {"F FETCH 1 BODY.PEEK[]",
       {"* 1 FETCH (BODY[] {35}", "Subject: lf", "", "line one", "line two", ")", "F OK FETCH completed"}},
      {"F FETCH 1 BODY.PEEK[TEXT]<2.9>", {"* 1 FETCH (BODY[TEXT]<2> {9}", "ne one", "l)", "F OK FETCH completed"}},
      {"F FETCH 2 BODY.PEEK[]",
       {"* 2 FETCH (BODY[] {37}", "Subject: crlf", "", "line one", "line two", ")", "F OK FETCH completed"}},
      {"F FETCH 2 (UID BODY.PEEK[HEADER])",
       {"* 2 FETCH (UID 2 BODY[HEADER] {17}", "Subject: crlf", "", ")", "F OK FETCH completed"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Fetch);
    EXPECT_EQ(Exchange(*Client, C.Fetch), C.Answer);
  }
}

}  // namespace
}  // namespace qx::test
