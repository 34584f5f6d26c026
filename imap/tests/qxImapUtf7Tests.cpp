#include <gtest/gtest.h>

#include <string>

#include "imap/qxImapUtils.h"

namespace qx::test {
namespace {

struct TUtf7Case {
  const char* Native;
  const char* Wire;
};

// Both directions hold for these.
const TUtf7Case RoundTrips[] = {
    {"INBOX", "INBOX"},
    {"", ""},
    {"R&D", "R&-D"},
    {"&", "&-"},
    {"&&", "&-&-"},
    {"\xC3\x84", "&AMQ-"},
    {"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
    {"\xD0\x92\xD1\x85\xD0\xBE\xD0\xB4\xD1\x8F\xD1\x89\xD0\xB8\xD0\xB5", "&BBIERQQ+BDQETwRJBDgENQ-"},
    {"\xF0\x9F\x98\x80", "&2D3eAA-"},
    {"a\xF0\x9F\x98\x80" "b", "a&2D3eAA-b"},
    {"Sent & \xC3\x84rchiv", "Sent &- &AMQ-rchiv"},
    {"tab\there", "tab&AAk-here"},
    {"~ !", "~ !"},
    {"\x7F", "&AH8-"},
};

TEST(ImapUtf7, EncodesNativeNamesToTheWireForm) {
  for (const TUtf7Case& Case : RoundTrips) {
    SCOPED_TRACE(Case.Wire);
    EXPECT_EQ(TqxImapUtf7Encoder::Encode(Case.Native), Case.Wire);
  }
}

TEST(ImapUtf7, DecodesTheWireFormToNativeNames) {
  for (const TUtf7Case& Case : RoundTrips) {
    SCOPED_TRACE(Case.Wire);
    EXPECT_EQ(TqxImapUtf7Encoder::Decode(Case.Wire), Case.Native);
  }
}

TEST(ImapUtf7, PrintableAsciiWithoutAmpersandIsUnchanged) {
  std::string Printable;
  for (char C = 0x20; C <= 0x7E; ++C)
    if (C != '&') Printable += C;
  EXPECT_EQ(TqxImapUtf7Encoder::Encode(Printable), Printable);
  EXPECT_EQ(TqxImapUtf7Encoder::Decode(Printable), Printable);
}

TEST(ImapUtf7, MalformedWireTextDecodesToADefinedName) {
  const TUtf7Case Cases[] = {
      {"&", "&-"},
      {"a", "a&"},
      {"\xC3\x84", "&AMQ"},
      {"\xC3\x84" "x", "&AMQ-x"},
      {"", "&A-"},
      {"", "&AM-"},
      {"\xC3\x84", "&AMQA-"},
      {"\xE2\x98\xBA", "&Jjo!-"},
      {"", "&!!!-"},
      {"&", "&-&"},
      {"?", "&2D0-"},
      {"?", "&3gA-"},
      {"?x", "&AAA-x"},
      {"abc", "&AGEAYgBj-"},
      {"\xE5\x8F\xB0\xE5\x8C\x97\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "&U,BTFw-&ZeVnLIqe-"},
      {"\xC3\x84", "&AMQ=-"},
      {"x-y", "x-y"},
  };
  for (const TUtf7Case& Case : Cases) {
    SCOPED_TRACE(Case.Wire);
    EXPECT_EQ(TqxImapUtf7Encoder::Decode(Case.Wire), Case.Native);
  }
}

TEST(ImapUtf7, MalformedUtf8IsEncodedAsReplacementCharacter) {
  EXPECT_EQ(TqxImapUtf7Encoder::Encode("a\xFF" "b"), "a&,,0-b");
  EXPECT_EQ(TqxImapUtf7Encoder::Decode("a&,,0-b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace qx::test
