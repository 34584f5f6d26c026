// UTF8=ACCEPT (RFC 6855): after ENABLE, mailbox names are UTF-8 both ways
// and quoted strings may carry UTF-8; before it, and in other sessions,
// everything stays as RFC 3501 has it. The store names mailboxes the same
// either way.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

class Utf8AcceptTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  std::unique_ptr<TImapClient> Enabled() {
    auto Client = Login();
    EXPECT_EQ(Exchange(*Client, "E ENABLE UTF8=ACCEPT"), (TLines{"* ENABLED UTF8=ACCEPT", "E OK ENABLE completed"}));
    return Client;
  }
};

TEST_F(Utf8AcceptTest, MailBoxNames_Utf8AfterEnable_ModifiedUtf7Elsewhere) {
  Start();
  auto Plain = Login();
  auto Utf8 = Enabled();
  EXPECT_EQ(Exchange(*Utf8, "C1 CREATE \"caf\xC3\xA9\""), (TLines{"C1 OK CREATE completed"}));
  EXPECT_EQ(Exchange(*Plain, "C2 CREATE \"&AOk-t&AOk-\""), (TLines{"C2 OK CREATE completed"}));
  // The same native names on disk, whoever made them.
  EXPECT_TRUE(std::filesystem::is_directory(UserDir + "caf\xC3\xA9"));
  EXPECT_TRUE(std::filesystem::is_directory(UserDir + "\xC3\xA9t\xC3\xA9"));

  EXPECT_EQ(Exchange(*Utf8, "L1 LIST \"\" \"*\xC3\xA9*\""),
            (TLines{"* LIST (\\HasNoChildren) \"/\" \"caf\xC3\xA9\"", "* LIST (\\HasNoChildren) \"/\" \"\xC3\xA9t\xC3\xA9\"",
                    "L1 OK LIST completed"}));
  EXPECT_EQ(Exchange(*Plain, "L2 LIST \"\" \"*&AOk-*\""),
            (TLines{"* LIST (\\HasNoChildren) \"/\" \"caf&AOk-\"", "* LIST (\\HasNoChildren) \"/\" \"&AOk-t&AOk-\"",
                    "L2 OK LIST completed"}));
  EXPECT_EQ(Exchange(*Utf8, "S1 STATUS \"\xC3\xA9t\xC3\xA9\" (MESSAGES)"),
            (TLines{"* STATUS \"\xC3\xA9t\xC3\xA9\" (MESSAGES 0)", "S1 OK STATUS completed"}));
  // Once enabled a name is taken as it is written: "&" is no shift.
  EXPECT_EQ(Exchange(*Utf8, "S2 STATUS \"&AOk-t&AOk-\" (MESSAGES)"),
            (TLines{"S2 NO [NONEXISTENT] Mailbox does not exist"}));

  const struct {
    const char* Name;
    TImapClient* Client;
    std::string Command;
    TLines Answer;
  } Refused[] = {
      {"8-bit before ENABLE", Plain.get(), "B1 CREATE \"caf\xC3\xA9\"", {"B1 BAD CREATE parse error"}},
      {"8-bit atom after it", Utf8.get(), "B2 CREATE caf\xC3\xA9", {"B2 BAD CREATE parse error"}},
      {"bytes that are no UTF-8", Utf8.get(), "B3 CREATE \"caf\xE9\"", {"B3 BAD CREATE parse error"}},
  };
  for (const auto& Case : Refused) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Exchange(*Case.Client, Case.Command), Case.Answer);
  }
}

TEST_F(Utf8AcceptTest, SearchAndAppend_AfterEnable) {
  Start();
  auto Plain = Login();
  EXPECT_TRUE(Append(*Plain, "INBOX", "Subject: =?utf-8?q?caf=C3=A9?=\r\n\r\nx\r\n").starts_with("A1 OK"));
  // UTF8 (literal8) is for sessions that enabled it.
  Plain->Send("A2 APPEND INBOX UTF8 (~{5+}\r\nS: x\r\n)\r\n");
  EXPECT_EQ(ReadAnswer(*Plain, "A2"), (TLines{"A2 BAD APPEND parse error"}));

  auto Utf8 = Enabled();
  EXPECT_EQ(Exchange(*Utf8, "E2 ENABLE UTF8=ACCEPT"), (TLines{"* ENABLED", "E2 OK ENABLE completed"}));
  const std::string Message = "Subject: \xC3\xA9t\xC3\xA9\r\n\r\n";
  Utf8->Send("A3 APPEND INBOX (\\Seen) UTF8 (~{" + std::to_string(Message.size()) + "+}\r\n" + Message + ")\r\n");
  EXPECT_TRUE(ReadAnswer(*Utf8, "A3").back().starts_with("A3 OK [APPENDUID "));
  Utf8->Send("A4 APPEND INBOX UTF8 ({6}\r\n");
  EXPECT_EQ(Utf8->ReadLine(), "+ Ready for append literal");
  Utf8->Send("S: y\r\n)\r\n");
  EXPECT_TRUE(Utf8->ReadLine().starts_with("A4 OK [APPENDUID "));

  EXPECT_EQ(Exchange(*Utf8, "S SELECT INBOX").front(), "* 3 EXISTS");
  EXPECT_EQ(Exchange(*Utf8, "S1 SEARCH SUBJECT \"caf\xC3\xA9\""), (TLines{"* SEARCH 1", "S1 OK SEARCH completed"}));
  EXPECT_EQ(Exchange(*Utf8, "S2 SEARCH SEEN"), (TLines{"* SEARCH 2", "S2 OK SEARCH completed"}));
  // RFC 6855 3: no CHARSET once every string is UTF-8.
  EXPECT_EQ(Exchange(*Utf8, "S3 SEARCH CHARSET UTF-8 ALL"),
            (TLines{"S3 BAD SEARCH CHARSET is not allowed after ENABLE UTF8=ACCEPT"}));
  EXPECT_EQ(Exchange(*Plain, "S SELECT INBOX").back(), "S OK [READ-WRITE] SELECT completed");
  EXPECT_EQ(Exchange(*Plain, "S4 SEARCH CHARSET UTF-8 ALL"), (TLines{"* SEARCH 1 2 3", "S4 OK SEARCH completed"}));
}

TEST_F(Utf8AcceptTest, SwitchedOff_NotAdvertised_NothingEnabled) {
  Server.SetExtensions(TqxImap4Extensions::FromBits(TqxImap4Extensions::All().Bits() &
                                                    ~TqxImap4Extensions{TqxImap4Extension::exUtf8Accept}.Bits()));
  Start();
  auto Client = Login();
  EXPECT_EQ(Exchange(*Client, "C CAPABILITY").front().find("UTF8=ACCEPT"), std::string::npos);
  EXPECT_EQ(Exchange(*Client, "E ENABLE UTF8=ACCEPT"), (TLines{"* ENABLED", "E OK ENABLE completed"}));
  EXPECT_EQ(Exchange(*Client, "C1 CREATE \"caf\xC3\xA9\""), (TLines{"C1 BAD CREATE parse error"}));
}

}  // namespace
}  // namespace qx::test
