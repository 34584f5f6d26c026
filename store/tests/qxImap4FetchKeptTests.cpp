// FETCH over the file store: ENVELOPE, BODY and BODYSTRUCTURE kept in
// memory, answered byte for byte as from the text, never for another
// message; and \Seen written once per FETCH, taken back for what was not
// sent.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

const std::string cDate = "\"05-Mar-2025 10:20:30 +0000\"";

// Message shapes whose structure values differ in kind: plain, encoded
// words and address groups, alternatives, an attached message, a header
// alone, parameters continued (RFC 2231) and a base64 attachment.
const std::vector<std::string> cShapes = {
    "From: Ann <ann@example.org>\r\nSubject: Hello\r\n\r\nHi there\r\n",
    "From: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= <g@example.org>\r\nTo: team: a@example.org, b@example.org;\r\n"
    "Cc: \"Quoted \\\"Name\\\"\" <q@example.org>\r\nDate: Wed, 05 Mar 2025 10:20:30 +0000\r\n"
    "Message-ID: <1@example.org>\r\nIn-Reply-To: <0@example.org>\r\nSubject: =?utf-8?B?w6TDtsO8?=\r\n\r\nx\r\n",
    "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nHello\r\n"
    "--b\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<p>Hello</p>\r\n--b--\r\n",
    "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"o\"\r\n\r\n"
    "--o\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
    "--o\r\nContent-Type: message/rfc822\r\n\r\nFrom: inner@example.org\r\nSubject: Inner\r\n\r\ninner text\r\n"
    "--o--\r\n",
    "Subject: header alone\r\nFrom: a@example.org\r\n",
    "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\n"
    "Content-Type: application/octet-stream;\r\n name*0=\"long\";\r\n name*1=\"name.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"r.bin\"\r\n"
    "Content-Language: en\r\n\r\nAAECAwQF\r\n--z--\r\n",
};

class FetchKeptTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    // Counted around the store's own handlers.
    auto Source = Server.OnGetMessageSource;
    Server.OnGetMessageSource = [this, Source](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                               TqxStringList& ALines, const std::string& AName,
                                               const std::string& AMailBox, bool& Success) {
      ++SourceReads;
      Source(Sender, AConnection, ALines, AName, AMailBox, Success);
    };
    auto Update = Server.OnUpdateMessages;
    Server.OnUpdateMessages = [this, Update](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                             TqxImap4MessageList& AMessages, const std::string& AMailBox,
                                             bool& Success) {
      ++Updates;
      UpdatedMessages += AMessages.Count();
      Update(Sender, AConnection, AMessages, AMailBox, Success);
    };
  }

  std::atomic<int> SourceReads{0};
  std::atomic<int> Updates{0};
  std::atomic<int> UpdatedMessages{0};
};

TEST_F(FetchKeptTest, StructureFromMemory_IsTheFreshAnswer_ByteForByte_WithoutReadingAFile) {
  Start();
  auto Client = Login();
  for (const std::string& Shape : cShapes) ASSERT_EQ(Append(*Client, "INBOX " + cDate, Shape), "A1 OK APPEND completed");
  ASSERT_EQ(Exchange(*Client, "S SELECT INBOX").back().rfind("S OK", 0), 0u);
  const int Count = int(cShapes.size());
  const std::string Full = "F UID FETCH 1:* (FLAGS ENVELOPE BODY BODYSTRUCTURE)";

  SourceReads = 0;
  const TLines Fresh = Exchange(*Client, Full);
  ASSERT_EQ(Fresh.back(), "F OK FETCH completed");
  EXPECT_EQ(SourceReads, Count);
  EXPECT_EQ(Server.FetchCacheCount(), size_t(Count));
  EXPECT_GT(Server.FetchCacheBytes(), 0u);

  SourceReads = 0;
  EXPECT_EQ(Exchange(*Client, Full), Fresh);
  EXPECT_EQ(SourceReads, 0);

  // Values rendered by separate FETCHes add up to the same answer.
  Server.SetFetchCacheBudget(0);
  EXPECT_EQ(Server.FetchCacheCount(), 0u);
  Server.SetFetchCacheBudget(TqxImap4FetchCache::cDefaultMaxBytes);
  for (const char* Items : {"ENVELOPE", "BODY", "BODYSTRUCTURE"})
    EXPECT_EQ(Exchange(*Client, std::string("P UID FETCH 1:* ") + Items).back(), "P OK FETCH completed");
  SourceReads = 0;
  EXPECT_EQ(Exchange(*Client, Full), Fresh);
  EXPECT_EQ(SourceReads, 0);

  // With nothing kept, every FETCH reads and renders afresh, alike.
  Server.SetFetchCacheBudget(0);
  SourceReads = 0;
  EXPECT_EQ(Exchange(*Client, Full), Fresh);
  EXPECT_EQ(SourceReads, Count);
}

// A mailbox deleted and made again gives UID 1 to another message of the
// same size, date and file name: only the new UIDVALIDITY tells them
// apart, and the answer is the new message's.
TEST_F(FetchKeptTest, UidGivenAgainUnderANewUidValidity_GetsItsOwnStructure) {
  Start();
  auto Client = Login();
  ASSERT_EQ(Exchange(*Client, "C CREATE Box").back(), "C OK CREATE completed");
  ASSERT_EQ(Append(*Client, "Box " + cDate, "Subject: First\r\n\r\nx\r\n"), "A1 OK APPEND completed");
  ASSERT_EQ(Exchange(*Client, "S SELECT Box").back().rfind("S OK", 0), 0u);
  const TLines First = Exchange(*Client, "F FETCH 1 (UID ENVELOPE)");
  ASSERT_EQ(First.size(), 2u);
  EXPECT_NE(First[0].find("\"First\""), std::string::npos) << First[0];
  ASSERT_EQ(Exchange(*Client, "U CLOSE").back().rfind("U OK", 0), 0u);
  ASSERT_EQ(Exchange(*Client, "D DELETE Box").back(), "D OK DELETE completed");
  ASSERT_EQ(Exchange(*Client, "C CREATE Box").back(), "C OK CREATE completed");
  ASSERT_EQ(Append(*Client, "Box " + cDate, "Subject: Other\r\n\r\nx\r\n"), "A1 OK APPEND completed");
  ASSERT_EQ(Exchange(*Client, "S SELECT Box").back().rfind("S OK", 0), 0u);
  const TLines Again = Exchange(*Client, "F FETCH 1 (UID ENVELOPE)");
  ASSERT_EQ(Again.size(), 2u);
  EXPECT_EQ(Again[0].rfind("* 1 FETCH (UID 1 ", 0), 0u) << Again[0];
  EXPECT_NE(Again[0].find("\"Other\""), std::string::npos) << Again[0];
}

// Every body item that reads messages sets \Seen on all of them in one
// store update (one journal write and sync), streamed from the file or
// rendered from the lines; each answer carries the flag.
TEST_F(FetchKeptTest, SeenForAWholeFetch_IsOneStoreUpdate) {
  const struct {
    const char* Items;
    const char* FirstLine;
  } Cases[] = {
      {"BODY[]", "* 1 FETCH (BODY[] {25}"},                       // streamed from the file
      {"BODY[1]", "* 1 FETCH (BODY[1] {3}"},                       // from the lines
      {"(ENVELOPE RFC822.TEXT)", "* 1 FETCH (ENVELOPE (NIL \"Subject 1\" NIL NIL NIL NIL NIL NIL NIL NIL) "
                                 "RFC822.TEXT {3}"},
  };
  Start();
  auto Client = Login();
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Items);
    ASSERT_EQ(Exchange(*Client, "C CREATE Box").back(), "C OK CREATE completed");
    for (int I = 1; I <= 3; ++I)
      ASSERT_EQ(Append(*Client, "Box", "Subject: Subject " + std::to_string(I) + "\r\n\r\nx\r\n"),
                "A1 OK APPEND completed");
    ASSERT_EQ(Exchange(*Client, "S SELECT Box").back().rfind("S OK", 0), 0u);
    Updates = 0;
    UpdatedMessages = 0;
    const TLines Answer = Exchange(*Client, std::string("F FETCH 1:3 ") + Case.Items);
    ASSERT_EQ(Answer.back(), "F OK FETCH completed");
    EXPECT_EQ(Answer.front(), Case.FirstLine);
    int Marked = 0;
    for (const std::string& Line : Answer) Marked += Line.find("FLAGS (\\Seen \\Recent)") != std::string::npos;
    EXPECT_EQ(Marked, 3);
    EXPECT_EQ(Updates, 1);
    EXPECT_EQ(UpdatedMessages, 3);
    // Read again: nothing more to write.
    EXPECT_EQ(Exchange(*Client, std::string("G FETCH 1:3 ") + Case.Items).back(), "G OK FETCH completed");
    EXPECT_EQ(Updates, 1);
    EXPECT_EQ(Exchange(*Client, "U CLOSE").back().rfind("U OK", 0), 0u);
    EXPECT_EQ(StoredMessagesWithoutRecent(Root + "/tester/Box/"),
              (std::vector<std::pair<uint32_t, std::string>>{{1, "\\Seen"}, {2, "\\Seen"}, {3, "\\Seen"}}));
    ASSERT_EQ(Exchange(*Client, "D DELETE Box").back(), "D OK DELETE completed");
  }
}

// A part that cannot be decoded ends the FETCH: the messages before it
// were sent and stay read; it and those after it were not, and lose the
// \Seen the FETCH had set, in one more update.
TEST_F(FetchKeptTest, UnknownTransferEncoding_TakesSeenBackFromWhatWasNotSent) {
  Server.SetExtensions(TqxImap4Extensions::All());
  Start();
  auto Client = Login();
  const std::string Good = "MIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n";
  const std::string Bad = "MIME-Version: 1.0\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 x\r\n";
  for (const std::string* Message : {&Good, &Bad, &Good})
    ASSERT_EQ(Append(*Client, "INBOX", *Message).rfind("A1 OK", 0), 0u);
  ASSERT_EQ(Exchange(*Client, "S SELECT INBOX").back().rfind("S OK", 0), 0u);
  Updates = 0;
  EXPECT_EQ(Exchange(*Client, "F FETCH 1:3 (BINARY[1])"),
            (TLines{"* 1 FETCH (BINARY[1] ~{3}", std::string("\0\1\2 FLAGS (\\Seen \\Recent))", 26),
                    "F NO [UNKNOWN-CTE] Can't decode the part's content transfer encoding"}));
  EXPECT_EQ(Updates, 2);  // set for all; taken back from 2 and 3 together
  EXPECT_EQ(Exchange(*Client, "G FETCH 1:3 FLAGS"),
            (TLines{"* 1 FETCH (FLAGS (\\Seen \\Recent))", "* 2 FETCH (FLAGS (\\Recent))", "* 3 FETCH (FLAGS (\\Recent))",
                    "G OK FETCH completed"}));
  EXPECT_EQ(StoredMessagesWithoutRecent(UserDir), (std::vector<std::pair<uint32_t, std::string>>{
                                                      {1, "\\Seen"}, {2, ""}, {3, ""}}));
}

}  // namespace
}  // namespace qx::test
