#include <gtest/gtest.h>

#include <string>

#include "imap/qxImapUtils.h"

namespace qx::test {
namespace {

using enum TqxMailMessageFlag;

TEST(MailMessageFlags, MemberNIsBitNOfOneByte) {
  for (int I = 0; I < 6; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(TqxMailMessageFlags{TqxMailMessageFlag(I)}.Bits(), 1 << I);
  }
  EXPECT_EQ(TqxMailMessageFlags::FromBits(0xFF), TqxMailMessageFlags::All());
  EXPECT_EQ(TqxMailMessageFlags::All().Bits(), 0x3F);
  EXPECT_EQ(TqxImap4MailBoxAttributes::All().Bits(), 0x0F);
}

TEST(FlagsToString, NamesThePresentFlagsInBitOrder) {
  const struct {
    TqxMailMessageFlags Flags;
    const char* Expected;
  } Cases[] = {
      {{}, ""},
      {{mfSeen, mfAnswered}, "\\Answered \\Seen"},
      {{mfRecent}, "\\Recent"},
      {TqxMailMessageFlags::All(), "\\Answered \\Flagged \\Deleted \\Seen \\Draft \\Recent"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Expected);
    EXPECT_EQ(FlagsToString(Case.Flags), Case.Expected);
  }
}

TEST(StringToFlags, FindsFlagNamesAnywhereIgnoringCase) {
  const struct {
    const char* Text;
    TqxMailMessageFlags Expected;
  } Cases[] = {
      {"(\\SEEN \\Deleted)", {mfDeleted, mfSeen}},
      {"(\\Seen)", {mfSeen}},
      {"\\RECENT", {mfRecent}},
      {"", {}},
      {"\\Seen\\Draft", {mfSeen, mfDraft}},
      {"\\flagged \\answered", {mfFlagged, mfAnswered}},
      {"Seen Deleted", {}},
      {"$Forwarded \\Junk", {}},
      {"\\Seenish", {mfSeen}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    EXPECT_EQ(StringToFlags(Case.Text), Case.Expected);
  }
}

// The messages info file keeps flags in this text, so every set must come back.
TEST(StringToFlags, ReadsBackEverySetFlagsToStringWrites) {
  for (unsigned Bits = 0; Bits < 64; ++Bits) {
    const auto Flags = TqxMailMessageFlags::FromBits(uint8_t(Bits));
    SCOPED_TRACE(FlagsToString(Flags));
    EXPECT_EQ(StringToFlags(FlagsToString(Flags)), Flags);
  }
}

TEST(AttributesToString, NamesThePresentAttributesInBitOrder) {
  using enum TqxImap4MailBoxAttribute;
  EXPECT_EQ(AttributesToString({}), "");
  EXPECT_EQ(AttributesToString({maUnmarked, maNoselect}), "\\Noselect \\Unmarked");
  EXPECT_EQ(AttributesToString(TqxImap4MailBoxAttributes::All()), "\\Noinferiors \\Noselect \\Marked \\Unmarked");
}

}  // namespace
}  // namespace qx::test
