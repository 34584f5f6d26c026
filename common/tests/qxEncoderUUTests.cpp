/*
 * Checks uuencoding against exact lines: a length character, the coded values and a closing
 * backquote line. Encoding cases cover group tails, line filling and the one-line form; decoding
 * cases cover the frame lines, break forms and lines whose length and content disagree.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/qxEncoder.h"
#include "common/tests/qxEncoderTestSupport.h"

using namespace qx;
using namespace qx::test;

namespace {

TqxEncoder UU(int ACharsPerLine = 76, bool ASuppressCrlf = false) {
  return MakeEncoder(TqxEncodeMethod::cmUUEncode, ACharsPerLine, ASuppressCrlf);
}

}  // namespace

// A character is its value plus 32, with a backquote for zero. "a" is 97, whose bits give the
// values 24 and 16, so "80" after the length "!". A short tail writes only the values it needs,
// without padding.
TEST(EncoderUU, Encode_LinesWithLengthAndTerminatingLine) {
  const struct {
    const char* Name;
    std::string Data;
    int CharsPerLine;
    bool SuppressCrlf;
    std::string Expected;
  } Cases[] = {
      {"one group", "abc", 76, false, "#86)C\r\n`\r\n"},
      {"zero values as backquote", std::string(3, '\0'), 76, false, "#````\r\n`\r\n"},
      {"final single byte, two values", "a", 76, false, "!80\r\n`\r\n"},
      {"final two bytes, three values", "ab", 76, false, "\"86(\r\n`\r\n"},
      {"two bytes per line", "abc", 3, false, "\"86(\r\n!8P\r\n`\r\n"},
      {"one line", "abc", 76, true, "#86)C"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxEncoder Encoder = UU(Case.CharsPerLine, Case.SuppressCrlf);
    EXPECT_EQ(EncodeText(Encoder, Case.Data), Case.Expected);
  }
}

// 114 is exactly two lines of 57, so a third data line appears only with byte 115.
TEST(EncoderUU, Encode_InputThatFillsTheLastLineGetsNoEmptyLine) {
  TqxEncoder Encoder = UU();
  const std::string Full = EncodeText(Encoder, RandomBytes(114, 6));
  // 57 bytes a line: length "Y", 76 values, CR LF; twice; then the end line.
  ASSERT_EQ(Full.size(), 2 * (1 + 76 + 2) + 3);
  EXPECT_EQ(Full[0], 'Y');
  EXPECT_EQ(Full[79], 'Y');
  EXPECT_EQ(Full.substr(158), "`\r\n");

  const std::string OneMore = EncodeText(Encoder, RandomBytes(115, 6));
  EXPECT_EQ(OneMore.substr(158), "!" + OneMore.substr(159, 2) + "\r\n`\r\n");
}

// The length character decides how many bytes come out. Read as data, "begin" has length 2 ("b" is
// 98 - 32 = 66, modulo 64), and "egi" gives 5, 7 and 9, hence 0x14 0x72.
TEST(EncoderUU, Decode_LinesBeginLineAndEnd) {
  const struct {
    const char* Name;
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"one line", "#86)C\r\n`\r\n", "abc"},
      {"begin and end lines", "begin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n", "abc"},
      {"LF and lone CR breaks", "#86)C\n#86)C\r#86)C", "abcabcabc"},
      {"blank lines skipped", "\r\n\r\n#86)C\r\n\r\n#86)C\r\n", "abcabc"},
      // Only the first line is checked for "begin"; later it is data.
      {"begin checked once", "#86)C\r\nbegin\r\n`\r\n", "abc\x14\x72"},
      {"backquote line ends decoding", "#86)C\r\n`\r\n#86)C\r\n", "abc"},
      {"blank-length line ends decoding", "#86)C\n \n#86)C", "abc"},
      {"values beyond the length ignored", "!80XYZ", "a"},
      {"missing values count as zero", "#86", std::string("a`\0", 3)},
      {"exactly n bytes from a two-byte tail", "\"86(", "ab"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxEncoder Encoder = UU();
    EXPECT_EQ(DecodeText(Encoder, Case.Text), Case.Expected);
  }
}
