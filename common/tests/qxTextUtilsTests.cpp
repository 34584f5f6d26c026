/*
 * Checks the text helpers for case folding, trimming and number parsing, with the edge cases that
 * protocol text brings: bytes above 127, control codes and numbers out of range.
 */
#include "common/qxTextUtils.h"

#include <gtest/gtest.h>

#include "common/qxError.h"

using namespace qx;

// The bytes C3 A4 and C3 84 are one letter in two cases in UTF-8, yet they stay different.
// StartsText takes the prefix first, so a prefix longer than the text fails.
TEST(TextUtils, CaseFoldingTouchesAsciiLettersOnly) {
  EXPECT_EQ(UpperCase("abc-xyz \xC3\xA4"), "ABC-XYZ \xC3\xA4");
  EXPECT_EQ(LowerCase("INBOX/Sent"), "inbox/sent");
  EXPECT_TRUE(SameText("Inbox", "INBOX"));
  EXPECT_FALSE(SameText("Inbox", "INBOX2"));
  EXPECT_FALSE(SameText("\xC3\xA4", "\xC3\x84"));
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  EXPECT_GT(CompareText("abcd", "ABC"), 0);
  EXPECT_EQ(CompareText("", ""), 0);
  EXPECT_TRUE(StartsText("uid ", "UID FETCH"));
  EXPECT_FALSE(StartsText("uid fetch", "UID"));
}

// Control codes, even NUL, are cut at the ends, but the inner blank stays.
TEST(TextUtils, TrimRemovesCodesUpTo32) {
  const std::string Text = std::string("\x01\t ") + "a b" + " \r\n" + std::string(1, '\0');
  EXPECT_EQ(Trim(Text), "a b");
  EXPECT_EQ(TrimLeft(" \ta "), "a ");
  EXPECT_EQ(TrimRight(" a\r\n"), " a");
  EXPECT_EQ(Trim("   "), "");
}

TEST(TextUtils, StrToInt_AcceptsOnlyWholeDecimalNumbers) {
  const struct {
    const char* Text;
    bool Valid;
    int Value;
  } Cases[] = {
      {"0", true, 0},          {"42", true, 42},          {"-7", true, -7},           {"+7", true, 7},
      {"2147483647", true, 2147483647}, {"2147483648", false, 0}, {"", false, 0},     {" 1", false, 0},
      {"1 ", false, 0},        {"1a", false, 0},          {"+", false, 0},            {"+-1", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    int Value = -1;
    EXPECT_EQ(TryStrToInt(Case.Text, Value), Case.Valid);
    // -99 is no expected value in the table, so a fallback cannot pass for a parsed number.
    EXPECT_EQ(StrToIntDef(Case.Text, -99), Case.Valid ? Case.Value : -99);
    if (Case.Valid)
      EXPECT_EQ(StrToInt(Case.Text), Case.Value);
    else
      EXPECT_THROW(StrToInt(Case.Text), EqxConvertError);
  }
  int64_t Big = 0;
  // 4294967296 is 2 to the power 32 and needs the 64-bit form.
  EXPECT_TRUE(TryStrToInt64("4294967296", Big));
  EXPECT_EQ(Big, 4294967296LL);
}
