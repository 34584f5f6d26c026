#include <gtest/gtest.h>

#include <string>

#include "common/qxEncoder.h"
#include "common/tests/qxEncoderTestSupport.h"

using namespace qx;
using namespace qx::test;

namespace {

std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> Result;
  size_t Start = 0;
  for (size_t End; (End = AText.find("\r\n", Start)) != std::string::npos; Start = End + 2)
    Result.push_back(AText.substr(Start, End - Start));
  Result.push_back(AText.substr(Start));
  return Result;
}

}  // namespace

TEST(EncoderBase64, Encode_GroupsAndPadding) {
  const struct {
    std::string Data;
    std::string Expected;
  } Cases[] = {
      {"abc", "YWJj"},
      {std::string(1, '\0'), "AA=="},
      {"ab", "YWI="},
      {"abcd", "YWJjZA=="},
      {"\xFF\xFE\xFD", "//79"},
      {"\xFB\xEF\xBE", "++++"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Expected);
    TqxEncoder Encoder;
    EXPECT_EQ(EncodeText(Encoder, Case.Data), Case.Expected);
  }
}

TEST(EncoderBase64, Encode_BreaksLinesWithCrlfAndNoneAfterTheLast) {
  const struct {
    const char* Name;
    size_t Bytes;
    int CharsPerLine;
    bool SuppressCrlf;
    std::vector<size_t> LineLengths;
  } Cases[] = {
      {"58 bytes with defaults", 58, 76, false, {76, 4}},
      {"57 bytes fill one line exactly", 57, 76, false, {76}},
      {"114 bytes fill two lines exactly", 114, 76, false, {76, 76}},
      {"CharsPerLine 50 gives 64", 100, 50, false, {64, 64, 8}},
      {"CharsPerLine 77 gives 80", 61, 77, false, {80, 4}},
      {"SuppressCrlf gives one line", 300, 76, true, {400}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxEncoder Encoder = MakeEncoder(TqxEncodeMethod::cmBase64, Case.CharsPerLine, Case.SuppressCrlf);
    const std::string Data = RandomBytes(Case.Bytes, 1);
    const std::string Encoded = EncodeText(Encoder, Data);
    std::vector<size_t> Lengths;
    for (const std::string& Line : SplitLines(Encoded)) Lengths.push_back(Line.size());
    EXPECT_EQ(Lengths, Case.LineLengths);
    // Lines are cut at whole groups, so the text is the one-line form with breaks.
    std::string Joined;
    for (const std::string& Line : SplitLines(Encoded)) Joined += Line;
    EXPECT_EQ(Joined, TqxEncoder::EncodeString(Data, TqxEncodeMethod::cmBase64));
  }
}

TEST(EncoderBase64, Decode_SkipsBreaksBlanksAndPaddingAnywhere) {
  const struct {
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"YWJj", "abc"},
      {"AA==", std::string(1, '\0')},
      {"YWI=", "ab"},
      {"YWJjZA==", "abcd"},
      {"YWJjZA", "abcd"},
      {"YW\r\nJj", "abc"},
      {" Y W\nJ\rj ", "abc"},
      {"=Y=W=J=j=", "abc"},
      // Padding does not end the text: decoding runs on over it.
      {"YQ==YWJj", "a\x06\x16\x26"},
      // Six bits make no byte.
      {"Y", ""},
      {"YWJjY", "abc"},
      {"\r\n\r\n", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    TqxEncoder Encoder;
    EXPECT_EQ(DecodeText(Encoder, Case.Text), Case.Expected);
  }
}

TEST(EncoderBase64, Decode_BadCharacterUnderStopRaisesMinusTwo) {
  for (const char* Text : {"YW*Jj", "*", "YWJj\r\nYWJj\t", "YWJj-_"}) {
    SCOPED_TRACE(Text);
    TqxEncoder Encoder;
    TqxMemoryStream Source(Text);
    TqxMemoryStream Destination;
    ExpectEncoderError([&] { Encoder.Decode(Source, Destination); }, -2, "Wrong symbols in source stream.");
  }
}

TEST(EncoderBase64, Decode_BadCharacterUnderContinueCutsTheOutputThere) {
  const struct {
    std::string Text;
    int BatchSize;
    std::string Expected;
  } Cases[] = {
      {"YWJj*YWJj", 8192, "abc"},
      {"*YWJj", 8192, ""},
      // The bytes an unfinished group has completed are kept.
      {"YWJjYW*", 8192, "abca"},
      {"YWJjYWI*", 8192, "abcab"},
      {"YWJj\r\nYW\tJj", 3, "abca"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text + ", batch " + std::to_string(Case.BatchSize));
    TqxEncoder Encoder;
    Encoder.SetErrorProcessing(TqxEncodeErrorProcessing::epContinue);
    Encoder.SetBatchSize(Case.BatchSize);
    EXPECT_EQ(DecodeText(Encoder, Case.Text), Case.Expected);
  }
}

TEST(EncoderBase64, Decode_StoppedDecoderReadsNoFurtherPieces) {
  TqxEncoder Encoder;
  Encoder.SetErrorProcessing(TqxEncodeErrorProcessing::epContinue);
  Encoder.SetBatchSize(4);
  TqxMemoryStream Source("YWJj*ZZZYWJjYWJj");
  TqxMemoryStream Destination;
  Encoder.Decode(Source, Destination);
  EXPECT_EQ(Destination.ToString(), "abc");
  EXPECT_EQ(Source.Position(), 8);

  // The flag is not sticky: the next operation decodes in full.
  TqxMemoryStream Clean("YWJjYWJj");
  TqxMemoryStream Output;
  Encoder.Decode(Clean, Output);
  EXPECT_EQ(Output.ToString(), "abcabc");
}

TEST(EncoderBase64, Decode_CarriesGroupStateAcrossSmallBatches) {
  const std::string Data = RandomBytes(500, 2);
  TqxEncoder Encoder = MakeEncoder(TqxEncodeMethod::cmBase64, 64);
  // Blanks and extra breaks shift the groups against the batch borders.
  std::string Text;
  for (char C : EncodeText(Encoder, Data)) {
    Text += C;
    if (C == 'A') Text += ' ';
    if (C == 'B') Text += "\r\n";
  }
  for (int BatchSize = 1; BatchSize <= 7; ++BatchSize) {
    SCOPED_TRACE("batch " + std::to_string(BatchSize));
    Encoder.SetBatchSize(BatchSize);
    EXPECT_EQ(DecodeText(Encoder, Text), Data);
  }
}
