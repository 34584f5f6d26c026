#include "common/qxTranslator.h"

#include <gtest/gtest.h>

#include <string>

using qx::TBytes;
using qx::TqxTranslator;

namespace {

TBytes Bytes(std::initializer_list<int> AValues) {
  TBytes Result;
  for (int V : AValues) Result.push_back(uint8_t(V));
  return Result;
}

std::string Str(std::initializer_list<int> AValues) {
  std::string Result;
  for (int V : AValues) Result += char(V);
  return Result;
}

}  // namespace

TEST(TranslatorUtf8, GetBytesAndGetString_RoundTripNativeText) {
  const struct {
    const char* Name;
    std::string Text;
  } Cases[] = {
      {"ascii", "Hello, world"},
      {"A with diaeresis", "\xC3\x84"},
      {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"euro sign, 3 bytes", "\xE2\x82\xAC"},
      {"beyond the BMP survives", "mail \xF0\x9F\x93\xA7 box \xF0\x9D\x84\x9E"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TBytes Encoded = TqxTranslator::GetBytes(Case.Text, "UTF-8");
    EXPECT_EQ(std::string(Encoded.begin(), Encoded.end()), Case.Text);
    EXPECT_EQ(TqxTranslator::GetString(Encoded, "utf-8"), Case.Text);
    EXPECT_EQ(TqxTranslator::GetByteCount(Case.Text, "Utf-8"), int(Case.Text.size()));
  }
}

TEST(TranslatorUtf8, Utf8Encode_FollowsUnitRules) {
  EXPECT_EQ(TqxTranslator::Utf8Encode(u"A"), Bytes({0x41}));
  EXPECT_EQ(TqxTranslator::Utf8Encode(u"\u00C4"), Bytes({0xC3, 0x84}));
  EXPECT_EQ(TqxTranslator::Utf8Encode(u"\u20AC"), Bytes({0xE2, 0x82, 0xAC}));
  // A pair is one 4-byte sequence; a lone surrogate keeps its 3-byte form.
  EXPECT_EQ(TqxTranslator::Utf8Encode(u"\U0001F4E7"), Bytes({0xF0, 0x9F, 0x93, 0xA7}));
  EXPECT_EQ(TqxTranslator::Utf8Encode(std::u16string(1, char16_t(0xD800))), Bytes({0xED, 0xA0, 0x80}));
}

TEST(TranslatorUtf8, Utf8Decode_MalformedInputIsReplacedNeverFails) {
  const struct {
    const char* Name;
    TBytes Input;
    std::u16string Expected;
  } Cases[] = {
      {"bad continuation consumed", Bytes({0xC3, 0x41}), std::u16string(1, char16_t(0x80))},
      {"blank as continuation", Bytes({0xC3, 0x20}), u" "},
      {"bad second continuation of three", Bytes({0xE2, 0x82, 0x41, 0x42}), std::u16string(1, char16_t(0x80)) + u"B"},
      {"truncated at end", Bytes({0x61, 0xC3}), u"a" + std::u16string(1, char16_t(0x80))},
      {"four bytes become a pair", Bytes({0xF0, 0x9F, 0x93, 0xA7}), u"\U0001F4E7"},
      {"bare continuation reads as a two-byte lead", Bytes({0x85, 0x81}), std::u16string(1, char16_t(0x141))},
      {"five-byte lead reads as three-byte lead", Bytes({0xF8, 0x81, 0x82}), std::u16string(1, char16_t(0x8042))},
      {"NUL passes", Bytes({0x00, 0x41}), std::u16string(1, u'\0') + u"A"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(TqxTranslator::Utf8Decode(Case.Input), Case.Expected);
  }
}

TEST(TranslatorUtf8, GetString_LoneSurrogateBecomesDefaultChar) {
  // ED A0 80 decodes to a lone high surrogate, which native UTF-8 cannot hold.
  EXPECT_EQ(TqxTranslator::GetString(Bytes({0x61, 0xED, 0xA0, 0x80, 0x62}), "utf-8"), "a?b");
}

TEST(TranslatorUtf8, StringToWide_MalformedNativeTextBecomesReplacementChar) {
  EXPECT_EQ(TqxTranslator::StringToWide("a\xFF" "b", qx::CP_ACP), u"a\uFFFDb");
  EXPECT_EQ(TqxTranslator::StringToWide("\xC0\xAF", qx::CP_UTF8), u"\uFFFD\uFFFD");
  EXPECT_EQ(TqxTranslator::StringToWide("", qx::CP_ACP), u"");
}

TEST(TranslatorCodePages, OtherCodePagesGoThroughIconv) {
  EXPECT_EQ(TqxTranslator::StringToWide("\xC4", 1252), u"\u00C4");
  EXPECT_EQ(TqxTranslator::StringToWide("\xC1", 20866), u"\u0430");
  EXPECT_EQ(TqxTranslator::WideToString(u"\u00C4", 1252), "\xC4");
  // A character the code page lacks becomes the default character.
  EXPECT_EQ(TqxTranslator::WideToString(u"a\u0430b", 1252), "a?b");
  EXPECT_EQ(TqxTranslator::StringToWide("abc", 1), u"");
}

TEST(TranslatorTables, NamesOutsideTheTablePassBytesThrough) {
  const std::string Text = Str({0x41, 0xC4, 0xE9, 0xFF});
  for (const char* Name : {"UTF-16BE", "us-ascii", "", "latin-1", "Latin1", "ISO-8859-1", "windows-1251"}) {
    SCOPED_TRACE(Name);
    const TBytes Encoded = TqxTranslator::GetBytes(Text, Name);
    EXPECT_EQ(std::string(Encoded.begin(), Encoded.end()), Text);
    EXPECT_EQ(TqxTranslator::GetString(Encoded, Name), Text);
  }
}

TEST(TranslatorTables, SingleByteSetsMapOntoTheirNativeCounterpart) {
  const struct {
    const char* CharSet;
    int SetByte;
    int NativeByte;
  } Cases[] = {
      {"koi8-r", 0xC1, 0xE0},           {"KOI8-R", 0xE1, 0xC0},       {"ISO-8859-5", 0xB0, 0xC0},
      {"ibm866", 0x80, 0xC0},           {"koi8-u", 0xA4, 0xBA},       {"x-mac-cyrillic", 0x80, 0xC0},
      {"x-mac-cyrillic", 0xDF, 0xFF},   {"ISO-8859-2", 0xA6, 0x8C},   {"ISO-8859-2", 0xB7, 0xA1},
      {"ISO-8859-2", 0xBE, 0x9E},       {"ISO-8859-2", 0xA1, 0xA5},   {"ISO-8859-2", 0xE9, 0xE9},
      {"ibm866", 0xF0, 0xA8},           {"koi8-r", 0x41, 0x41},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.CharSet) + " " + std::to_string(Case.SetByte));
    EXPECT_EQ(TqxTranslator::GetString(Bytes({Case.SetByte}), Case.CharSet), Str({Case.NativeByte}));
    EXPECT_EQ(TqxTranslator::GetBytes(Str({Case.NativeByte}), Case.CharSet), Bytes({Case.SetByte}));
  }
}

TEST(TranslatorTables, CyrillicLettersRoundTripThroughEverySet) {
  std::string Letters;
  for (int B = 0xC0; B <= 0xFF; ++B) Letters += char(B);
  for (const char* Name : {"ibm866", "ISO-8859-5", "koi8-r", "koi8-u", "x-mac-cyrillic", "KOI8-WIN", "WIN-KOI8"}) {
    SCOPED_TRACE(Name);
    const TBytes Encoded = TqxTranslator::GetBytes(Letters, Name);
    EXPECT_NE(std::string(Encoded.begin(), Encoded.end()), Letters);
    EXPECT_EQ(TqxTranslator::GetString(Encoded, Name), Letters);
  }
}

TEST(TranslatorTables, PseudoSetsApplyTheKoiMappingTwiceOrReversed) {
  const std::string Koi = TqxTranslator::TranslateFromCharset("koi8-r", Str({0xC1}));
  EXPECT_EQ(TqxTranslator::GetString(Bytes({0xC1}), "KOI8-WIN"), TqxTranslator::TranslateFromCharset("koi8-r", Koi));
  EXPECT_EQ(TqxTranslator::GetString(Bytes({0xE0}), "WIN-KOI8"), Str({0xC1}));
  EXPECT_EQ(TqxTranslator::GetBytes(Str({0xC1}), "WIN-KOI8"), Bytes({0xE0}));
}

TEST(TranslatorForms, RangeAndBufferFormsStayInBounds) {
  const TBytes Data = Bytes({'a', 'b', 'c', 'd'});
  EXPECT_EQ(TqxTranslator::GetString(Data, 1, 2, ""), "bc");
  EXPECT_EQ(TqxTranslator::GetString(Data, 2, 100, ""), "cd");
  EXPECT_EQ(TqxTranslator::GetString(Data, 0, 0, ""), "");
  EXPECT_EQ(TqxTranslator::GetString(Data, 1, -1, ""), "");
  EXPECT_EQ(TqxTranslator::GetString(Data, 9, 1, ""), "");
  EXPECT_EQ(TqxTranslator::GetString(TBytes{}, "utf-8"), "");

  uint8_t Buffer[3] = {0, 0, 0};
  EXPECT_EQ(TqxTranslator::GetBytes("\xD0\x96x", Buffer, "utf-8", 2), 2);
  EXPECT_EQ(Buffer[0], 0xD0);
  EXPECT_EQ(Buffer[1], 0x96);
  EXPECT_EQ(Buffer[2], 0);
  EXPECT_EQ(TqxTranslator::GetBytes("abc", Buffer, "", 0), 0);
}
