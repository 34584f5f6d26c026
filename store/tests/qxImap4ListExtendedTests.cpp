// LIST-EXTENDED (RFC 5258) and LIST-STATUS (RFC 5819) against the file
// store, over a tree shaped like the RFC's examples.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/tests/qxImap4FileStoreTestSupport.h"

namespace qx::test {
namespace {

using TLines = std::vector<std::string>;

struct TExchange {
  const char* Request;
  TLines Answer;
};

class ListExtendedTest : public FileStoreImapTest {
protected:
  void SetUp() override {
    FileStoreImapTest::SetUp();
    Server.SetExtensions(TqxImap4Extensions::All());
  }
  // Fruit/Banana, Tofu, Vegetable and Vegetable/Broccoli subscribed; one
  // unseen message in INBOX, one seen in Tofu.
  std::unique_ptr<TImapClient> Tree() {
    Start();
    auto Client = Login();
    for (const char* Name :
         {"Fruit", "Fruit/Apple", "Fruit/Banana", "Tofu", "Vegetable", "Vegetable/Broccoli", "Vegetable/Corn"})
      EXPECT_EQ(Exchange(*Client, std::string("C CREATE ") + Name).back(), "C OK CREATE completed");
    for (const char* Name : {"Fruit/Banana", "Tofu", "Vegetable", "Vegetable/Broccoli"})
      EXPECT_EQ(Exchange(*Client, std::string("S SUBSCRIBE ") + Name).back(), "S OK SUBSCRIBE completed");
    EXPECT_EQ(Append(*Client, "INBOX", "Subject: a\r\n\r\nx\r\n").rfind("A1 OK", 0), 0u);
    EXPECT_EQ(Append(*Client, "Tofu (\\Seen)", "Subject: b\r\n\r\ny\r\n").rfind("A1 OK", 0), 0u);
    return Client;
  }
  void Check(TImapClient& AClient, const std::vector<TExchange>& ACases) {
    for (const TExchange& Case : ACases) {
      SCOPED_TRACE(Case.Request);
      EXPECT_EQ(Exchange(AClient, Case.Request), Case.Answer);
    }
  }
};

TEST_F(ListExtendedTest, SelectionAndReturnOptions_ListWhatTheyAskFor) {
  auto Client = Tree();
  Check(*Client,
        {
            {"L1 LIST (SUBSCRIBED) \"\" *",
             {"* LIST (\\Subscribed \\HasNoChildren) \"/\" \"Fruit/Banana\"",
              "* LIST (\\Subscribed \\HasNoChildren) \"/\" \"Tofu\"",
              "* LIST (\\Subscribed \\HasChildren) \"/\" \"Vegetable\"",
              "* LIST (\\Subscribed \\HasNoChildren) \"/\" \"Vegetable/Broccoli\"", "L1 OK LIST completed"}},
            // Without RECURSIVEMATCH a parent that is not subscribed stays out.
            {"L2 LIST (SUBSCRIBED) \"\" %",
             {"* LIST (\\Subscribed \\HasNoChildren) \"/\" \"Tofu\"",
              "* LIST (\\Subscribed \\HasChildren) \"/\" \"Vegetable\"", "L2 OK LIST completed"}},
            {"L3 LIST (SUBSCRIBED RECURSIVEMATCH) \"\" % RETURN (CHILDREN)",
             {"* LIST (\\HasChildren) \"/\" \"Fruit\" (\"CHILDINFO\" (\"SUBSCRIBED\"))",
              "* LIST (\\Subscribed \\HasNoChildren) \"/\" \"Tofu\"",
              "* LIST (\\Subscribed \\HasChildren) \"/\" \"Vegetable\" (\"CHILDINFO\" (\"SUBSCRIBED\"))",
              "L3 OK LIST completed"}},
            // The subscribed descendants are listed themselves: no CHILDINFO.
            {"L4 LIST (SUBSCRIBED RECURSIVEMATCH) \"\" Vegetable*",
             {"* LIST (\\Subscribed \\HasChildren) \"/\" \"Vegetable\"",
              "* LIST (\\Subscribed \\HasNoChildren) \"/\" \"Vegetable/Broccoli\"", "L4 OK LIST completed"}},
            {"L5 LIST () \"\" (INBOX \"Tofu\") RETURN (SUBSCRIBED)",
             {"* LIST (\\HasNoChildren) \"/\" \"INBOX\"", "* LIST (\\Subscribed \\HasNoChildren) \"/\" \"Tofu\"",
              "L5 OK LIST completed"}},
            // Several patterns, each mailbox once, in the store's order.
            {"L6 LIST (REMOTE) \"\" (% Fruit Fruit/*)",
             {"* LIST (\\HasNoChildren) \"/\" \"INBOX\"", "* LIST (\\HasChildren) \"/\" \"Fruit\"",
              "* LIST (\\HasNoChildren) \"/\" \"Fruit/Apple\"", "* LIST (\\HasNoChildren) \"/\" \"Fruit/Banana\"",
              "* LIST (\\HasNoChildren) \"/\" \"Tofu\"", "* LIST (\\HasChildren) \"/\" \"Vegetable\"",
              "L6 OK LIST completed"}},
            {"L7 LIST \"Vegetable/\" (C% B%)",
             {"* LIST (\\HasNoChildren) \"/\" \"Vegetable/Broccoli\"",
              "* LIST (\\HasNoChildren) \"/\" \"Vegetable/Corn\"", "L7 OK LIST completed"}},
            {"L8 LIST () \"\" \"\"", {"* LIST (\\Noselect) \"/\" \"\"", "L8 OK LIST completed"}},
            // LSUB keeps its own answer.
            {"L9 LSUB \"\" %",
             {"* LSUB (\\Noselect) \"/\" \"Fruit\"", "* LSUB () \"/\" \"Tofu\"", "* LSUB () \"/\" \"Vegetable\"",
              "L9 OK LSUB completed"}},
        });
}

TEST_F(ListExtendedTest, ListStatus_FollowsEveryListLineWithItsStatus) {
  auto Client = Tree();
  Check(*Client, {
                     {"L1 LIST \"\" % RETURN (STATUS (MESSAGES UNSEEN))",
                      {"* LIST (\\HasNoChildren) \"/\" \"INBOX\"", "* STATUS \"INBOX\" (MESSAGES 1 UNSEEN 1)",
                       "* LIST (\\HasChildren) \"/\" \"Fruit\"", "* STATUS \"Fruit\" (MESSAGES 0 UNSEEN 0)",
                       "* LIST (\\HasNoChildren) \"/\" \"Tofu\"", "* STATUS \"Tofu\" (MESSAGES 1 UNSEEN 0)",
                       "* LIST (\\HasChildren) \"/\" \"Vegetable\"", "* STATUS \"Vegetable\" (MESSAGES 0 UNSEEN 0)",
                       "L1 OK LIST completed"}},
                     // Listed for its subscribed child, Fruit is still a mailbox to count.
                     {"L2 LIST (SUBSCRIBED RECURSIVEMATCH) \"\" Fruit RETURN (STATUS (UIDNEXT) SUBSCRIBED)",
                      {"* LIST (\\HasChildren) \"/\" \"Fruit\" (\"CHILDINFO\" (\"SUBSCRIBED\"))",
                       "* STATUS \"Fruit\" (UIDNEXT 1)", "L2 OK LIST completed"}},
                 });
}

TEST_F(ListExtendedTest, ListStatus_AMailboxThatCannotBeRead_KeepsItsListLineAlone) {
  auto GetMessages = Server.OnGetMessages;
  Server.OnGetMessages = [GetMessages](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                       TqxImap4MessageList& AMessages, const std::string& AMailBox, bool& Success) {
    if (AMailBox == "Tofu")
      Success = false;
    else
      GetMessages(Sender, AConnection, AMessages, AMailBox, Success);
  };
  auto Client = Tree();
  EXPECT_EQ(Exchange(*Client, "L1 LIST \"\" (Tofu Fruit) RETURN (STATUS (MESSAGES))"),
            (TLines{"* LIST (\\HasChildren) \"/\" \"Fruit\"", "* STATUS \"Fruit\" (MESSAGES 0)",
                    "* LIST (\\HasNoChildren) \"/\" \"Tofu\"", "L1 OK LIST completed"}));
}

// A store may keep a subscription below a level that is no mailbox.
TEST_F(ListExtendedTest, RecursiveMatch_AParentThatIsNoMailbox_IsNonExistentAndGetsNoStatus) {
  auto GetMailBoxes = Server.OnGetMailBoxes;
  Server.OnGetMailBoxes = [GetMailBoxes](TqxImap4Server& Sender, TqxImap4CommandConnection& AConnection,
                                         const std::string& AName, TqxImap4MailBoxList& AMailBoxes) {
    GetMailBoxes(Sender, AConnection, AName, AMailBoxes);
    if (!AName.empty()) return;
    TqxImap4MailBoxItem& Orphan = AMailBoxes.Add();
    Orphan.Name = "Nuts/Almond";
    Orphan.Subscribed = true;
  };
  auto Client = Tree();
  EXPECT_EQ(Exchange(*Client, "L1 LIST (SUBSCRIBED RECURSIVEMATCH) \"\" N% RETURN (STATUS (MESSAGES))"),
            (TLines{"* LIST (\\NonExistent \\HasChildren) \"/\" \"Nuts\" (\"CHILDINFO\" (\"SUBSCRIBED\"))",
                    "L1 OK LIST completed"}));
  // The basic form lists the level too, as RFC 3501 6.3.8 has it for a trailing "%".
  EXPECT_EQ(Exchange(*Client, "L2 LIST \"\" N%"),
            (TLines{"* LIST (\\Noselect \\HasChildren) \"/\" \"Nuts\"", "L2 OK LIST completed"}));
  // No selection options is the basic form (RFC 5258 3), in the extended words.
  EXPECT_EQ(Exchange(*Client, "L3 LIST () \"\" N%"),
            (TLines{"* LIST (\\NonExistent \\HasChildren) \"/\" \"Nuts\"", "L3 OK LIST completed"}));
  EXPECT_EQ(Exchange(*Client, "L4 LIST (SPECIAL-USE) \"\" N%"), (TLines{"L4 OK LIST completed"}));
}

TEST_F(ListExtendedTest, MalformedOptions_AreParseErrors) {
  auto Client = Tree();
  for (const char* Request :
       {"L LIST (RECURSIVEMATCH) \"\" %", "L LIST (REMOTE RECURSIVEMATCH) \"\" %", "L LIST (FOO) \"\" %",
        "L LIST ((SUBSCRIBED)) \"\" %", "L LIST \"\" % RETURN (FOO)", "L LIST \"\" % RETURN", "L LIST \"\" ()",
        "L LIST \"\" % RETURN (STATUS)", "L LIST \"\" % RETURN (STATUS ())", "L LIST \"\" % EXTRA (CHILDREN)",
        "L LIST \"\" % RETURN (CHILDREN) X", "L LIST (SUBSCRIBED) \"\""}) {
    SCOPED_TRACE(Request);
    EXPECT_EQ(Exchange(*Client, Request), (TLines{"L BAD LIST parse error"}));
  }
}

TEST_F(ListExtendedTest, SwitchedOff_OnlyTheBasicFormIsRead) {
  auto Client = Tree();
  Server.SetExtensions(TqxImap4Extensions::FromBits(TqxImap4Extensions::All().Bits() &
                                                   ~(uint64_t(1) << unsigned(TqxImap4Extension::exListStatus))));
  EXPECT_EQ(Exchange(*Client, "L1 LIST \"\" Tofu RETURN (STATUS (MESSAGES))"), (TLines{"L1 BAD LIST parse error"}));
  EXPECT_EQ(Exchange(*Client, "L2 LIST \"\" Tofu RETURN (SUBSCRIBED)"),
            (TLines{"* LIST (\\Subscribed \\HasNoChildren) \"/\" \"Tofu\"", "L2 OK LIST completed"}));
  Server.SetExtensions({});
  for (const char* Request : {"L LIST (SUBSCRIBED) \"\" *", "L LIST \"\" (Tofu)", "L LIST \"\" Tofu RETURN ()"}) {
    SCOPED_TRACE(Request);
    EXPECT_EQ(Exchange(*Client, Request), (TLines{"L BAD LIST parse error"}));
  }
}

}  // namespace
}  // namespace qx::test
