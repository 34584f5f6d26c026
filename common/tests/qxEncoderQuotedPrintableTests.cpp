/*
 * Checks the quoted-printable coder by running small literal cases and larger generated data
 * through EncodeText and DecodeText and comparing whole outputs. Encoding is tested for which
 * bytes are escaped, where soft breaks fall and how CR LF is recognised; decoding for escapes,
 * soft breaks and malformed input. Cases that depend on carried state are repeated through
 * TTrickleStream, so that a cut may fall at an awkward byte. The encoders come from one small
 * factory and the line limit is measured by a helper that knows only CR LF as a break.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/qxEncoder.h"
#include "common/tests/qxEncoderTestSupport.h"

using namespace qx;
using namespace qx::test;

namespace {

TqxEncoder QuotedPrintable(int ACharsPerLine = 76, bool ASuppressCrlf = false) {
  return MakeEncoder(TqxEncodeMethod::cmQuotedPrintable, ACharsPerLine, ASuppressCrlf);
}

// Measures between CR LF pairs without counting them, and takes the tail after the last pair as a
// line too. "ab=\r\nc" gives 3, the soft-break "=" included.
size_t LongestLine(const std::string& AText) {
  size_t Longest = 0, Start = 0;
  for (size_t End; (End = AText.find("\r\n", Start)) != std::string::npos; Start = End + 2)
    Longest = std::max(Longest, End - Start);
  return std::max(Longest, AText.size() - Start);
}

}  // namespace

// Only a complete CR LF pair passes as a line break; a lone CR or LF is data and becomes =0D or
// =0A. In "\r\r\n" the first CR is therefore escaped and the second belongs to the pair. Blanks
// stay literal even before a break.
TEST(EncoderQuotedPrintable, Encode_EscapesWhatIsNotPrintable) {
  const struct {
    std::string Data;
    std::string Expected;
  } Cases[] = {
      {"a=b", "a=3Db"},
      {"\t", "=09"},
      {"\xE9", "=E9"},
      {"\x7F~ ", "=7F~ "},
      {std::string("\0\x1F", 2), "=00=1F"},
      {"\n", "=0A"},
      {"a\r\nb", "a\r\nb"},
      {"\r", "=0D"},
      {"\rx", "=0Dx"},
      {"\r\r\n", "=0D\r\n"},
      {"\n\r", "=0A=0D"},
      {"a \r\n\r\nb", "a \r\n\r\nb"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Expected);
    TqxEncoder Encoder = QuotedPrintable();
    EXPECT_EQ(EncodeText(Encoder, Case.Data), Case.Expected);
  }
}

TEST(EncoderQuotedPrintable, Encode_SoftBreaksOnceTheLineIsPastSixShortOfTheLength) {
  TqxEncoder Encoder = QuotedPrintable();
  EXPECT_EQ(EncodeText(Encoder, std::string(71, 'a')), std::string(71, 'a'));
  // The break is written only when another byte follows: 71 characters exceed 76 - 6 = 70, so the
  // 72nd goes to a new line, while exactly 71 end without a break.
  EXPECT_EQ(EncodeText(Encoder, std::string(72, 'a')), std::string(71, 'a') + "=\r\na");
  // An escape is not split by the break: 24 escapes make 72, then the break.
  std::string Escapes;
  for (int I = 0; I < 25; ++I) Escapes += "=E9";
  EXPECT_EQ(EncodeText(Encoder, std::string(25, '\xE9')), Escapes.substr(0, 72) + "=\r\n=E9");
  // A hard break restarts the count.
  const std::string Hard = std::string(70, 'a') + "\r\n" + std::string(70, 'b');
  EXPECT_EQ(EncodeText(Encoder, Hard), Hard);
}

TEST(EncoderQuotedPrintable, Encode_LinesStayTwoShortOfCharsPerLine) {
  const std::string Data = RandomBytes(20000, 4) + RandomMailText(20000, 4);
  for (int CharsPerLine : {76, 7, 20, 132, 500}) {
    SCOPED_TRACE("CharsPerLine " + std::to_string(CharsPerLine));
    TqxEncoder Encoder = QuotedPrintable(CharsPerLine);
    // With the default 76 that is 74, the soft-break "=" included.
    EXPECT_LE(LongestLine(EncodeText(Encoder, Data)), size_t(Encoder.GetCharsPerLine() - 2));
  }
}

TEST(EncoderQuotedPrintable, Encode_SuppressCrlfDropsOnlySoftBreaks) {
  TqxEncoder Encoder = QuotedPrintable(76, true);
  const std::string Long(200, 'x');
  EXPECT_EQ(EncodeText(Encoder, Long), Long);
  EXPECT_EQ(EncodeText(Encoder, Long + "\r\n=" + Long), Long + "\r\n=3D" + Long);
}

// A CR at the end of a read can be judged only by the next byte. Reads of 3 cut "ab\r" from
// "\ncd", and the CR that ends the data has no partner and becomes =0D.
TEST(EncoderQuotedPrintable, Encode_CrLfSplitAcrossReadsStaysALineBreak) {
  const std::string Data = "ab\r\ncd\r\n\r\nef\r";
  TqxEncoder Encoder = QuotedPrintable();
  for (int64_t Step : {1, 2, 3}) {
    SCOPED_TRACE("reads of " + std::to_string(Step));
    TTrickleStream Source(Data, Step);
    TqxMemoryStream Destination;
    Encoder.Encode(Source, Destination);
    EXPECT_EQ(Destination.ToString(), "ab\r\ncd\r\n\r\nef=0D");
  }
}

// A bad escape keeps its "=" and the offending character, but a valid first digit before it is
// lost: "=4G" gives "=G". Each break form comes out as CR LF.
TEST(EncoderQuotedPrintable, Decode_EscapesBreaksAndMalformedInput) {
  const struct {
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"ab=\r\ncd", "abcd"},
      {"=41", "A"},
      {"=e9=E9", "\xE9\xE9"},
      {"a=3Db", "a=b"},
      {"=G", "=G"},
      {"=4G", "=G"},
      {"=g1", "=g1"},
      {"=G=41", "=GA"},
      {"= x", "= x"},
      // A line that ends inside an escape is a soft break.
      {"ab=", "ab"},
      {"ab=4\r\ncd", "abcd"},
      {"ab=\ncd=\rx", "abcdx"},
      {"a\nb", "a\r\nb"},
      {"a\rb", "a\r\nb"},
      {"a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
      {"\n\r", "\r\n\r\n"},
      {"trailing blank \r\n", "trailing blank \r\n"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    TqxEncoder Encoder = QuotedPrintable();
    EXPECT_EQ(DecodeText(Encoder, Case.Text), Case.Expected);
  }
}

TEST(EncoderQuotedPrintable, Decode_EscapeOrBreakSplitAcrossReadsDecodesTheSame) {
  for (const char* Text : {"=4" "1", "ab=\r\ncd", "x\r\n\r\ny=E9=\r\n=3D", "=G=41\r"}) {
    TqxEncoder Encoder = QuotedPrintable();
    // The whole read is the reference, so this test checks only that cuts make no difference.
    const std::string Whole = DecodeText(Encoder, Text);
    for (int64_t Step : {1, 2, 3}) {
      SCOPED_TRACE(std::string(Text) + ", reads of " + std::to_string(Step));
      TTrickleStream Source(Text, Step);
      TqxMemoryStream Destination;
      Encoder.Decode(Source, Destination);
      EXPECT_EQ(Destination.ToString(), Whole);
    }
  }
}

TEST(EncoderQuotedPrintable, Decode_LineLongerThanAReadChunkDecodesWhole) {
  std::string Text;
  // 300000 characters without a break, far more than the default batch of 8192.
  for (int I = 0; I < 100000; ++I) Text += "=41";
  TqxEncoder Encoder = QuotedPrintable();
  EXPECT_EQ(DecodeText(Encoder, Text + "\r\nx=\r\n"), std::string(100000, 'A') + "\r\nx");
}
