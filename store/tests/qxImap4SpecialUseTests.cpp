// SPECIAL-USE and CREATE-SPECIAL-USE (RFC 6154) against the file store: the
// use given at CREATE is kept in the mailbox info and shown by LIST.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

class SpecialUseTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
};

TEST_F(SpecialUseTest, CreateWithUse_IsKeptAndListed) {
  Start();
  auto Client = Login();
  const struct {
    const char* Request;
    TLines Answer;
  } Cases[] = {
      {"C1 CREATE MySpecialArchive (USE (\\Archive))", {"C1 OK CREATE completed"}},
      {"C2 CREATE Sent (use (\\sent \\Sent \\Junk))", {"C2 OK CREATE completed"}},
      {"C3 CREATE Plain", {"C3 OK CREATE completed"}},
      {"C4 CREATE Stuff (USE (\\Important))", {"C4 NO [USEATTR] \\Important is no special use of this server"}},
      {"C5 CREATE Stuff (USE \\Sent)", {"C5 BAD CREATE parse error"}},
      {"C6 CREATE Stuff (FOO (\\Sent))", {"C6 BAD CREATE parse error"}},
      {"C7 CREATE Stuff (USE (\\Sent)) X", {"C7 BAD CREATE parse error"}},
      {"L1 LIST \"\" *",
       {"* LIST (\\HasNoChildren) \"/\" \"INBOX\"", "* LIST (\\Archive \\HasNoChildren) \"/\" \"MySpecialArchive\"",
        "* LIST (\\HasNoChildren) \"/\" \"Plain\"", "* LIST (\\Sent \\Junk \\HasNoChildren) \"/\" \"Sent\"",
        "L1 OK LIST completed"}},
      {"L2 LIST (SPECIAL-USE) \"\" *",
       {"* LIST (\\Archive \\HasNoChildren) \"/\" \"MySpecialArchive\"",
        "* LIST (\\Sent \\Junk \\HasNoChildren) \"/\" \"Sent\"", "L2 OK LIST completed"}},
      {"L3 LIST \"\" (Plain Sent) RETURN (SPECIAL-USE SUBSCRIBED)",
       {"* LIST (\\HasNoChildren) \"/\" \"Plain\"", "* LIST (\\Sent \\Junk \\HasNoChildren) \"/\" \"Sent\"",
        "L3 OK LIST completed"}},
      // The use survives a SUBSCRIBE, which writes the mailbox info again.
      {"S1 SUBSCRIBE Sent", {"S1 OK SUBSCRIBE completed"}},
      {"L4 LIST (SUBSCRIBED SPECIAL-USE) \"\" *",
       {"* LIST (\\Sent \\Junk \\Subscribed \\HasNoChildren) \"/\" \"Sent\"", "L4 OK LIST completed"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Request);
    EXPECT_EQ(Exchange(*Client, Case.Request), Case.Answer);
  }
  EXPECT_FALSE(std::filesystem::exists(UserDir + "Stuff"));
}

TEST_F(SpecialUseTest, UseTheStoreCannotKeep_LeavesNoMailboxBehind) {
  Server.OnUpdateMailBox = [](TqxImap4Server&, TqxImap4CommandConnection&, TqxImap4MailBoxItem&, bool& Success) {
    Success = false;
  };
  Start();
  auto Client = Login();
  EXPECT_EQ(Exchange(*Client, "C1 CREATE Sent (USE (\\Sent))"), (TLines{"C1 NO Access denied"}));
  EXPECT_EQ(Exchange(*Client, "L1 LIST \"\" Sent"), (TLines{"L1 OK LIST completed"}));
  EXPECT_EQ(Exchange(*Client, "C2 CREATE Sent"), (TLines{"C2 OK CREATE completed"}));
}

TEST_F(SpecialUseTest, SwitchedOff_NeitherListedNorAccepted) {
  Start();
  auto Client = Login();
  ASSERT_EQ(Exchange(*Client, "C1 CREATE Sent (USE (\\Sent))").back(), "C1 OK CREATE completed");
  Server.SetExtensions(TqxImap4Extensions{TqxImap4Extension::exListExtended});
  EXPECT_EQ(Exchange(*Client, "L1 LIST \"\" Sent"), (TLines{"* LIST () \"/\" \"Sent\"", "L1 OK LIST completed"}));
  for (const char* Request : {"L LIST (SPECIAL-USE) \"\" *", "L LIST \"\" * RETURN (SPECIAL-USE)",
                              "L CREATE Drafts (USE (\\Drafts))"}) {
    SCOPED_TRACE(Request);
    const std::string Command = std::string(Request).substr(2, std::string(Request).find(' ', 2) - 2);
    EXPECT_EQ(Exchange(*Client, Request), (TLines{"L BAD " + Command + " parse error"}));
  }
}

}  // namespace
}  // namespace qx::test
