// BINARY (RFC 3516) through the server: FETCH of decoded parts, the
// UNKNOWN-CTE refusal, APPEND of a literal8, and the extension switched off.

#include <gtest/gtest.h>

#include <string>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

const std::string Message =
    "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n"
    "--b\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 x\r\n"
    "--b--\r\n";

class BinaryTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  std::unique_ptr<TImapClient> Selected() {
    auto Client = Login();
    EXPECT_TRUE(Append(*Client, "INBOX", Message).starts_with("A1 OK"));
    EXPECT_EQ(Exchange(*Client, "S SELECT INBOX").back(), "S OK [READ-WRITE] SELECT completed");
    return Client;
  }
};

TEST_F(BinaryTest, Fetch_DecodedLiteral8_SeenSet_UnknownCteRefused) {
  Start();
  auto Client = Selected();
  EXPECT_NE(Exchange(*Client, "C CAPABILITY").front().find(" BINARY"), std::string::npos);
  EXPECT_EQ(Exchange(*Client, "F1 FETCH 1 (BINARY.PEEK[1] BINARY.SIZE[1])"),
            (TLines{"* 1 FETCH (BINARY[1] ~{3}", std::string("\0\1\2 BINARY.SIZE[1] 3)", 21), "F1 OK FETCH completed"}));
  // A part that cannot be decoded is not read: \Seen stays off.
  EXPECT_EQ(Exchange(*Client, "F0 FETCH 1 (BINARY[2])"),
            (TLines{"F0 NO [UNKNOWN-CTE] Can't decode the part's content transfer encoding"}));
  EXPECT_EQ(Exchange(*Client, "F0 FETCH 1 FLAGS"), (TLines{"* 1 FETCH (FLAGS (\\Recent))", "F0 OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "F2 UID FETCH 1 (FLAGS BINARY[1]<1.1>)"),
            (TLines{"* 1 FETCH (FLAGS (\\Seen \\Recent) BINARY[1]<1> {1}", "\1 UID 1)", "F2 OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "F3 FETCH 1 BINARY.SIZE[2]"),
            (TLines{"F3 NO [UNKNOWN-CTE] Can't decode the part's content transfer encoding"}));
  // BODY[] of the same part is as it ever was.
  EXPECT_EQ(Exchange(*Client, "F4 FETCH 1 BODY.PEEK[2]"),
            (TLines{"* 1 FETCH (BODY[2] {11}", "begin 644 x)", "F4 OK FETCH completed"}));
  EXPECT_EQ(Exchange(*Client, "F5 FETCH 1 BINARY.PEEK[1.MIME]"), (TLines{"F5 BAD FETCH parse error"}));
}

TEST_F(BinaryTest, AppendLiteral8_KeptWhenLinesHoldIt_RefusedWithNul) {
  Start();
  auto Client = Login();
  // 8-bit bytes in CR LF lines are kept.
  Client->Send("A1 APPEND INBOX ~{13+}\r\nS: \xE9t\xE9\r\n\r\nx\r\n\r\n");
  EXPECT_TRUE(Client->ReadLine().starts_with("A1 OK [APPENDUID "));
  Client->Send("A2 APPEND INBOX ~{7}\r\n");
  EXPECT_EQ(Client->ReadLine(), "+ Ready for append literal");
  Client->Send(std::string("S: x\r\n\0\r\n", 9));
  EXPECT_EQ(Client->ReadLine(), "A2 NO [UNKNOWN-CTE] The mailbox cannot store binary content");
  Client->Send("A3 APPEND INBOX ~{6+}\r\nab\ncd\r\n\r\n");
  EXPECT_EQ(Client->ReadLine(), "A3 NO [UNKNOWN-CTE] The mailbox cannot store binary content");
  EXPECT_EQ(Exchange(*Client, "T STATUS INBOX (MESSAGES)"),
            (TLines{"* STATUS \"INBOX\" (MESSAGES 1)", "T OK STATUS completed"}));
}

// A literal8 is APPEND data only (RFC 3516 4.2): elsewhere BAD, a
// synchronising one before the client sends its bytes, and the session
// goes on.
TEST_F(BinaryTest, Literal8_OutsideAppend_BadBeforeItsBytes) {
  Start();
  auto Client = Selected();
  const struct {
    std::string Send;
    TLines Answer;
  } Cases[] = {
      {"A1 CREATE ~{4}", {"A1 BAD CREATE takes no literal8"}},
      {"A2 SEARCH TEXT ~{1}", {"A2 BAD SEARCH takes no literal8"}},
      {"A3 UID SEARCH TEXT ~{1+}\r\nx", {"A3 BAD UID SEARCH takes no literal8"}},
      {"A4 STATUS (~{5+}\r\nINBOX) (MESSAGES)", {"A4 BAD STATUS takes no literal8"}},
      {"A5 SELECT {5+}\r\nINBOX X ~{1+}\r\nx", {"A5 BAD SELECT takes no literal8"}},
      // A "~" glued to an atom announces nothing.
      {"A6 SEARCH TEXT a~", {"* SEARCH", "A6 OK SEARCH completed"}},
      {"A7 NOOP", {"A7 OK NOOP completed"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Send);
    Client->Send(Case.Send + "\r\n");
    EXPECT_EQ(Client->ReadLines(Case.Answer.size()), Case.Answer);
  }
  Client->Send("A8 APPEND INBOX ~{13+}\r\nSubject: \r\n\r\n\r\n");
  const std::string Appended = ReadAnswer(*Client, "A8").back();
  EXPECT_TRUE(Appended.starts_with("A8 OK [APPENDUID ")) << Appended;
}

TEST_F(BinaryTest, SwitchedOff_NotAdvertised_ItemsAndLiteral8Bad) {
  Server.SetExtensions(TqxImap4Extensions::FromBits(TqxImap4Extensions::All().Bits() &
                                                    ~TqxImap4Extensions{TqxImap4Extension::exBinary}.Bits()));
  Start();
  auto Client = Selected();
  EXPECT_EQ(Exchange(*Client, "C CAPABILITY").front().find(" BINARY"), std::string::npos);
  for (const char* Items : {"BINARY[1]", "BINARY.PEEK[1]", "(UID BINARY.SIZE[1])"}) {
    SCOPED_TRACE(Items);
    EXPECT_EQ(Exchange(*Client, std::string("F FETCH 1 ") + Items), (TLines{"F BAD FETCH parse error"}));
  }
  Client->Send("A2 APPEND INBOX ~{3}\r\n");
  EXPECT_EQ(Client->ReadLine(), "A2 BAD APPEND parse error");
}

}  // namespace
}  // namespace qx::test
