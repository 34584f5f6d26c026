#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/qxImap4Arguments.h"

namespace qx::test {
namespace {

// The arguments in a compact form: atoms bare, quoted strings in "",
// literals in {} (literal8 in ~{}), NIL as NIL, lists in ().
std::string Show(const TqxImap4Arguments& AArguments);

std::string Show(const TqxImap4Argument& AArgument) {
  switch (AArgument.Kind) {
    case TqxImap4ArgumentKind::akAtom:
      return AArgument.Text;
    case TqxImap4ArgumentKind::akQuoted:
      return "\"" + AArgument.Text + "\"";
    case TqxImap4ArgumentKind::akLiteral:
      return (AArgument.Binary ? "~{" : "{") + AArgument.Text + "}";
    case TqxImap4ArgumentKind::akNil:
      return "NIL";
    case TqxImap4ArgumentKind::akList:
      return "(" + Show(AArgument.Items) + ")";
  }
  return "?";
}

std::string Show(const TqxImap4Arguments& AArguments) {
  std::string Result;
  for (const TqxImap4Argument& Argument : AArguments) Result += (Result.empty() ? "" : " ") + Show(Argument);
  return Result;
}

TEST(Imap4Arguments, Parse_TypedArgumentsOrAnErrorNeverAGuess) {
  const struct {
    const char* Name;
    std::string Text;
    std::vector<std::string> Literals;
    const char* Expected;  // nullptr: malformed
  } Cases[] = {
      {"atoms, flags, sets, patterns", "INBOX \\Seen 1:*,3 %/*", {}, "INBOX \\Seen 1:*,3 %/*"},
      {"runs of blanks between", "  a   b ", {}, "a b"},
      {"quoted with escapes", R"("p\"a\\ss w" "")", {}, R"("p"a\ss w" "")"},
      {"quoted beside a list", R"("a"(b))", {}, R"("a" (b))"},
      {"NIL in any case, not inside a quote", R"(nil NIL "NIL" NILS)", {}, R"(NIL NIL "NIL" NILS)"},
      {"nested lists and the empty list", "(a (b (c)) ()) ()", {}, "(a (b (c)) ()) ()"},
      {"literals in order, bytes kept", "{3} ({0} x) {5+}", {"a b", "", "\r\n\"(\xFF"},
       "{a b} ({} x) {\r\n\"(\xFF}"},
      {"literal8", "~{3} (~{1+}) a~", {"a\x01\xFF", "x"}, "~{a\x01\xFF} (~{x}) a~"},
      {"tilde glued to an atom", "a~{1}", {"x"}, "a~ {x}"},
      {"unbalanced: open", "(a (b)", {}, nullptr},
      {"unbalanced: close", "a)", {}, nullptr},
      {"unterminated quote", "\"abc", {}, nullptr},
      {"unknown escape", R"("a\n")", {}, nullptr},
      {"escape at the end", "\"a\\", {}, nullptr},
      {"8-bit in a quoted string", "\"\xC3\xA9\"", {}, nullptr},
      {"8-bit in an atom", "caf\xC3\xA9", {}, nullptr},
      {"control character", "a \x01", {}, nullptr},
      {"literal without its bytes", "{3}", {}, nullptr},
      {"literal of another size", "{4}", {"abc"}, nullptr},
      {"literal left over", "a", {"abc"}, nullptr},
      {"bad announcement", "{x}", {}, nullptr},
      {"announcement beyond 32 bits", "{4294967296}", {std::string()}, nullptr},
      {"text glued to a literal", "{1}x", {"a"}, nullptr},
      {"too deep", std::string(100, '(') + std::string(100, ')'), {}, nullptr},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxImap4Arguments Arguments;
    const bool Parsed = ParseImap4Arguments(Case.Text, Case.Literals, Arguments);
    // UTF8=ACCEPT lets 8-bit bytes into quoted strings only.
    TqxImap4Arguments Utf8Arguments;
    const bool Utf8Parsed = ParseImap4Arguments(Case.Text, Case.Literals, Utf8Arguments, true);
    if (std::string(Case.Name) == "8-bit in a quoted string") {
      ASSERT_TRUE(Utf8Parsed);
      EXPECT_EQ(Show(Utf8Arguments), Case.Text);
    } else {
      EXPECT_EQ(Utf8Parsed, Parsed);
    }
    if (Case.Expected == nullptr) {
      EXPECT_FALSE(Parsed) << Show(Arguments);
    } else {
      ASSERT_TRUE(Parsed);
      EXPECT_EQ(Show(Arguments), Case.Expected);
    }
  }
}

TEST(Imap4Arguments, ReadSome_LeavesTheRestAsText_PositionsAreTheTexts) {
  const std::string Text = "1:3 (FLAGS BODY[HEADER.FIELDS (FROM)])  rest";
  TqxImap4Tokenizer Tokenizer(Text, {});
  TqxImap4Arguments Arguments;
  const char* Error = nullptr;
  ASSERT_TRUE(ReadImap4Arguments(Tokenizer, Arguments, 2, Error));
  ASSERT_EQ(Arguments.size(), 2u);
  EXPECT_EQ(Text.substr(Arguments[1].Start, Arguments[1].End - Arguments[1].Start),
            "(FLAGS BODY[HEADER.FIELDS (FROM)])");
  EXPECT_EQ(Tokenizer.Rest(), "rest");
}

TEST(Imap4Arguments, Tokenizer_WalksTokenByToken_PeekTakesNothing) {
  const std::vector<std::string> Literals = {"x y"};
  TqxImap4Tokenizer Tokenizer("CHARSET UTF-8 (SUBJECT {3}) \"b\"", Literals);
  std::vector<TqxImap4TokenKind> Kinds;
  EXPECT_EQ(Tokenizer.Peek().Value, "CHARSET");
  for (TqxImap4Token Token = Tokenizer.Next(); Token.Kind != TqxImap4TokenKind::tkEnd; Token = Tokenizer.Next()) {
    ASSERT_NE(Token.Kind, TqxImap4TokenKind::tkError) << Token.Error;
    Kinds.push_back(Token.Kind);
    if (Token.Kind == TqxImap4TokenKind::tkLiteral) {
      EXPECT_EQ(Token.Value, "x y");
    }
  }
  using K = TqxImap4TokenKind;
  EXPECT_EQ(Kinds, (std::vector<K>{K::tkAtom, K::tkAtom, K::tkListBegin, K::tkAtom, K::tkLiteral, K::tkListEnd,
                                   K::tkQuoted}));
  EXPECT_TRUE(Tokenizer.AtEnd());
  EXPECT_EQ(Tokenizer.LiteralsTaken(), 1u);
}

TEST(Imap4Arguments, Numbers_RangeChecked) {
  const struct {
    const char* Text;
    bool Valid;
    uint32_t Value;
  } Cases[] = {{"0", true, 0}, {"4294967295", true, 4294967295u}, {"4294967296", false, 0},
               {"000000000001", true, 1}, {"1a", false, 0}, {"-1", false, 0}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    TqxImap4Arguments Arguments;
    ASSERT_TRUE(ParseImap4Arguments(Case.Text, {}, Arguments));
    uint32_t Value = 7;
    EXPECT_EQ(Arguments[0].ToNumber(Value), Case.Valid);
    if (Case.Valid) {
      EXPECT_EQ(Value, Case.Value);
    }
  }
  TqxImap4Arguments Quoted;
  ASSERT_TRUE(ParseImap4Arguments("\"5\"", {}, Quoted));
  uint32_t Value = 0;
  EXPECT_FALSE(Quoted[0].ToNumber(Value));
}

TEST(Imap4Arguments, LineLiteral_OnlyAWholeTokenAtTheEnd) {
  const struct {
    const char* Line;
    bool Found;
    int64_t Size;
    bool Synchronizing;
  } Cases[] = {
      {"A1 LOGIN {5}", true, 5, true},
      {"A1 APPEND INBOX (\\Seen) {0}", true, 0, true},
      {"A1 LOGIN {12+}", true, 12, false},
      {"A1 X ({3}", true, 3, true},
      {"A1 X {4294967295}", true, 4294967295, true},
      {"A1 X {4294967296}", false, 0, true},
      {"A1 X a{5}", false, 0, true},
      {"A1 X {5} ", false, 0, true},
      {"A1 X {}", false, 0, true},
      {"A1 X {+}", false, 0, true},
      {"A1 X {5++}", false, 0, true},
      {"A1 X {-5}", false, 0, true},
      {"}", false, 0, true},
      {"A1 APPEND INBOX ~{7}", true, 7, true},
      {"A1 APPEND INBOX UTF8 (~{7+}", true, 7, false},
      {"A1 X a~{5}", false, 0, true},
      {"A1 X ~~{5}", false, 0, true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Line);
    int64_t Size = -1;
    bool Synchronizing = true;
    ASSERT_EQ(FindImap4LineLiteral(Case.Line, Size, Synchronizing), Case.Found);
    if (!Case.Found) continue;
    EXPECT_EQ(Size, Case.Size);
    EXPECT_EQ(Synchronizing, Case.Synchronizing);
  }
}

}  // namespace
}  // namespace qx::test
