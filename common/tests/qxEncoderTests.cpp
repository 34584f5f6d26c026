/*
 * Exercises the parts of the encoder shared by its methods: settings, stream coding, the string
 * and byte forms, the choice of a method by content, and progress reports. Most tests build an
 * encoder with MakeEncoder, run memory streams through it and compare the complete output, often
 * looping over several methods with a trace that names the failing case. The progress tests
 * collect reports in a fixture and check their frame, while a subclass checks the virtual hook
 * behind the event. Generated data uses fixed seeds, so a failing case can be repeated.
 */
#include "common/qxEncoder.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/tests/qxEncoderTestSupport.h"

using namespace qx;
using namespace qx::test;

namespace {

// The methods that transform data; cmNone and cm8Bit copy it unchanged and appear only in
// AllMethods.
constexpr TqxEncodeMethod Coders[] = {TqxEncodeMethod::cmQuotedPrintable, TqxEncodeMethod::cmBase64,
                                      TqxEncodeMethod::cmUUEncode};
constexpr TqxEncodeMethod AllMethods[] = {TqxEncodeMethod::cmNone, TqxEncodeMethod::cmQuotedPrintable,
                                          TqxEncodeMethod::cmBase64, TqxEncodeMethod::cmUUEncode,
                                          TqxEncodeMethod::cm8Bit};

// Gives the enum's number, as it has no text form here.
std::string MethodName(TqxEncodeMethod AMethod) { return "method " + std::to_string(int(AMethod)); }

}  // namespace

// Other tests rely on these defaults when they construct a bare TqxEncoder and expect base64
// output.
TEST(EncoderSettings, Defaults_AreBase64With76CharLinesAndStopOnError) {
  const TqxEncoder Encoder;
  EXPECT_EQ(Encoder.EncodeMethod(), TqxEncodeMethod::cmBase64);
  EXPECT_EQ(Encoder.CharsPerLine(), 76);
  EXPECT_FALSE(Encoder.SuppressCrlf());
  EXPECT_EQ(Encoder.BatchSize(), 8192);
  EXPECT_FALSE(Encoder.AllowESC());
  EXPECT_EQ(Encoder.CharSet(), "");
  EXPECT_EQ(Encoder.ErrorProcessing(), TqxEncodeErrorProcessing::epStop);
}

// Values below one are ignored without an error, so the 5 set before them survives both calls.
TEST(EncoderSettings, SetBatchSize_BelowOneKeepsOldValue) {
  TqxEncoder Encoder;
  Encoder.SetBatchSize(5);
  Encoder.SetBatchSize(0);
  Encoder.SetBatchSize(-3);
  EXPECT_EQ(Encoder.BatchSize(), 5);
}

// The setter takes any number and the getter fits it to the method. The cases show 4 to 132 for
// quoted-printable, 3 to 132 for uuencode and at least 64 for base64. The copying methods fall
// back to 76 for zero or less, and 1000 passes unchanged.
TEST(EncoderSettings, GetCharsPerLine_AdjustsPerMethod) {
  const struct {
    TqxEncodeMethod Method;
    int CharsPerLine;
    // For base64, 77 / 4 + 0.25 is 19.5, a tie that goes to the even 20 and gives 80; 81 gives
    // 20.5, which goes to 20 and again 80. 82 gives 20.75, so 21 groups or 84. 50 would round to
    // 13 groups, 52 characters, but the minimum lifts it to 64.
    int Expected;
  } Cases[] = {
      // base64: whole groups of four, ties of CharsPerLine / 4 + 0.25 to even
      {TqxEncodeMethod::cmBase64, 76, 76},
      {TqxEncodeMethod::cmBase64, 77, 80},
      {TqxEncodeMethod::cmBase64, 81, 80},
      {TqxEncodeMethod::cmBase64, 82, 84},
      {TqxEncodeMethod::cmBase64, 65, 64},
      {TqxEncodeMethod::cmBase64, 66, 68},
      {TqxEncodeMethod::cmBase64, 64, 64},
      {TqxEncodeMethod::cmBase64, 63, 64},
      {TqxEncodeMethod::cmBase64, 50, 64},
      {TqxEncodeMethod::cmBase64, 0, 64},
      {TqxEncodeMethod::cmQuotedPrintable, 76, 76},
      {TqxEncodeMethod::cmQuotedPrintable, 0, 4},
      {TqxEncodeMethod::cmQuotedPrintable, 3, 4},
      {TqxEncodeMethod::cmQuotedPrintable, 133, 132},
      {TqxEncodeMethod::cmUUEncode, 60, 60},
      {TqxEncodeMethod::cmUUEncode, 0, 3},
      {TqxEncodeMethod::cmUUEncode, 500, 132},
      {TqxEncodeMethod::cmNone, 0, 76},
      {TqxEncodeMethod::cmNone, -5, 76},
      {TqxEncodeMethod::cm8Bit, 1000, 1000},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(MethodName(Case.Method) + ", CharsPerLine " + std::to_string(Case.CharsPerLine));
    TqxEncoder Encoder = MakeEncoder(Case.Method, Case.CharsPerLine);
    EXPECT_EQ(Encoder.GetCharsPerLine(), Case.Expected);
  }
}

// The casts make values outside the five known methods. The error must come before any output, so
// Destination is still empty after both stream calls; the class form has to raise the same code
// and text.
TEST(EncoderStreams, UnsupportedMethod_RaisesMinusOneBeforeWriting) {
  TqxEncoder Encoder = MakeEncoder(static_cast<TqxEncodeMethod>(5));
  TqxMemoryStream Source("abc");
  TqxMemoryStream Destination;
  ExpectEncoderError([&] { Encoder.Encode(Source, Destination); }, -1, "Unsupported format.");
  ExpectEncoderError([&] { Encoder.Decode(Source, Destination); }, -1, "Unsupported format.");
  ExpectEncoderError([&] { TqxEncoder::EncodeString("abc", static_cast<TqxEncodeMethod>(7)); }, -1,
                     "Unsupported format.");
  EXPECT_EQ(Destination.Size(), 0);
}

// Nothing at all is expected, not even the end line that uuencode otherwise writes or the opening
// report of zero bytes.
TEST(EncoderStreams, EmptySource_WritesNothingAndReportsNothing) {
  for (TqxEncodeMethod Method : AllMethods) {
    SCOPED_TRACE(MethodName(Method));
    TqxEncoder Encoder = MakeEncoder(Method);
    int Reports = 0;
    Encoder.OnProgress = [&](TqxComponent*, int64_t, int64_t) { ++Reports; };
    // The position at the end counts as empty too.
    TqxMemoryStream Source("abc");
    Source.SetPosition(3);
    TqxMemoryStream Destination;
    Encoder.Encode(Source, Destination);
    Encoder.Decode(Source, Destination);
    EXPECT_EQ(Destination.Size(), 0);
    EXPECT_EQ(Reports, 0);
  }
}

// Both directions work from the current positions of the two streams and rewind neither. That lets
// a caller code the rest of a stream, or add a coded part after headers already written.
TEST(EncoderStreams, Encode_StartsAtSourcePositionAndAppendsToDestination) {
  const struct {
    TqxEncodeMethod Method;
    std::string Expected;
  } Cases[] = {
      {TqxEncodeMethod::cmBase64, "YWJj"},
      {TqxEncodeMethod::cmQuotedPrintable, "a=3Dc"},
      {TqxEncodeMethod::cmUUEncode, "#86)C\r\n`\r\n"},
      {TqxEncodeMethod::cmNone, "abc"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(MethodName(Case.Method));
    TqxEncoder Encoder = MakeEncoder(Case.Method);
    // Quoted-printable would leave "abc" as it is, so its case has a "=" to prove that coding took
    // place.
    const std::string Plain = Case.Method == TqxEncodeMethod::cmQuotedPrintable ? "a=c" : "abc";
    TqxMemoryStream Source("skip" + Plain);
    Source.SetPosition(4);
    TqxMemoryStream Destination("kept:");
    // A stream built from text starts at position 0; without this seek the output would overwrite
    // "kept:" instead of following it.
    Destination.Seek(0, TqxSeekOrigin::soEnd);
    Encoder.Encode(Source, Destination);
    EXPECT_EQ(Destination.ToString(), "kept:" + Case.Expected);

    // The same offset and prefix are used for the way back, with the expected text as input, so
    // decoding is checked independently of what Encode produced.
    TqxMemoryStream Encoded("skip" + Case.Expected);
    Encoded.SetPosition(4);
    TqxMemoryStream Decoded("kept:");
    Decoded.Seek(0, TqxSeekOrigin::soEnd);
    Encoder.Decode(Encoded, Decoded);
    EXPECT_EQ(Decoded.ToString(), "kept:" + Plain);
  }
}

// The line length of 10 must have no effect here: no breaks are added to the 100000 bytes and none
// are removed.
TEST(EncoderStreams, NoneAnd8Bit_CopyBytesBothWays) {
  const std::string Data = RandomBytes(100000, 7);
  for (TqxEncodeMethod Method : {TqxEncodeMethod::cmNone, TqxEncodeMethod::cm8Bit}) {
    SCOPED_TRACE(MethodName(Method));
    TqxEncoder Encoder = MakeEncoder(Method, 10);
    EXPECT_EQ(EncodeText(Encoder, Data), Data);
    EXPECT_EQ(DecodeText(Encoder, Data), Data);
  }
}

TEST(EncoderStreams, RoundTrip_RestoresRandomBytesForEveryLineLength) {
  // 57 bytes fill a base64 or uuencoded line of 76 characters, so 56 and 58 lie on either side of
  // a full line. The sizes 1 to 4 cover the possible remainders of a three-byte group.
  const size_t Sizes[] = {1, 2, 3, 4, 56, 57, 58, 1000, 150000};
  const struct {
    TqxEncodeMethod Method;
    std::vector<int> CharsPerLine;
    bool AlsoOneLine;
  } Cases[] = {
      {TqxEncodeMethod::cmBase64, {76, 50, 77, 100, 132}, true},
      {TqxEncodeMethod::cmQuotedPrintable, {76, 4, 7, 20, 132}, true},
      // A line of more than 63 bytes cannot carry its length, so uuencode
      // round trips only up to 84 characters and never as one long line.
      {TqxEncodeMethod::cmUUEncode, {76, 3, 4, 60, 84}, false},
  };
  for (const auto& Case : Cases) {
    for (int CharsPerLine : Case.CharsPerLine) {
      for (bool OneLine : {false, true}) {
        if (OneLine && !Case.AlsoOneLine) continue;
        for (size_t Size : Sizes) {
          SCOPED_TRACE(MethodName(Case.Method) + ", CharsPerLine " + std::to_string(CharsPerLine) +
                       (OneLine ? ", one line" : "") + ", " + std::to_string(Size) + " bytes");
          TqxEncoder Encoder = MakeEncoder(Case.Method, CharsPerLine, OneLine);
          // Odd sizes get random bytes and even ones mail-like text. The latter holds lone CRs and
          // LFs, which survive quoted-printable only because the encoder escapes them; the decoder
          // would turn bare ones into CR LF.
          const std::string Data =
              Size % 2 ? RandomBytes(Size, uint32_t(Size)) : RandomMailText(Size, uint32_t(Size));
          ASSERT_EQ(DecodeText(Encoder, EncodeText(Encoder, Data)), Data);
        }
      }
    }
  }
}

TEST(EncoderStreams, ShortReads_GiveTheSameResultAsWholeReads) {
  const std::string Data = RandomMailText(3000, 11);
  for (TqxEncodeMethod Method : Coders) {
    TqxEncoder Encoder = MakeEncoder(Method);
    const std::string Encoded = EncodeText(Encoder, Data);
    // Steps of 1, 2 and 5 cut through three-byte groups when encoding and through four-character
    // groups when decoding. A step of 3 keeps the former whole but not the latter, and 64 does the
    // reverse.
    for (int64_t Step : {1, 2, 3, 5, 64}) {
      SCOPED_TRACE(MethodName(Method) + ", reads of " + std::to_string(Step));
      TTrickleStream Source(Data, Step);
      TqxMemoryStream Destination;
      Encoder.Encode(Source, Destination);
      // The output from whole reads is the reference, so line breaks must also fall at the same
      // places however the input arrives.
      EXPECT_EQ(Destination.ToString(), Encoded);

      TTrickleStream EncodedSource(Encoded, Step);
      TqxMemoryStream Decoded;
      Encoder.Decode(EncodedSource, Decoded);
      EXPECT_EQ(Decoded.ToString(), Data);
    }
  }
}

// These forms use the instance's settings, here the base64 defaults. The range arguments of
// EncodeBytes are a zero-based start and a count: 1, 2 selects "bc". A count past the end is cut
// to what is there, and a start at the end gives an empty string.
TEST(EncoderForms, InstanceForms_WrapTheStreamForms) {
  TqxEncoder Encoder;
  const TBytes Bytes = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(Encoder.EncodeString("abc"), "YWJj");
  EXPECT_EQ(Encoder.EncodeBytes(Bytes), "YWJjZA==");
  EXPECT_EQ(Encoder.EncodeBytes(Bytes, 1, 2), "YmM=");
  EXPECT_EQ(Encoder.EncodeBytes(Bytes, 1, 100), "YmNk");
  EXPECT_EQ(Encoder.EncodeBytes(Bytes, 4, 1), "");
  TqxMemoryStream Source("xabc");
  // EncodeStream also begins at the current position, so the "x" is left out.
  Source.SetPosition(1);
  EXPECT_EQ(Encoder.EncodeStream(Source), "YWJj");

  EXPECT_EQ(Encoder.DecodeString("YWJj"), "abc");
  EXPECT_EQ(Encoder.DecodeBytes("YWJjZA=="), Bytes);
  TqxMemoryStream Destination;
  Encoder.DecodeToStream("YWJj", Destination);
  EXPECT_EQ(Destination.ToString(), "abc");
}

// The instance form follows the encoder's own line setting, while the class forms take only a
// method and suppress the added breaks. EncodeBytesInLines is the class form that keeps them and
// must match the instance result exactly.
TEST(EncoderForms, ClassForms_EncodeOneLineUnlessAskedForLines) {
  const std::string Data = RandomBytes(60, 3);
  const TBytes Bytes(Data.begin(), Data.end());
  // 60 bytes are 80 characters: by default 76, CR LF and 4.
  const std::string InLines = TqxEncoder().EncodeBytes(Bytes);
  ASSERT_EQ(InLines.find("\r\n"), 76u);

  // The size of 80 is 60 / 3 * 4, so it also rules out a break after the last character.
  EXPECT_EQ(TqxEncoder::EncodeBytes(Bytes, TqxEncodeMethod::cmBase64).size(), 80u);
  EXPECT_EQ(TqxEncoder::EncodeBytes(Bytes, TqxEncodeMethod::cmBase64).find("\r\n"), std::string::npos);
  EXPECT_EQ(TqxEncoder::EncodeBytesInLines(Bytes, TqxEncodeMethod::cmBase64), InLines);
  EXPECT_EQ(TqxEncoder::EncodeString(Data, TqxEncodeMethod::cmBase64).size(), 80u);
  TqxMemoryStream Source(Data);
  EXPECT_EQ(TqxEncoder::EncodeStream(Source, TqxEncodeMethod::cmBase64).size(), 80u);
  // One line for uuencode means no terminating line either.
  EXPECT_EQ(TqxEncoder::EncodeString("abc", TqxEncodeMethod::cmUUEncode), "#86)C");
  EXPECT_EQ(TqxEncoder::EncodeString(std::string(100, 'x'), TqxEncodeMethod::cmQuotedPrintable),
            std::string(100, 'x'));

  EXPECT_EQ(TqxEncoder::DecodeString("a=3Db", TqxEncodeMethod::cmQuotedPrintable), "a=b");
  // A uuencoded line without its terminating line decodes as well, which the one-line output above
  // depends on.
  EXPECT_EQ(TqxEncoder::DecodeBytes("#86)C", TqxEncodeMethod::cmUUEncode), (TBytes{'a', 'b', 'c'}));
  TqxMemoryStream Destination;
  TqxEncoder::DecodeToStream("YWJj", Destination, TqxEncodeMethod::cmBase64);
  EXPECT_EQ(Destination.ToString(), "abc");
}

TEST(EncoderForms, CharSet_ConvertsTextOnTheWayInAndOut) {
  // Native bytes E0 C0 are koi8-r C1 E1 ("aA" in Cyrillic).
  const std::string Native = "\xE0\xC0";
  // Built by an encoder with no charset set, from the koi8-r bytes themselves, so it is the base64
  // the conversion has to arrive at.
  const std::string AsKoi8 = TqxEncoder().EncodeBytes(TBytes{0xC1, 0xE1});
  TqxEncoder Encoder;
  Encoder.SetCharSet("koi8-r");
  // The two conversions must cancel out for each method, the copying ones included, where the
  // encoded text is simply the koi8-r bytes.
  for (TqxEncodeMethod Method : AllMethods) {
    SCOPED_TRACE(MethodName(Method));
    Encoder.SetEncodeMethod(Method);
    const std::string Encoded = Encoder.EncodeString(Native);
    EXPECT_EQ(Encoder.DecodeString(Encoded), Native);
  }
  Encoder.SetEncodeMethod(TqxEncodeMethod::cmBase64);
  EXPECT_EQ(Encoder.EncodeString(Native), AsKoi8);
  // Only the string form converts back to native text. DecodeBytes and DecodeToStream hand out the
  // decoded bytes as they are, still in koi8-r.
  EXPECT_EQ(Encoder.DecodeBytes(AsKoi8), (TBytes{0xC1, 0xE1}));
  TqxMemoryStream Destination;
  Encoder.DecodeToStream(AsKoi8, Destination);
  EXPECT_EQ(Destination.ToString(), "\xC1\xE1");
}

// A control character other than CR, LF or a permitted ESC leads to base64, whatever else the data
// holds. Otherwise high bytes decide: more than half means base64, fewer but some means
// quoted-printable. A line over the limit also asks for quoted-printable, even if it is the last
// one and has no break. In "\xE9\x01" exactly half is high, which alone would give
// quoted-printable, but the control character wins.
TEST(EncoderPreferred, GetPreferredEncoding_ChoosesByContent) {
  const struct {
    const char* Name;
    std::string Data;
    bool AllowESC;
    TqxEncodeMethod Expected;
  } Cases[] = {
      {"empty", "", false, TqxEncodeMethod::cmNone},
      {"7-bit lines", "Hello\r\nWorld\r\n", false, TqxEncodeMethod::cmNone},
      {"line of exactly 76", std::string(76, 'a') + "\r\nb", false, TqxEncodeMethod::cmNone},
      {"line of 77", std::string(77, 'a') + "\r\nb", false, TqxEncodeMethod::cmQuotedPrintable},
      {"last line of 100 without break", "ab\r\n" + std::string(100, 'a'), false, TqxEncodeMethod::cmQuotedPrintable},
      {"long line then short lines", std::string(100, 'a') + "\nb\nc", false, TqxEncodeMethod::cmQuotedPrintable},
      {"TAB", "a\tb", false, TqxEncodeMethod::cmBase64},
      {"NUL", std::string("a\0b", 3), false, TqxEncodeMethod::cmBase64},
      {"form feed", "a\fb", false, TqxEncodeMethod::cmBase64},
      {"unit separator", "a\x1F", false, TqxEncodeMethod::cmBase64},
      {"ESC", "a\x1B$B", false, TqxEncodeMethod::cmBase64},
      {"ESC allowed", "a\x1B$B", true, TqxEncodeMethod::cmNone},
      {"a few high bytes", "caf\xE9", false, TqxEncodeMethod::cmQuotedPrintable},
      {"exactly half high", "\xE9\xE9" "ab", false, TqxEncodeMethod::cmQuotedPrintable},
      {"more than half high", "\xE9\xE9" "a", false, TqxEncodeMethod::cmBase64},
      {"high byte before a control", "\xE9\x01", false, TqxEncodeMethod::cmBase64},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxEncoder Encoder;
    Encoder.SetAllowESC(Case.AllowESC);
    TqxMemoryStream Stream(Case.Data);
    EXPECT_EQ(Encoder.GetPreferredEncoding(Stream), Case.Expected);
  }
}

TEST(EncoderPreferred, GetPreferredEncoding_LooksFromThePositionOnAndRestoresIt) {
  TqxEncoder Encoder;
  TqxMemoryStream Stream("\t\x01" "abc");
  // Skips the TAB and the 0x01, either of which would force base64 if the scan began at the start
  // of the stream.
  Stream.SetPosition(2);
  EXPECT_EQ(Encoder.GetPreferredEncoding(Stream), TqxEncodeMethod::cmNone);
  EXPECT_EQ(Stream.Position(), 2);
  // The raw CharsPerLine is the limit, not the per-method line length.
  Encoder.SetCharsPerLine(2);
  // "abc" has 3 characters, more than the raw limit of 2. The adjusted quoted-printable length
  // would be 4 and would let the line pass as cmNone. The result also needs the position restored
  // by the first call, since an empty rest gives cmNone.
  EXPECT_EQ(Encoder.GetPreferredEncoding(Stream), TqxEncodeMethod::cmQuotedPrintable);
  EXPECT_EQ(Stream.Position(), 2);
}

namespace {

// Records the reports of a watched encoder as pairs of bytes done and total. The list keeps
// growing across operations, so a test that runs several must clear it before the next one, or
// ExpectFrame would see the count fall back to zero.
class EncoderProgress : public ::testing::Test {
protected:
  // The handler holds references to the fixture and the encoder and compares the sender by
  // address, so the encoder must stay where it is and alive while it is used.
  void Watch(TqxEncoder& AEncoder) {
    AEncoder.OnProgress = [this, &AEncoder](TqxComponent* ASender, int64_t ADone, int64_t ATotal) {
      EXPECT_EQ(ASender, &AEncoder);
      Reports.emplace_back(ADone, ATotal);
    };
  }

  // Starts at (0, total), ends at (ALast, total), never goes back.
  void ExpectFrame(int64_t ATotal, int64_t ALast) {
    // Protects front() and back() from an empty list. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_GE(Reports.size(), 2u);
    EXPECT_EQ(Reports.front(), std::make_pair(int64_t(0), ATotal));
    EXPECT_EQ(Reports.back(), std::make_pair(ALast, ATotal));
    for (size_t I = 1; I < Reports.size(); ++I) {
      EXPECT_GE(Reports[I].first, Reports[I - 1].first);
      EXPECT_EQ(Reports[I].second, ATotal);
    }
  }

  std::vector<std::pair<int64_t, int64_t>> Reports;
};

}  // namespace

// The total is the size of the source, not of the output: the plain size when encoding and the
// encoded size when decoding.
TEST_F(EncoderProgress, EveryOperation_ReportsZeroFirstAndTotalLast) {
  const std::string Data = RandomMailText(5000, 5);
  for (TqxEncodeMethod Method : AllMethods) {
    SCOPED_TRACE(MethodName(Method));
    TqxEncoder Encoder = MakeEncoder(Method);
    Watch(Encoder);
    const std::string Encoded = EncodeText(Encoder, Data);
    ExpectFrame(int64_t(Data.size()), int64_t(Data.size()));
    Reports.clear();
    DecodeText(Encoder, Encoded);
    ExpectFrame(int64_t(Encoded.size()), int64_t(Encoded.size()));
    Reports.clear();
  }
}

// 20 lines of 6 bytes make 120 bytes, which uuencode at three bytes a line turns into 40 lines.
// The lower bound of 21 is the opening report and one for each of the 20 lines; uuencode may give
// more.
TEST_F(EncoderProgress, LineCoders_ReportAfterEachLine) {
  std::string Data;
  for (int I = 0; I < 20; ++I) Data += "line\r\n";
  for (TqxEncodeMethod Method : {TqxEncodeMethod::cmQuotedPrintable, TqxEncodeMethod::cmUUEncode}) {
    SCOPED_TRACE(MethodName(Method));
    // Three bytes per uuencoded line: 40 lines.
    TqxEncoder Encoder = MakeEncoder(Method, Method == TqxEncodeMethod::cmUUEncode ? 4 : 76);
    Watch(Encoder);
    const std::string Encoded = EncodeText(Encoder, Data);
    EXPECT_GE(Reports.size(), 21u);
    Reports.clear();
    DecodeText(Encoder, Encoded);
    EXPECT_GE(Reports.size(), 21u);
    Reports.clear();
  }
}

// After the opening zero, no report may lie below half of the total, 150000 here. The bounds of
// 500 and 1010 keep the number of reports near a thousand instead of letting it grow with the
// number of lines.
TEST_F(EncoderProgress, Base64Encoding_RisesFromHalfToTotalInAboutAThousandSteps) {
  const std::string Data = RandomBytes(300000, 9);
  TqxEncoder Encoder;
  Watch(Encoder);
  EncodeText(Encoder, Data);
  const int64_t Total = int64_t(Data.size());
  ExpectFrame(Total, Total);
  EXPECT_GT(Reports.size(), 500u);
  EXPECT_LE(Reports.size(), 1010u);
  for (size_t I = 1; I < Reports.size(); ++I) EXPECT_GE(Reports[I].first, Total / 2);
}

// With a batch of 100 the 250 characters take three reads. Comparing the whole list also shows
// that the final total is reported once, not repeated when decoding finishes.
TEST_F(EncoderProgress, Base64Decoding_ReportsAfterEachRead) {
  TqxEncoder Encoder;
  Encoder.SetBatchSize(100);
  Watch(Encoder);
  DecodeText(Encoder, std::string(250, 'A'));
  const std::vector<std::pair<int64_t, int64_t>> Expected = {{0, 250}, {100, 250}, {200, 250}, {250, 250}};
  EXPECT_EQ(Reports, Expected);
}

// The "*" is in the second batch of four, so decoding ends with 8 of the 12 characters read and
// only the first group written. The last report must show that position and not claim the full
// total.
TEST_F(EncoderProgress, Base64Decoding_StoppedEarlyEndsAtThePositionReached) {
  TqxEncoder Encoder;
  Encoder.SetBatchSize(4);
  Encoder.SetErrorProcessing(TqxEncodeErrorProcessing::epContinue);
  Watch(Encoder);
  EXPECT_EQ(DecodeText(Encoder, "YWJj*AAAAAAA"), "abc");
  ExpectFrame(12, 8);
}

namespace {

// Counts the calls of the virtual progress method and passes each on to the base class, which is
// what raises OnProgress. An override that leaves out the base call silences the event.
class CountingEncoder : public TqxEncoder {
public:
  int Calls = 0;

protected:
  void DoProgress(int64_t ABytesProceed, int64_t ATotalBytes) override {
    ++Calls;
    TqxEncoder::DoProgress(ABytesProceed, ATotalBytes);
  }
};

}  // namespace

TEST(EncoderProgressHook, DoProgress_IsTheOverridableHookBehindOnProgress) {
  CountingEncoder Encoder;
  int Events = 0;
  Encoder.OnProgress = [&](TqxComponent*, int64_t, int64_t) { ++Events; };
  EncodeText(Encoder, "abc");
  EXPECT_GE(Encoder.Calls, 2);
  // Equal counts show that each event came through the hook, so a subclass can see or hold back
  // any of them.
  EXPECT_EQ(Events, Encoder.Calls);
}
