// The PCRE2 wrapper and the translation of LIST patterns, without a server.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "imap/qxImap4Server.h"
#include "imap/qxPCRE.h"
#include "imap/qxRegex.h"

namespace qx::test {
namespace {

using namespace std::string_literals;

std::string EPCREText(const std::function<void()>& AAction, int* ACode = nullptr) {
  try {
    AAction();
  } catch (const EPCRE& E) {
    if (ACode) *ACode = E.ErrorCode();
    return E.what();
  }
  return "<no error>";
}

TEST(PCRE, Misuse_RaisesTheFixedTexts) {
  TPCRE Expression;
  EXPECT_EQ(EPCREText([&] { Expression.Study(); }), "PCRE/study: .Study without .Compile");
  // The subject is checked first.
  EXPECT_EQ(EPCREText([&] { Expression.Exec(); }), "PCRE/exec: .Exec without Subject");
  Expression.SetSubject("x");
  EXPECT_EQ(EPCREText([&] { Expression.Exec(); }), "PCRE/exec: .Exec without .Compile");
  Expression.Compile("x", {});
  Expression.ClearSubject();
  EXPECT_EQ(EPCREText([&] { Expression.Exec(); }), "PCRE/exec: .Exec without Subject");
}

TEST(PCRE, CompileError_CarriesTheLibraryMessage_AndDropsTheOldExpression) {
  TPCRE Expression;
  Expression.Compile("a", {});
  int Code = 0;
  EXPECT_EQ(EPCREText([&] { Expression.Compile("(a", {}); }, &Code),
            "PCRE/compile: missing closing parenthesis");
  EXPECT_GT(Code, 0);
  EXPECT_FALSE(Expression.Compiled());
}

TEST(PCRE, Exec_FillsOffsetPairs_FromTheStartOffset) {
  TPCRE Expression;
  Expression.Compile("(b+)(x)?", {});
  Expression.SetSubject("abbbcb");
  ASSERT_TRUE(Expression.Exec());
  EXPECT_EQ(Expression.Result(), 2);
  const auto& Offsets = Expression.Offsets();
  EXPECT_EQ((std::vector<int>(Offsets.begin(), Offsets.begin() + 6)), (std::vector<int>{1, 4, 1, 4, -1, -1}));

  Expression.SetStartOffset(4);
  ASSERT_TRUE(Expression.Exec());
  EXPECT_EQ(Offsets[0], 5);
  Expression.SetStartOffset(6);
  EXPECT_FALSE(Expression.Exec());
  EXPECT_EQ(Expression.Result(), -1);
  Expression.SetStartOffset(7);
  EXPECT_EQ(EPCREText([&] { Expression.Exec(); }), "PCRE/exec: bad offset value");
}

TEST(PCRE, Study_KeepsTheAnswers) {
  TPCRE Expression;
  Expression.Compile("^in.ox$", {poCaseless});
  Expression.Study();
  Expression.SetSubject("INBOX");
  EXPECT_TRUE(Expression.Exec());
  Expression.SetSubject("INBOX2");
  EXPECT_FALSE(Expression.Exec());
}

// Wildcards before a literal that fails at the very end make a backtracking
// matcher try every split of the name.
TEST(PCRE, RunawayBacktracking_IsAnError_TheAutomatonJustAnswers) {
  const std::string Pattern = "^.*a.*a.*a.*a.*b$";
  const std::string Subject = std::string(200, 'a') + "bx";
  TPCRE Backtracking;
  Backtracking.Compile(Pattern, {poAnchored});
  Backtracking.SetMatchLimit(10000);
  Backtracking.SetSubject(Subject);
  EXPECT_EQ(EPCREText([&] { Backtracking.Exec(); }), "PCRE/exec: match limit exceeded");

  TPCRE Automaton;
  Automaton.Compile(Pattern, {poAnchored, poAutomaton});
  Automaton.SetSubject(Subject);
  EXPECT_FALSE(Automaton.Exec());
  Automaton.SetSubject(std::string(200, 'a') + "b");
  EXPECT_TRUE(Automaton.Exec());
}

TEST(PCRE, InvalidUtf8Subject_MatchesWhereWhole_AutomatonRefusesIt) {
  TPCRE Expression;
  Expression.Compile("^a.c", {poUtf});
  Expression.SetSubject("a\xC3\xA4" "c\xFF");
  EXPECT_TRUE(Expression.Exec());
  Expression.SetSubject("a\xFF" "c");
  EXPECT_FALSE(Expression.Exec());

  TPCRE Automaton;
  Automaton.Compile("^a.c", {poUtf, poAutomaton});
  Automaton.SetSubject("a\xFF" "c");
  EXPECT_EQ(EPCREText([&] { Automaton.Exec(); }).rfind("PCRE/exec: UTF-8 error", 0), 0u);
}

TEST(RegEx, IsValidUtf8_RefusesWhatUtfModeRefuses) {
  struct {
    const char* Name;
    std::string Text;
    bool Valid;
  } Cases[] = {
      {"ascii", "INBOX", true},
      {"two, three and four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x93\xA7", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "\xE2\x82", false},
      {"latin-1", "\xE9t\xE9", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(TqxRegEx::IsValidUtf8(Case.Text), Case.Valid);
  }
}

TEST(RegEx, IsMatch_CompilesAndMatchesOnce) {
  EXPECT_TRUE(TqxRegEx::IsMatch("Sent", "^sent$", {roIgnoreCase}));
  EXPECT_FALSE(TqxRegEx::IsMatch("Sent", "^sent$", {}));
  EXPECT_FALSE(TqxRegEx::IsMatch("xSent", "sent", {roIgnoreCase, roAnchored}));
  EXPECT_TRUE(TqxRegEx::IsMatch("xSent", "sent", {roIgnoreCase}));
  EXPECT_THROW(TqxRegEx::IsMatch("x", "[", {}), EPCRE);
}

// The LIST pattern as the server translates and matches it: anchored,
// caseless, by the automaton.
bool ListMatches(std::string_view APattern, std::string_view AName, char ASeparator = '/') {
  const std::string Expression = TqxImap4Server::MailBoxPatternToRegEx(APattern, ASeparator);
  const TqxRegExOptions Options{roIgnoreCase, roAnchored, roAutomaton};
  auto Compiled = TqxRegEx::Compile(Expression, TqxRegEx::IsValidUtf8(AName) ? Options
                                                                             : Options | TqxRegExOptions{roBytewise});
  return TqxRegEx::IsMatch(*Compiled, AName);
}

TEST(ListPattern, Matching) {
  struct {
    const char* Pattern;
    const char* Name;
    bool Matches;
  } Cases[] = {
      {"*", "Sent/2024", true},
      {"%", "Sent", true},
      {"%", "Sent/2024", false},
      {"Sent/%", "Sent/2024", true},
      {"Sent/%", "Sent/2024/Q1", false},
      {"Sent/*", "Sent/2024/Q1", true},
      {"S%t", "Sent", true},
      {"%/%", "Sent/2024", true},
      {"inbox", "INBOX", true},
      {"INBOX", "INBOX2", false},
      {"INBOX", "xINBOX", false},
      {"", "", true},
      {"%%**%*", "a/b/c", true},
      {"%%%%", "a/b", false},
      // Every other character is itself.
      {"a.c", "abc", false},
      {"a.c", "a.c", true},
      {"a?c", "ac", false},
      {"a?c", "a?c", true},
      {"[x]", "x", false},
      {"[x]", "[x]", true},
      {"(y)", "y", false},
      {"a+", "aa", false},
      {"a|b", "a", false},
      {"a|b", "a|b", true},
      {"^x$", "^x$", true},
      {"a\\b", "a\\b", true},
      {"a\\Qb", "a\\Qb", true},
      {"a{2}", "aa", false},
      {"a b", "a b", true},
      // "$" is the very end, also before a final newline.
      {"INBOX", "INBOX\n", false},
      // Case folds beyond ASCII.
      {"ENTW\xC3\x9CRFE", "Entw\xC3\xBCrfe", true},
      {"\xD0\x9F\xD0\xA0\xD0\x9E\xD0\x95\xD0\x9A\xD0\xA2", "\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB5\xD0\xBA\xD1\x82", true},
      // Names that are not UTF-8 match bytewise, so "*" still finds them.
      {"*", "\xE9t\xE9", true},
      {"\xE9%", "\xE9t\xE9", true},
      {"%", "\xE9t\xE9/x", false},
      {"a\xFF", "a\xFF", true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Pattern) + " against " + Case.Name);
    EXPECT_EQ(ListMatches(Case.Pattern, Case.Name), Case.Matches);
  }
}

TEST(ListPattern, PercentStopsAtTheServersSeparator_WhateverItIs) {
  EXPECT_TRUE(ListMatches("%", "Sent/2024", '.'));
  EXPECT_FALSE(ListMatches("%", "Sent.2024", '.'));
  EXPECT_TRUE(ListMatches("Sent.%", "Sent.2024", '.'));
  EXPECT_FALSE(ListMatches("%", "a]b", ']'));
  EXPECT_FALSE(ListMatches("%", "a^b", '^'));
  EXPECT_FALSE(ListMatches("%", "a\\b", '\\'));
}

TEST(ListPattern, NulAndControlCharactersAreLiterals) {
  EXPECT_TRUE(ListMatches("a\0b"s, "a\0b"s));
  EXPECT_FALSE(ListMatches("a\0b"s, "a"));
  EXPECT_TRUE(ListMatches("a\tb", "a\tb"));
  EXPECT_FALSE(ListMatches("a\tb", "a b"));
}

}  // namespace
}  // namespace qx::test
