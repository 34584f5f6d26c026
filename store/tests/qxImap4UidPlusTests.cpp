// UIDPLUS (RFC 4315) against the file store: the UIDs APPEND and COPY gave,
// UID EXPUNGE, and nothing of it while the extension is off.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

const std::string cMessage = "Subject: hi\r\n\r\nbody\r\n";

class UidPlusTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions({TqxImap4Extension::exUidPlus});
  }
  // The UIDVALIDITY a SELECT of AMailBox reports.
  static std::string Validity(TImapClient& AClient, const std::string& AMailBox) {
    for (const std::string& Line : Exchange(AClient, "V SELECT " + AMailBox)) {
      std::smatch Match;
      if (std::regex_match(Line, Match, std::regex(R"(\* OK \[UIDVALIDITY (\d+)\].*)"))) return Match[1];
    }
    return "<none>";
  }
};

TEST_F(UidPlusTest, Capability_OffersItOnlyWhileSwitchedOn) {
  Start();
  auto Client = Connect();
  EXPECT_EQ(Exchange(*Client, "C1 CAPABILITY").front(),
            "* CAPABILITY IMAP4REV1 AUTH=PLAIN AUTH=CRAM-MD5 AUTH=NTLM SASL-IR UIDPLUS");
  Server.SetExtensions({});
  EXPECT_EQ(Exchange(*Client, "C2 CAPABILITY").front(),
            "* CAPABILITY IMAP4REV1 AUTH=PLAIN AUTH=CRAM-MD5 AUTH=NTLM SASL-IR");
}

TEST_F(UidPlusTest, AppendAndCopy_TellTheUidsTheyGave) {
  Start();
  auto Client = Login();
  ASSERT_EQ(Exchange(*Client, "C1 CREATE Archive").back(), "C1 OK CREATE completed");
  const std::string Inbox = Validity(*Client, "INBOX");
  const std::string Archive = Validity(*Client, "Archive");
  // Archive stays selected: the appends to INBOX bring no EXISTS.
  for (int I = 1; I <= 5; ++I)
    EXPECT_EQ(Append(*Client, "INBOX", cMessage), "A1 OK [APPENDUID " + Inbox + " " + std::to_string(I) + "] APPEND completed");
  ASSERT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Client, "D1 STORE 3 +FLAGS.SILENT (\\Deleted)").back(), "D1 OK STORE completed");
  ASSERT_EQ(Exchange(*Client, "D2 EXPUNGE").back(), "D2 OK EXPUNGE completed");

  const struct {
    const char* Request;
    std::string Answer;
  } Cases[] = {
      {"C2 COPY 1:* Archive", "C2 OK [COPYUID " + Archive + " 1:2,4:5 1:4] COPY completed"},
      {"C3 UID COPY 4 Archive", "C3 OK [COPYUID " + Archive + " 4 5] COPY completed"},
      {"C4 UID COPY 5,1 Archive", "C4 OK [COPYUID " + Archive + " 1,5 6:7] COPY completed"},
      // Nothing named: nothing copied, no code.
      {"C5 UID COPY 30:40 Archive", "C5 OK COPY completed"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Request);
    EXPECT_EQ(Exchange(*Client, Case.Request).back(), Case.Answer);
  }
}

TEST_F(UidPlusTest, UidExpunge_RemovesOnlyTheDeletedMessagesInTheSet) {
  Start();
  auto Client = Login();
  for (int I = 0; I < 4; ++I) ASSERT_EQ(Append(*Client, "INBOX", cMessage).rfind("A1 OK", 0), 0u);
  ASSERT_EQ(Exchange(*Client, "S1 SELECT INBOX").back(), "S1 OK [READ-WRITE] SELECT completed");
  ASSERT_EQ(Exchange(*Client, "D1 STORE 1:3 +FLAGS.SILENT (\\Deleted)").back(), "D1 OK STORE completed");
  EXPECT_EQ(Exchange(*Client, "E1 UID EXPUNGE 2:4"), (TLines{"* 2 EXPUNGE", "* 2 EXPUNGE", "E1 OK UID EXPUNGE completed"}));
  EXPECT_EQ(Exchange(*Client, "E2 UID EXPUNGE 1:"), (TLines{"E2 BAD UID EXPUNGE parse error"}));
  EXPECT_EQ(Exchange(*Client, "F1 UID FETCH 1:* (FLAGS)"),
            (TLines{"* 1 FETCH (FLAGS (\\Deleted \\Recent) UID 1)", "* 2 FETCH (FLAGS (\\Recent) UID 4)",
                    "F1 OK FETCH completed"}));

  Server.SetExtensions({});
  EXPECT_EQ(Exchange(*Client, "E3 UID EXPUNGE 1"), (TLines{"E3 BAD Invalid command: UID EXPUNGE"}));
  EXPECT_EQ(Append(*Client, "INBOX", cMessage), "* 3 EXISTS");
}

}  // namespace
}  // namespace qx::test
