// A large APPEND message is written to a file in the mailbox's directory as
// it arrives and becomes the message by a rename: the stored text is the
// one the in-memory path stores, limits still hold, and nothing is left
// behind by a command that fails or a client that goes away.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/qxStream.h"
#include "common/qxUtils.h"
#include "imap/qxImap4AppendFile.h"
#include "store/tests/qxImap4FileStoreTestSupport.h"
#include "testing/qxPollUntil.h"

namespace qx::test {
namespace {

// What the in-memory path stores for a literal: its lines, each ended
// with CR LF.
std::string StoredForm(const std::string& ALiteral) {
  TqxStringList Lines;
  TqxMemoryStream Stream(ALiteral);
  Stream.SetPosition(0);
  TqxStringsUtils(Lines).LoadFromStream(Stream, int64_t(ALiteral.size()));
  std::string Text;
  for (const std::string& Line : Lines) Text += Line + "\r\n";
  return Text;
}

std::string ReadWhole(const std::string& AFileName) {
  std::ifstream File(AFileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(File), {});
}

class AppendFileTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
    Server.SetAppendFileThreshold(1024);
    // Counted, so that a test knows its message went the file's way.
    Server.OnCreateMessageFile = [this, Create = Server.OnCreateMessageFile](
                                     TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                     const std::string& AMailBox, std::string& AFileName) {
      Create(Sender, AConnection, AMailBox, AFileName);
      if (!AFileName.empty()) ++FilesMade;
    };
  }

  std::atomic<int> FilesMade{0};

  // The ".qxincoming-" files in INBOX's directory.
  std::vector<std::string> IncomingFiles() {
    std::vector<std::string> Names;
    std::error_code Ignored;
    for (const auto& Entry : std::filesystem::directory_iterator(UserDir, Ignored))
      if (Entry.path().filename().string().starts_with(".qxincoming-")) Names.push_back(Entry.path().string());
    return Names;
  }
  std::vector<std::string> MessageFiles() {
    std::vector<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(UserDir))
      if (Entry.path().extension() == ".MSG") Names.push_back(Entry.path().string());
    return Names;
  }
};

TEST(AppendFile, WritesWhatTheLinesWouldStore_InAnyPieces) {
  const struct {
    const char* Name;
    std::string Literal;
    bool KeptAsSent;
  } Cases[] = {
      {"crlf", "A: b\r\n\r\nbody\r\n", true},
      {"no final line break", "A: b\r\n\r\nbody", true},
      {"bare lf", "A: b\n\nbody\n", false},
      {"lone cr inside", "A: b\r\n\r\nbo\rdy\r\n", false},
      {"cr cr lf", "A: b\r\r\nx\r\n", false},
      {"lf cr", "A: b\n\rx\r\n", false},
      {"ends with cr", "A: b\r\n\r\nbody\r", false},
      {"nul", std::string("A: b\r\n\r\nx\0y\r\n", 13), false},
      {"empty lines only", "\r\n\r\n\n", false},
  };
  TTempDir Temp;
  for (const auto& C : Cases) {
    for (const size_t Piece : {size_t(1), size_t(2), size_t(5), C.Literal.size()}) {
      SCOPED_TRACE(std::string(C.Name) + ", pieces of " + std::to_string(Piece));
      const std::string FileName = Temp / "incoming";
      std::filesystem::remove(FileName);
      { std::ofstream Create(FileName); }
      {
        TqxImap4AppendFile File(FileName);
        for (size_t At = 0; At < C.Literal.size(); At += Piece)
          File.Write(std::string_view(C.Literal).substr(At, Piece));
        File.Finish();
        EXPECT_TRUE(File.Ready());
        EXPECT_EQ(File.LiteralSize(), C.Literal.size());
        EXPECT_EQ(File.KeptAsSent(), C.KeptAsSent);
        EXPECT_EQ(ReadWhole(FileName), StoredForm(C.Literal));
      }
      // Not taken by a store: gone with the sink.
      EXPECT_FALSE(std::filesystem::exists(FileName));
    }
  }
}

TEST_F(AppendFileTest, SyncAndNonSyncLiterals_StoredByRenameAsTheLinesWouldBe) {
  Start();
  auto Client = Login();
  std::string Literal = "Subject: big\n\n";
  while (Literal.size() < 300000) Literal += "a line with a bare LF ending\n";
  // The client waits for the continuation: the literal's first bytes find
  // the session idle.
  EXPECT_TRUE(Append(*Client, "INBOX", Literal).starts_with("A1 OK [APPENDUID "));
  // Sent without waiting (LITERAL+), in one go with the command.
  const std::string Second = "Subject: second\r\n\r\n" + std::string(5000, 'x') + "\r\n";
  Client->Send("A2 APPEND INBOX (\\Seen) {" + std::to_string(Second.size()) + "+}\r\n" + Second + "\r\n");
  EXPECT_TRUE(ReadAnswer(*Client, "A2").back().starts_with("A2 OK [APPENDUID "));

  const std::vector<std::string> Files = MessageFiles();
  ASSERT_EQ(Files.size(), 2u);
  EXPECT_EQ(FileText(UserDir + "MAIL00000001.MSG"), StoredForm(Literal));
  EXPECT_EQ(FileText(UserDir + "MAIL00000002.MSG"), Second);
  EXPECT_EQ(FilesMade, 2);
  EXPECT_TRUE(IncomingFiles().empty());
  Exchange(*Client, "S SELECT INBOX");
  const std::string Stored = StoredForm(Literal);
  EXPECT_EQ(Exchange(*Client, "F FETCH 1 (RFC822.SIZE)").front(),
            "* 1 FETCH (RFC822.SIZE " + std::to_string(Stored.size()) + ")");
  EXPECT_EQ(Exchange(*Client, "F FETCH 2 (FLAGS)").front(), "* 2 FETCH (FLAGS (\\Seen \\Recent))");
}

TEST_F(AppendFileTest, Refusals_LeaveNoFile) {
  Server.SetMaxDataSize(64 * 1024);
  Start();
  auto Client = Login();
  const std::string Big = "Subject: big\r\n\r\n" + std::string(40000, 'x') + "\r\n";
  // Over APPENDLIMIT (64 KiB less room for the command), sent unasked:
  // read, then refused.
  Client->Send("A1 APPEND INBOX {64600+}\r\n" + std::string(64600, 'y') + "\r\n");
  EXPECT_EQ(ReadAnswer(*Client, "A1").back(), "A1 NO [TOOBIG] Message of 64600 bytes exceeds the size limit");
  // Binary content the store cannot keep as sent.
  const std::string Binary = Big + std::string("\0", 1);
  Client->Send("A2 APPEND INBOX ~{" + std::to_string(Binary.size()) + "+}\r\n" + Binary + "\r\n");
  EXPECT_EQ(ReadAnswer(*Client, "A2").back(), "A2 NO [UNKNOWN-CTE] The mailbox cannot store binary content");
  // MULTIAPPEND whose second message is malformed: the first one's file,
  // written already, goes with the command.
  Client->Send("A3 APPEND INBOX {" + std::to_string(Big.size()) + "+}\r\n" + Big + " (\\Bogus\r\n");
  EXPECT_EQ(ReadAnswer(*Client, "A3").back().substr(0, 6), "A3 BAD");
  // Not for the one over the limit.
  EXPECT_EQ(FilesMade, 2);
  EXPECT_TRUE(MessageFiles().empty());
  // Removed with the command, just after its answer went.
  EXPECT_TRUE(PollUntil([&] { return IncomingFiles().empty(); }));
}

TEST_F(AppendFileTest, ClientGoneMidLiteral_LeavesNoFile) {
  Start();
  auto Client = Login();
  Client->Send("A1 APPEND INBOX {100000}\r\n");
  ASSERT_EQ(Client->ReadLine(), "+ Ready for append literal");
  Client->Send("Subject: cut short\r\n\r\n" + std::string(50000, 'z'));
  // The bytes have started to go to their file...
  ASSERT_TRUE(PollUntil([&] { return !IncomingFiles().empty(); }));
  Client.reset();
  // ...which goes with the connection.
  EXPECT_TRUE(PollUntil([&] { return IncomingFiles().empty(); }));
  EXPECT_TRUE(MessageFiles().empty());
}

TEST_F(AppendFileTest, StoreWithoutTheFileEvent_TakesTheLines) {
  Start();
  // A store that can make the file but not take it: the server reads it.
  Server.OnAppendMessageFile = nullptr;
  auto Client = Login();
  const std::string Literal = "Subject: lines\r\n\r\n" + std::string(3000, 'q');
  EXPECT_TRUE(Append(*Client, "INBOX", Literal).starts_with("A1 OK [APPENDUID "));
  ASSERT_EQ(MessageFiles().size(), 1u);
  EXPECT_EQ(FileText(MessageFiles().front()), StoredForm(Literal));
  EXPECT_EQ(FilesMade, 1);
  // Removed with the command, just after its answer went.
  EXPECT_TRUE(PollUntil([&] { return IncomingFiles().empty(); }));
}

}  // namespace
}  // namespace qx::test
