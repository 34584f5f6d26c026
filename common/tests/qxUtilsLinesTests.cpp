#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/qxError.h"
#include "common/qxTranslator.h"
#include "common/qxUtils.h"
#include "common/tests/qxUtilsTestHelpers.h"

using namespace qx;
using namespace std::string_literals;

TEST(StringsUtils, AddTextStr_SplitsLinesAndReportsTheUnfinishedTail) {
  const struct {
    const char* Name;
    std::string Text;
    TqxStringList Expected;
    int Result;
  } Cases[] = {
      {"crlf then tail", "a\r\nb", {"a", "b"}, 1},
      {"ends with crlf", "a\r\nb\r\n", {"a", "b"}, 0},
      {"trailing lone cr counts", "abc\r", {"abc"}, 4},
      {"lf cr pair starts an empty line", "a\n\rbc", {"a", "", "bc"}, 2},
      {"lone cr and lf end lines", "a\rb\nc", {"a", "b", "c"}, 1},
      {"empty lines kept", "a\r\n\r\nb\r\n", {"a", "", "b"}, 0},
      {"single lf", "\n", {""}, 0},
      {"single cr", "\r", {""}, 1},
      {"single char", "x", {"x"}, 1},
      {"empty", "", {}, 0},
      {"nul ends the text", "ab\0cd\r\nef"s, {"ab"}, 9},
      // A CR just before the last character makes the text count as ended.
      {"cr before last char", "a\rb", {"a", "b"}, 0},
      {"tail after several lines", "one\r\ntwo\r\nthree", {"one", "two", "three"}, 5},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TqxStringList List;
    EXPECT_EQ(AddTextToList(List, C.Text, false), C.Result);
    EXPECT_EQ(List, C.Expected);
  }
}

TEST(StringsUtils, AddTextStr_AppendToLast_JoinsTheFirstLineOnly) {
  TqxStringList List{"A1 NO"};
  EXPECT_EQ(AddTextToList(List, "OP\r\n", true), 0);
  EXPECT_EQ(List, (TqxStringList{"A1 NOOP"}));

  EXPECT_EQ(AddTextToList(List, "x\r\ny", true), 1);
  EXPECT_EQ(List, (TqxStringList{"A1 NOOPx", "y"}));

  TqxStringList Empty;
  EXPECT_EQ(AddTextToList(Empty, "z", true), 1);
  EXPECT_EQ(Empty, (TqxStringList{"z"}));

  TqxStringList NotAppending{"A1 NO"};
  AddTextToList(NotAppending, "OP\r\n", false);
  EXPECT_EQ(NotAppending, (TqxStringList{"A1 NO", "OP"}));
}

TEST(StringsUtils, LoadFromStream_Limit_ReadsExactlyThatMany) {
  TqxMemoryStream Stream("0123456789ABCD");
  TqxStringList List;
  EXPECT_EQ(TqxStringsUtils(List).LoadFromStream(Stream, 10), 10);
  EXPECT_EQ(List, (TqxStringList{"0123456789"}));
  EXPECT_EQ(Stream.Position(), 10);
}

TEST(StringsUtils, LoadFromStream_Batches_ReportProgressAndJoinSplitLines) {
  const std::string Text = "ab\r\ncdef\r\ngh\0i\r\nrest"s;
  const struct {
    int BatchSize;
    int64_t Limit;
    std::vector<std::pair<int64_t, int64_t>> Progress;
    TqxStringList Expected;
    int Result;
  } Cases[] = {
      {0, 0, {{0, 20}}, {"ab", "cdef", "gh i", "rest"}, 4},
      // Pieces "ab\r", "\ncd", ...: a CR LF split between pieces still ends one line.
      {3, 0, {{0, 20}, {3, 20}, {6, 20}, {9, 20}, {12, 20}, {15, 20}, {18, 20}}, {"ab", "cdef", "gh i", "rest"}, 2},
      {1, 0, {}, {"ab", "cdef", "gh i", "rest"}, 1},
      {5, 12, {{0, 20}, {5, 20}, {10, 20}}, {"ab", "cdef", "gh"}, 2},
      {100, 0, {{0, 20}}, {"ab", "cdef", "gh i", "rest"}, 4},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(::testing::Message() << "batch " << C.BatchSize << " limit " << C.Limit);
    TqxMemoryStream Stream("skip" + Text);
    Stream.SetPosition(4);
    TqxStringList List;
    TqxStringsUtils Utils(List);
    Utils.SetBatchSize(C.BatchSize);
    std::vector<std::pair<int64_t, int64_t>> Progress;
    Utils.OnProgress = [&](int64_t ADone, int64_t ATotal) { Progress.emplace_back(ADone, ATotal); };
    EXPECT_EQ(Utils.LoadFromStream(Stream, C.Limit), C.Result);
    EXPECT_EQ(List, C.Expected);
    if (C.BatchSize == 1)
      EXPECT_EQ(Progress.size(), Text.size());
    else
      EXPECT_EQ(Progress, C.Progress);
  }
}

TEST(StringsUtils, LoadFromStream_EmptyStream_AddsNothing) {
  TqxMemoryStream Stream;
  TqxStringList List{"keep"};
  bool Called = false;
  TqxStringsUtils Utils(List);
  Utils.OnProgress = [&](int64_t, int64_t) { Called = true; };
  EXPECT_EQ(Utils.LoadFromStream(Stream), 0);
  EXPECT_EQ(List, (TqxStringList{"keep"}));
  EXPECT_FALSE(Called);
}

TEST(StringsUtils, LoadAndSaveText_ApplyTheCharSet) {
  const std::string Raw = "\xC1\xC2\r\nline2";
  const std::string Decoded = TqxTranslator::GetString(reinterpret_cast<const uint8_t*>(Raw.data()), 4, "koi8-r");
  ASSERT_NE(Decoded, Raw.substr(0, 4)) << "koi8-r should translate high bytes";

  TqxStringList List{"old"};
  TqxMemoryStream In(Raw);
  TqxStringsUtils(List, "koi8-r").LoadTextFromStream(In);
  ASSERT_EQ(List.Count(), 2);
  EXPECT_EQ(List[0] + "\r\n", Decoded);
  EXPECT_EQ(List[1], "line2");

  TqxMemoryStream Out;
  TqxStringsUtils(List, "koi8-r").SaveTextToStream(Out);
  EXPECT_EQ(Out.ToString(), Raw + "\r\n");
}

TEST(StringsUtils, LoadFromStream_CharSetAndNul_DecodedPerPiece) {
  TqxMemoryStream Stream("\xC1\0b\r\n"s);
  TqxStringList List;
  TqxStringsUtils(List, "koi8-r").LoadFromStream(Stream);
  const uint8_t High = 0xC1;
  EXPECT_EQ(List, (TqxStringList{TqxTranslator::GetString(&High, 1, "koi8-r") + " b"}));
}

TEST(StringsUtils, SaveTextToStream_EmptyList_WritesNothing) {
  TqxStringList List;
  TqxMemoryStream Out;
  TqxStringsUtils(List, "utf-8").SaveTextToStream(Out);
  EXPECT_EQ(Out.Size(), 0);
}

TEST(StringsUtils, IndexOf_ExactIgnoresCaseLooseSearchesInside) {
  const TqxStringList List{"Subject: Hello", "FROM: a@b", "from"};
  EXPECT_EQ(IndexOfLine(List, "from", true), 2);
  EXPECT_EQ(IndexOfLine(List, "from", false), 1);
  EXPECT_EQ(IndexOfLine(List, "hello", false), 0);
  EXPECT_EQ(IndexOfLine(List, "subject", true), -1);
  EXPECT_EQ(IndexOfLine(List, "missing", false), -1);
  EXPECT_EQ(IndexOfLine(List, "", false), -1);
}

TEST(StringsUtils, GetTextSize_CountsCrLfPerLine) {
  EXPECT_EQ(GetStringsSize(TqxStringList{"abc", "", "de"}), 11);
  EXPECT_EQ(GetStringsSize(TqxStringList{}), 0);
  TqxStringList List{"x"};
  EXPECT_EQ(TqxStringsUtils(List).GetTextSize(), int64_t(List.Text().size()));
}

TEST(StringsUtils, LoadLinesFromStream_ReadsFromThePosition) {
  TqxMemoryStream Stream("HEAD\r\nbody1\r\nbody2");
  Stream.SetPosition(6);
  TqxStringList List;
  EXPECT_EQ(LoadLinesFromStream(List, Stream), 5);
  EXPECT_EQ(List, (TqxStringList{"body1", "body2"}));
}

class StringsFileTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(FTemp.Valid()); }
  qx::test::TTempDir FTemp;
  const std::string& FDir = FTemp.Path();
};

TEST_F(StringsFileTest, SaveThenLoad_RoundTripsLines) {
  const std::string File = FDir + "/lines.txt";
  SaveStringsToFile(TqxStringList{"one", "", "three"}, File, "");
  TqxStringList Loaded{"old"};
  LoadStringsFromFile(File, Loaded, "");
  EXPECT_EQ(Loaded, (TqxStringList{"one", "", "three"}));

  SaveStringsToFile(TqxStringList{"short"}, File);
  LoadStringsFromFile(File, Loaded);
  EXPECT_EQ(Loaded, (TqxStringList{"short"}));
}

TEST_F(StringsFileTest, LoadStringsFromFile_MissingFile_RaisesFileStreamError) {
  TqxStringList List;
  EXPECT_THROW(LoadStringsFromFile(FDir + "/missing.txt", List), EqxFileStreamError);
  EXPECT_THROW(SaveStringsToFile(List, FDir + "/no/such/dir.txt"), EqxFileStreamError);
}
