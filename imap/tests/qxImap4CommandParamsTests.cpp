#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "imap/qxImap4Server.h"

namespace qx::test {
namespace {

TEST(Imap4CommandParams, Parse_SplitsTagCommandAndArguments) {
  struct {
    const char* Line;
    const char* Tag;
    const char* Command;
    const char* Params;
  } Cases[] = {
      {"noop", "", "NOOP", ""},
      {"a1 noop", "a1", "NOOP", ""},
      {"a1 capability", "a1", "CAPABILITY", ""},
      {"A2 SELECT INBOX", "A2", "SELECT", "INBOX"},
      // Runs of blanks separate; blanks in front of the arguments go.
      {"a1   login   a  b", "a1", "LOGIN", "a  b"},
      {"a1 list \"\" *", "a1", "LIST", "\"\" *"},
      {"A3 uid fetch 1 flags", "A3", "UID FETCH", "1 flags"},
      {"A3 UID  store   1:* +FLAGS (\\Seen)", "A3", "UID STORE", "1:* +FLAGS (\\Seen)"},
      // The last word keeps its inner and trailing blanks.
      {"A3 uid fetch 1  flags  ", "A3", "UID FETCH", "1  flags  "},
      {"a1 fetch 1 flags  ", "a1", "FETCH", "1 flags  "},
      // Only a fourth word makes "UID x" one command.
      {"A3 uid", "A3", "UID", ""},
      {"A3 uid fetch", "A3", "UID", "fetch"},
      {"A3 xuid fetch 1", "A3", "XUID", "fetch 1"},
      // UID as the tag is just a tag.
      {"uid fetch 1 flags", "uid", "FETCH", "1 flags"},
      // The tag is kept as received, whatever it holds.
      {"a.b{1}* Noop", "a.b{1}*", "NOOP", ""},
      {"* noop", "*", "NOOP", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Line);
    TqxImap4CommandParams Params;
    Params.Parse(Case.Line);
    EXPECT_EQ(Params.Tag(), Case.Tag);
    EXPECT_EQ(Params.Command(), Case.Command);
    EXPECT_EQ(Params.Params(), Case.Params);
    EXPECT_EQ(Params.CommandLine(), Case.Line);
    EXPECT_EQ(Params.DataLines(), nullptr);
  }
}

TEST(Imap4CommandParams, Parse_ReusedObject_ForgetsThePreviousCommand) {
  TqxImap4CommandParams Params;
  Params.Parse("A1 UID FETCH 1 FLAGS");
  Params.Parse("NOOP");
  EXPECT_EQ(Params.Tag(), "");
  EXPECT_EQ(Params.Command(), "NOOP");
  EXPECT_EQ(Params.Params(), "");
}

class Imap4ContinuationTest : public ::testing::Test {
protected:
  TqxImap4Server Server;
};

TEST_F(Imap4ContinuationTest, AssignLine_ImapEntry_TakesTheTagOfTheCommandThatAsked) {
  TqxProcessLineContext Context;
  Context.Info = std::make_shared<TqxImap4CommandInfo>("AUTHENTICATE", Server, nullptr, "A7");
  Context.Text = "dXNlcg==";
  TqxImap4CommandParams Params;
  Params.Parse("old tag and command");
  Params.AssignLine(Context);
  EXPECT_EQ(Params.Tag(), "A7");
  EXPECT_EQ(Params.Command(), "AUTHENTICATE");
  EXPECT_EQ(Params.Params(), "dXNlcg==");
  EXPECT_EQ(Params.CommandLine(), "");
}

TEST_F(Imap4ContinuationTest, AssignData_ImapEntry_TakesTheTagAndTheLines) {
  TqxProcessMultiLineContext Context;
  Context.Info = std::make_shared<TqxImap4CommandInfo>("APPEND", Server, nullptr, "A8");
  Context.Lines = std::make_unique<TqxStringList>(TqxStringList{"Subject: x", "", "body"});
  TqxImap4CommandParams Params;
  Params.AssignData(Context);
  EXPECT_EQ(Params.Tag(), "A8");
  EXPECT_EQ(Params.Command(), "APPEND");
  EXPECT_EQ(Params.DataLines(), Context.Lines.get());
}

TEST_F(Imap4ContinuationTest, AssignLine_OtherEntry_LeavesTheTagEmpty) {
  TqxProcessLineContext Context;
  Context.Info = std::make_shared<TqxTcpCustomCommandInfo>("COMMAND");
  Context.Text = "line";
  TqxImap4CommandParams Params;
  Params.Parse("A1 NOOP");
  Params.AssignLine(Context);
  EXPECT_EQ(Params.Tag(), "");
  EXPECT_EQ(Params.Command(), "COMMAND");
}

}  // namespace
}  // namespace qx::test
