// The threading algorithms of RFC 5256 and the THREAD answer, over
// messages given as what threading reads of them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/qxImap4BaseSubject.h"
#include "imap/qxImap4MessageIds.h"
#include "imap/qxImap4Thread.h"

namespace qx::test {
namespace {

struct TMessageRow {
  const char* Subject;
  int Day;
  const char* MessageId;
  const char* References;
};

// Numbered 1, 2, ... in the order given, which is the mailbox order.
std::vector<TqxImap4ThreadMessage> Messages(const std::vector<TMessageRow>& ARows) {
  std::vector<TqxImap4ThreadMessage> Result;
  for (const TMessageRow& Row : ARows) {
    TqxImap4ThreadMessage& Message = Result.emplace_back();
    Message.Number = uint32_t(Result.size());
    Message.SequenceNumber = Message.Number;
    Message.Sent = Row.Day;
    const TqxImap4BaseSubject Base = Imap4BaseSubject(Row.Subject);
    Message.SubjectKey = Imap4SubjectKey(Base.Text);
    Message.ReplyOrForward = Base.ReplyOrForward;
    const std::vector<std::string> Own = ParseImap4MessageIds(Row.MessageId);
    if (!Own.empty()) Message.MessageId = Own.front();
    Message.References = ParseImap4MessageIds(Row.References);
  }
  return Result;
}

std::string ByReferences(const std::vector<TMessageRow>& ARows) {
  const auto List = Messages(ARows);
  return FormatImap4Thread(ThreadByReferences(List), List);
}

TEST(ThreadTest, References_LinksDummiesLoopsAndSubjects) {
  const struct {
    const char* Name;
    std::vector<TMessageRow> Rows;
    const char* Answer;
  } Cases[] = {
      {"nothing", {}, "THREAD"},
      {"a chain", {{"a", 1, "<1@x>", ""}, {"Re: a", 2, "<2@x>", "<1@x>"}, {"Re: a", 3, "<3@x>", "<1@x> <2@x>"}},
       "THREAD (1 2 3)"},
      {"two replies", {{"a", 1, "<1@x>", ""}, {"Re: a", 2, "<2@x>", "<1@x>"}, {"Re: a", 3, "<3@x>", "<1@x>"}},
       "THREAD (1 (2)(3))"},
      {"siblings by date, not by number",
       {{"a", 1, "<1@x>", ""}, {"b", 5, "<2@x>", "<1@x>"}, {"c", 3, "<3@x>", "<1@x>"}},
       "THREAD (1 (3)(2))"},
      {"threads by date of their first message",
       {{"late", 9, "<1@x>", ""}, {"early", 2, "<2@x>", ""}, {"Re: late", 10, "<3@x>", "<1@x>"}},
       "THREAD (2)(1 3)"},
      // A parent no message stands for: kept at the root for two children
      // (whose subjects differ, so nothing merges them further)...
      {"dummy root", {{"a", 1, "<2@x>", "<gone@x>"}, {"b", 2, "<3@x>", "<gone@x>"}}, "THREAD ((1)(2))"},
      // ... and dropped for one, or below the root.
      {"dummy root, one child", {{"a", 1, "<2@x>", "<gone@x>"}}, "THREAD (1)"},
      {"dummy inside", {{"a", 1, "<1@x>", ""}, {"Re: a", 2, "<3@x>", "<1@x> <gone@x>"}}, "THREAD (1 2)"},
      {"dummies inside",
       {{"a", 1, "<1@x>", ""}, {"b", 2, "<3@x>", "<1@x> <g1@x> <g2@x>"}, {"c", 3, "<4@x>", "<1@x> <g1@x>"}},
       "THREAD (1 (2)(3))"},
      // In-Reply-To stands in for References (the caller's choice); it is
      // the last reference alike.
      {"only the last reference is the parent",
       {{"a", 1, "<1@x>", ""}, {"b", 2, "<2@x>", ""}, {"c", 3, "<3@x>", "<2@x> <1@x>"}}, "THREAD (2 1 3)"},
      // Loops in References are refused, whichever message closes them.
      {"two messages naming each other", {{"a", 1, "<1@x>", "<2@x>"}, {"b", 2, "<2@x>", "<1@x>"}},
       "THREAD (2 1)"},
      {"a message naming itself", {{"a", 1, "<1@x>", "<1@x>"}}, "THREAD (1)"},
      // "b" has no References of its own, so it leaves the parent that
      // those of "a" gave it.
      {"a loop inside References",
       {{"a", 1, "<1@x>", "<3@x> <2@x> <3@x>"}, {"b", 2, "<2@x>", ""}, {"c", 3, "<3@x>", ""}},
       "THREAD (2)(3 1)"},
      // A message's own References beat what another one implied: "d"
      // goes under "b" though those of "c" put it under "a".
      {"own word on the parent",
       {{"a", 1, "<1@x>", ""}, {"b", 2, "<2@x>", ""}, {"c", 3, "<4@x>", "<1@x> <3@x>"},
        {"d", 4, "<3@x>", "<2@x>"}},
       "THREAD (1)(2 4 3)"},
      // A msg-id held twice belongs to the first message.
      {"duplicate Message-ID",
       {{"a", 1, "<1@x>", ""}, {"b", 2, "<1@x>", ""}, {"c", 3, "<3@x>", "<1@x>"}}, "THREAD (1 3)(2)"},
      {"no Message-ID", {{"a", 1, "", ""}, {"b", 2, "", "<1@x>"}, {"c", 3, "<bad>", ""}}, "THREAD (1)(2)(3)"},
      // Step 5: roots of one base subject come together.
      {"same subject, neither a reply", {{"Hello", 1, "<1@x>", ""}, {"hello", 2, "<2@x>", ""}},
       "THREAD ((1)(2))"},
      {"a reply under the original", {{"Re: hello", 2, "<2@x>", ""}, {"Hello", 1, "<1@x>", ""}},
       "THREAD (2 1)"},
      {"two replies under a dummy", {{"Re: hello", 1, "<1@x>", ""}, {"Fwd: hello", 2, "<2@x>", ""}},
       "THREAD ((1)(2))"},
      {"a root joins a dummy root",
       {{"x", 1, "<2@x>", "<gone@x>"}, {"x", 2, "<3@x>", "<gone@x>"}, {"Re: x", 3, "<4@x>", ""}},
       "THREAD ((1)(2)(3))"},
      {"two dummy roots join",
       {{"x", 1, "<2@x>", "<g1@x>"}, {"x", 2, "<3@x>", "<g1@x>"}, {"x", 3, "<4@x>", "<g2@x>"},
        {"x", 4, "<5@x>", "<g2@x>"}},
       "THREAD ((1)(2)(3)(4))"},
      {"empty subjects stay apart", {{"", 1, "<1@x>", ""}, {"Re:", 2, "<2@x>", ""}}, "THREAD (1)(2)"},
      {"a reply in a thread of its own subject stays there",
       {{"a", 1, "<1@x>", ""}, {"Re: b", 2, "<2@x>", "<1@x>"}, {"b", 3, "<3@x>", ""}}, "THREAD (1 2)(3)"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(ByReferences(Case.Rows), Case.Answer);
  }
}

TEST(ThreadTest, OrderedSubject_GroupsByBaseSubject_FirstMessageIsTheParent) {
  const auto List = Messages({{"b", 4, "", ""},
                              {"Re: a", 3, "", ""},
                              {"a", 2, "", ""},
                              {"c", 1, "", ""},
                              {"Fwd: a", 5, "", ""},
                              {"RE: B", 6, "", ""},
                              {"a", 2, "", ""}});
  EXPECT_EQ(FormatImap4Thread(ThreadByOrderedSubject(List), List), "THREAD (4)(3 (7)(2)(5))(1 6)");
  EXPECT_EQ(FormatImap4Thread(ThreadByOrderedSubject({}), {}), "THREAD");
}

TEST(ThreadTest, Format_NestsAsRfc5256Shows) {
  // RFC 5256 section 4: "(2)(3 6 (4 23)(44 7 96))".
  std::vector<TqxImap4ThreadMessage> List(9);
  const uint32_t Numbers[] = {2, 3, 6, 4, 23, 44, 7, 96, 1};
  for (size_t I = 0; I < List.size(); ++I) List[I].Number = Numbers[I];
  const std::vector<TqxImap4ThreadNode> Threads = {
      {0, {}},
      {1, {{2, {{3, {{4, {}}}}, {5, {{6, {{7, {}}}}}}}}}},
  };
  EXPECT_EQ(FormatImap4Thread(Threads, List), "THREAD (2)(3 6 (4 23)(44 7 96))");
  // A dummy at the root shows only its children.
  EXPECT_EQ(FormatImap4Thread({{-1, {{0, {}}, {8, {{1, {}}}}}}}, List), "THREAD ((2)(1 3))");
}

TEST(ThreadTest, MessageIds_ValidOnesInOrder) {
  const struct {
    const char* Raw;
    std::vector<std::string> Ids;
  } Cases[] = {
      {"<a@b>", {"a@b"}},
      {" <a@b>  <c@d>\r\n\t<e@f> ", {"a@b", "c@d", "e@f"}},
      {"<a@b> (comment <x@y>) <c@d>", {"a@b", "c@d"}},
      {"<a @ b>", {"a@b"}},
      {"<nodomain> <@b> <a@> <a@b", {}},
      {"<a<c@d>", {"c@d"}},
      {"Your message of Monday <a@b>", {"a@b"}},
      {"", {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Raw);
    EXPECT_EQ(ParseImap4MessageIds(Case.Raw), Case.Ids);
  }
}

}  // namespace
}  // namespace qx::test
