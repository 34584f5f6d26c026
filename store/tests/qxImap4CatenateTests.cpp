// CATENATE (RFC 4469): APPEND of a message put together from literal text
// and parts of the user's own messages named by relative IMAP URLs
// (RFC 5092); BADURL for any URL that cannot be followed, with nothing kept.

#include <gtest/gtest.h>

#include <string>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

const std::string Original =
    "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nfirst part\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nsecond\r\n"
    "--b--\r\n";

class CatenateTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  // A logged-in client with Original as INBOX's UID 1; its UIDVALIDITY.
  std::unique_ptr<TImapClient> WithOriginal(std::string& AValidity) {
    auto Client = Login();
    const std::string Answer = Append(*Client, "INBOX", Original);
    EXPECT_TRUE(Answer.starts_with("A1 OK [APPENDUID ")) << Answer;
    AValidity = Answer.substr(17, Answer.find(' ', 17) - 17);
    return Client;
  }
  static std::string Text(const std::string& AText) {
    return "TEXT {" + std::to_string(AText.size()) + "+}\r\n" + AText;
  }
  TLines Body(TImapClient& AClient, int ANumber) {
    EXPECT_EQ(Exchange(AClient, "S EXAMINE INBOX").back(), "S OK [READ-ONLY] EXAMINE completed");
    return Exchange(AClient, "F FETCH " + std::to_string(ANumber) + " BODY.PEEK[]");
  }
};

TEST_F(CatenateTest, TextAndUrls_PutTogetherInOrder) {
  Start();
  std::string Validity;
  auto Client = WithOriginal(Validity);
  Client->Send("C1 APPEND INBOX (\\Seen) CATENATE (" + Text("Subject: new\r\n\r\n") +
               " URL \"/INBOX;UIDVALIDITY=" + Validity + "/;UID=1/;SECTION=1\" " + Text("|") +
               " URL \"/INBOX/;UID=1/;SECTION=2/;PARTIAL=1.3\" URL \"/INBOX/;uid=1/;section=HEADER.FIELDS%20(Subject)\")\r\n");
  const TLines Answer = ReadAnswer(*Client, "C1");
  ASSERT_EQ(Answer.size(), 1u);
  EXPECT_TRUE(Answer[0].starts_with("C1 OK [APPENDUID " + Validity + " 2]")) << Answer[0];
  EXPECT_EQ(Body(*Client, 2), (TLines{"* 2 FETCH (BODY[] {48}", "Subject: new", "", "first part|ecoSubject: parts", "",
                                      ")", "F OK FETCH completed"}));
}

TEST_F(CatenateTest, SynchronisingText_AskedForInsideTheList) {
  Start();
  std::string Validity;
  auto Client = WithOriginal(Validity);
  Client->Send("C1 APPEND INBOX CATENATE (URL \"/INBOX/;UID=1/;SECTION=HEADER\" TEXT {6}\r\n");
  EXPECT_EQ(Client->ReadLine(), "+ Ready for append literal");
  Client->Send("body\r\n TEXT {3}\r\n");
  EXPECT_EQ(Client->ReadLine(), "+ Ready for append literal");
  Client->Send("x\r\n)\r\n");
  EXPECT_TRUE(Client->ReadLine().starts_with("C1 OK [APPENDUID "));
  // "UTF8 (" and "CATENATE (" are the only lists a message literal opens.
  Client->Send("C2 APPEND INBOX (\\Seen {3}\r\n");
  EXPECT_EQ(Client->ReadLine(), "C2 BAD APPEND parse error");
}

TEST_F(CatenateTest, BadUrls_NoBadUrl_NothingKept) {
  Start();
  std::string Validity;
  auto Client = WithOriginal(Validity);
  for (const std::string Url : {"imap://tester@localhost/INBOX/;UID=1", "/INBOX;UIDVALIDITY=1/;UID=1",
                                "/INBOX/;UID=9", "/Nowhere/;UID=1", "/INBOX/;UID=1/;SECTION=9",
                                "/INBOX/;UID=1/;URLAUTH=anonymous", "/INBOX/;UID=0"}) {
    SCOPED_TRACE(Url);
    Client->Send("C1 APPEND INBOX CATENATE (" + Text("a") + " URL \"" + Url + "\")\r\n");
    const TLines Answer = ReadAnswer(*Client, "C1");
    ASSERT_EQ(Answer.size(), 1u);
    EXPECT_TRUE(Answer[0].starts_with("C1 NO [BADURL " + Url + "] ")) << Answer[0];
  }
  EXPECT_EQ(Exchange(*Client, "T STATUS INBOX (MESSAGES)"),
            (TLines{"* STATUS \"INBOX\" (MESSAGES 1)", "T OK STATUS completed"}));
}

TEST_F(CatenateTest, MalformedOrSwitchedOff_Bad) {
  Start();
  std::string Validity;
  auto Client = WithOriginal(Validity);
  for (const std::string Parts : {"()", "(TEXT)", "(URL)", "(FOO \"x\")", "(TEXT \"quoted\")"}) {
    SCOPED_TRACE(Parts);
    EXPECT_EQ(Exchange(*Client, "C1 APPEND INBOX CATENATE " + Parts), (TLines{"C1 BAD APPEND parse error"}));
  }
  Server.SetExtensions(TqxImap4Extensions::FromBits(TqxImap4Extensions::All().Bits() &
                                                    ~TqxImap4Extensions{TqxImap4Extension::exCatenate}.Bits()));
  EXPECT_EQ(Exchange(*Client, "C CAPABILITY").front().find("CATENATE"), std::string::npos);
  Client->Send("C2 APPEND INBOX CATENATE (" + Text("a") + ")\r\n");
  EXPECT_EQ(ReadAnswer(*Client, "C2"), (TLines{"C2 BAD APPEND parse error"}));
}

}  // namespace
}  // namespace qx::test
