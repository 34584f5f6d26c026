#include "mail/qxPercentEncoder.h"

#include <gtest/gtest.h>

#include "common/qxTranslator.h"

#include <string>

using namespace qx;

namespace {

std::string TextOf(const TBytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); }
TBytes BytesOf(std::string_view AText) { return TBytes(AText.begin(), AText.end()); }

}  // namespace

TEST(PercentEncoder, DecodeBytes_ToleratesBrokenEscapes) {
  const struct {
    const char* Input;
    std::string Expected;
  } Cases[] = {
      {"100%", "100"},
      {"%41%42", "AB"},
      {"%e4%C3", "\xE4\xC3"},
      {"%G1", "%G1"},
      {"%4G", "%G"},
      {"%4", ""},
      {"%%41", "%%41"},
      {"a+b", "a+b"},
      {"", ""},
  };
  TqxPercentEncoder Encoder;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Input);
    EXPECT_EQ(TextOf(Encoder.DecodeBytes(Case.Input)), Case.Expected);
  }
}

TEST(PercentEncoder, EncodeBytes_EscapesOnlyUnsafeBytes) {
  TqxPercentEncoder Encoder;
  EXPECT_EQ(Encoder.EncodeBytes(BytesOf("a b\x01\xFF")), "a b\x01\xFF");
  Encoder.SetUnsafeChars(" %");
  EXPECT_EQ(Encoder.EncodeBytes(BytesOf("a b\x01\xFF")), "a%20b%01%FF");
  EXPECT_EQ(Encoder.EncodeBytes(BytesOf("%41%zz%4")), "%2541%25zz%254");
  Encoder.SetKeepEscapes(true);
  EXPECT_EQ(Encoder.EncodeBytes(BytesOf("%41%zz%4")), "%41%25zz%254");
  EXPECT_EQ(Encoder.Encode("\xC3\xA4 x", "utf-8"), "%C3%A4%20x");
  const std::string Latin1 = TqxTranslator::GetString(TBytes{0xE4}, "iso-8859-1");
  EXPECT_EQ(Encoder.Encode(Latin1 + " x", "iso-8859-1"), "%E4%20x");
  EXPECT_EQ(Encoder.Decode("%E4%20x", "iso-8859-1"), Latin1 + " x");
  EXPECT_EQ(Encoder.Encode("", "utf-8"), "");
}

TEST(Rfc2231HeaderEncoder, EscapesEverythingAnAttributeCannotHold) {
  TqxRfc2231HeaderEncoder Encoder;
  for (const char C : std::string_view(" ;=\x01\x7F\x80\xFF%\",", 11)) {
    SCOPED_TRACE(int(static_cast<unsigned char>(C)));
    EXPECT_TRUE(Encoder.IsUnsafeChar(static_cast<uint8_t>(C)));
  }
  for (const char C : std::string_view("aZ09!:<>~'*.-_")) {
    SCOPED_TRACE(C);
    EXPECT_FALSE(Encoder.IsUnsafeChar(static_cast<uint8_t>(C)));
  }
  EXPECT_EQ(Encoder.Encode("caf\xC3\xA9 1;2.txt", "utf-8"), "caf%C3%A9%201%3B2.txt");
}

TEST(Rfc2231HeaderEncoder, ExtendedValuesRoundTrip) {
  TqxRfc2231HeaderEncoder Encoder;
  EXPECT_EQ(Encoder.EncodeExtendedValue("a.txt", "utf-8", ""), "utf-8''a.txt");
  EXPECT_EQ(Encoder.CharSet(), "utf-8");
  EXPECT_EQ(Encoder.EncodeExtendedValue("x y", "", "en"), "x y");
  EXPECT_EQ(Encoder.Language(), "");

  for (const char* Value : {"plain", "50%off, \"quoted\"; it's.txt", "\xC3\xA4\xC3\xB6 \xF0\x9F\x98\x80", "%41"}) {
    SCOPED_TRACE(Value);
    TqxRfc2231HeaderEncoder Writer, Reader;
    const std::string Encoded = Writer.EncodeExtendedValue(Value, "utf-8", "de");
    EXPECT_EQ(Encoded.find_first_of(" ;,\""), std::string::npos);
    EXPECT_EQ(Reader.DecodeExtendedValue(Encoded), Value);
    EXPECT_EQ(Reader.CharSet(), "utf-8");
    EXPECT_EQ(Reader.Language(), "de");
  }
}

TEST(Rfc2231HeaderEncoder, ParseExtendedValue_NeedsTwoQuotes) {
  const struct {
    const char* Input;
    bool Ok;
    const char* CharSet;
    const char* Language;
    const char* Value;
  } Cases[] = {
      {"utf-8'en'%C3%A4", true, "utf-8", "en", "%C3%A4"},
      {"''abc", true, "", "", "abc"},
      {"a'b'c'd", true, "a", "b", "c'd"},
      {"a'b", false, "", "", "a'b"},
      {"plain", false, "", "", "plain"},
  };
  TqxRfc2231HeaderEncoder Encoder;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Input);
    std::string CharSet = "x", Value = "x", Language = "x";
    EXPECT_EQ(Encoder.ParseExtendedValue(Case.Input, CharSet, Value, Language), Case.Ok);
    EXPECT_EQ(CharSet, Case.CharSet);
    EXPECT_EQ(Language, Case.Language);
    EXPECT_EQ(Value, Case.Value);
  }
  EXPECT_EQ(Encoder.DecodeExtendedValue("utf-8''%C3%A4"), "\xC3\xA4");
  EXPECT_EQ(Encoder.DecodeExtendedValue("not%20extended"), "not%20extended");
}
