#include "common/qxUtils.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/qxUtilsTestHelpers.h"

using namespace qx;
using namespace std::string_literals;

TEST(SplitQuoted, DefaultQuotes_SplitsAtBlanksOutsideQuotes) {
  const struct {
    const char* Text;
    TqxStringList Expected;
  } Cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"\"\" x", {"", "x"}},
      {"a  b", {"a", "b"}},
      {"  a b  ", {"a", "b"}},
      {"\"x y\"z", {"x yz"}},
      {"\"a\"\"b\"", {"a", "b"}},
      {"x\"a b\"", {"xa b"}},
      {"\"unterminated text", {"unterminated text"}},
      {"\"a\\\" b\"", {"a\\", "b"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    TqxStringList List{"old"};
    SplitQuoted(C.Text, List);
    EXPECT_EQ(List, C.Expected);
  }
}

TEST(SplitQuoted, OwnSeparator_KeepsBlanksInPieces) {
  TqxStringList List;
  SplitQuoted("a b,\"c,d\",,e", List, ',');
  EXPECT_EQ(List, (TqxStringList{"a b", "c,d", "e"}));
}

TEST(SplitQuoted, NestedPairsKept_GiveWholeGroups) {
  const struct {
    const char* Text;
    bool Keep;
    TqxStringList Expected;
  } Cases[] = {
      {"(a (b) c) \"d e\"", true, {"(a (b) c)", "\"d e\""}},
      {"(a (b) c) \"d e\"", false, {"a (b) c", "d e"}},
      {"BODY[HEADER.FIELDS (FROM)] (x)", true, {"BODY[HEADER.FIELDS", "(FROM)]", "(x)"}},
      {"(\"a)\" b) c", true, {"(\"a)", "\" b) c"}},
      {"((a)", true, {"((a)"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    TqxStringList List;
    SplitQuoted(C.Text, List, ' ', "\"(", "\")", C.Keep);
    EXPECT_EQ(List, C.Expected);
  }
}

TEST(SplitText, DropsControlCharactersAroundItems) {
  const struct {
    const char* Name;
    std::string Text;
    TqxStringList Expected;
  } Cases[] = {
      {"plain", "a,b,c", {"a", "b", "c"}},
      {"trailing separator", "a,", {"a", ""}},
      {"leading separator", ",a", {"", "a"}},
      {"double separator", "a,,b", {"a", "", "b"}},
      {"line breaks", "\r\na\r\n,\r\nb\r\n", {"a", "b"}},
      {"control ends an item", "a\x01" "b,c", {"a", "b", "c"}},
      {"tab and blank kept", " a\t, b", {" a\t", " b"}},
      {"separator then controls only", "a,\r\n", {"a"}},
      {"empty", "", {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TqxStringList List{"old"};
    SplitText(C.Text, List, ',');
    EXPECT_EQ(List, C.Expected);
  }
}

TEST(Words, CountPositionAndExtract_UseOneBasedRuns) {
  const std::string_view Text = "  10:20::30 ";
  EXPECT_EQ(WordCount(Text, ": "), 3);
  EXPECT_EQ(WordPosition(1, Text, ": "), 3);
  EXPECT_EQ(WordPosition(3, Text, ": "), 10);
  EXPECT_EQ(WordPosition(4, Text, ": "), 0);
  EXPECT_EQ(WordPosition(0, Text, ": "), 0);
  EXPECT_EQ(ExtractWord(2, Text, ": "), "20");
  EXPECT_EQ(ExtractWord(3, Text, ": "), "30");
  EXPECT_EQ(ExtractWord(4, Text, ": "), "");
  EXPECT_EQ(WordCount("", ":"), 0);
  EXPECT_EQ(WordCount(":::", ":"), 0);
  EXPECT_EQ(ExtractWord(1, "abc", ""), "abc");
}

TEST(TextPos, FindsForwardCaseSensitively) {
  EXPECT_EQ(TextPos("ab", "xxabab", 1), 3);
  EXPECT_EQ(TextPos("ab", "xxabab", 4), 5);
  EXPECT_EQ(TextPos("ab", "xxabab", 6), 0);
  EXPECT_EQ(TextPos("AB", "xxabab", 1), 0);
  EXPECT_EQ(TextPos("", "abc", 1), 0);
  EXPECT_EQ(TextPos("a", "abc", 0), 0);
  EXPECT_EQ(TextPos("c", "abc", 3), 3);
  EXPECT_EQ(TextPos("c", "abc", 4), 0);
}

TEST(TextRPos, FindsBackwardIgnoringCase) {
  EXPECT_EQ(TextRPos("ab", "xxABab", -1), 5);
  EXPECT_EQ(TextRPos("AB", "xxabab", 4), 3);
  EXPECT_EQ(TextRPos("ab", "xxabab", 2), 0);
  // A start beyond the last possible match is lowered to it.
  EXPECT_EQ(TextRPos("ab", "xxabab", 100), 5);
  EXPECT_EQ(TextRPos("abc", "ab", -1), 0);
  EXPECT_EQ(TextRPos("x", "abc", -1), 0);
  EXPECT_EQ(TextRPos("a", "abc", -1), 1);
}

TEST(Quoting, QuoteUnquoteTrimRight) {
  EXPECT_EQ(QuoteText("abc"), "\"abc\"");
  EXPECT_EQ(QuoteText(""), "\"\"");
  EXPECT_EQ(QuoteText("abc\""), "abc\"");
  EXPECT_EQ(QuoteText("\"abc"), "\"abc");
  EXPECT_EQ(QuoteText("a", '(', ')'), "(a)");
  EXPECT_EQ(QuoteText("(a", '(', ')'), "(a");

  EXPECT_EQ(UnquoteText("\"abc\""), "abc");
  EXPECT_EQ(UnquoteText("\"\""), "");
  EXPECT_EQ(UnquoteText("\""), "\"");
  EXPECT_EQ(UnquoteText("\"abc"), "\"abc");
  EXPECT_EQ(UnquoteText("'a'", '\''), "a");
  EXPECT_EQ(UnquoteText("<a@b>", '<', '>'), "a@b");
  EXPECT_EQ(UnquoteText("<a@b<", '<', '>'), "<a@b<");

  EXPECT_EQ(TrimRightChars("path//\\", "/\\"), "path");
  EXPECT_EQ(TrimRightChars("///", "/"), "");
  EXPECT_EQ(TrimRightChars("a/b", ""), "a/b");
}

TEST(IndexOfText, MatchesIgnoringCase) {
  EXPECT_EQ(IndexOfText("SEEN", {"\\Answered", "seen", "SEEN"}), 1);
  EXPECT_EQ(IndexOfText("x", {"a", "b"}), -1);
  const std::vector<std::string> Names{"INBOX", "Sent"};
  EXPECT_EQ(IndexOfText("sent", Names), 1);
  EXPECT_EQ(IndexOfText("", std::span<const std::string>()), -1);
}

TEST(BytesToHex, UpperCaseDigitsWithSeparatorBetween) {
  const TBytes Bytes{0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(BytesToHex(Bytes), "000FA5FF");
  EXPECT_EQ(BytesToHex(Bytes, ":"), "00:0F:A5:FF");
  EXPECT_EQ(BytesToHex(TBytes{}, ":"), "");
  EXPECT_EQ(BytesToHex(TBytes{0x7e}, " - "), "7E");
  EXPECT_EQ(BytesToHex(Bytes.data() + 1, 2), "0FA5");
}

TEST(SystemQueries, ErrorTextUserNameAndErrno) {
  EXPECT_EQ(SysErrorText(ENOENT), std::strerror(ENOENT));
  EXPECT_FALSE(SysErrorText(123456).empty());
  errno = EACCES;
  EXPECT_EQ(GetLastSystemError(), EACCES);
  const struct passwd* Entry = getpwuid(geteuid());
  EXPECT_EQ(GetCurrentUserName(), Entry ? Entry->pw_name : "");
}

TEST(SystemQueries, ImpersonatedUserName_OnlyOnTheImpersonatingThreadUntilReverted) {
  const std::string Own = GetCurrentUserName();
  ImpersonateThreadUser("Alice");
  EXPECT_EQ(GetCurrentUserName(), "Alice");
  std::string OtherThread = "<not run>";
  std::thread([&] { OtherThread = GetCurrentUserName(); }).join();
  EXPECT_EQ(OtherThread, Own);
  ImpersonateThreadUser("Bob");
  EXPECT_EQ(GetCurrentUserName(), "Bob");
  RevertThreadUser();
  EXPECT_EQ(GetCurrentUserName(), Own);
  RevertThreadUser();
  EXPECT_EQ(GetCurrentUserName(), Own);
}

namespace {
// Records which allocator ran, as a descendant with its own memory would.
class TCountingData : public TqxBinaryData {
public:
  using TqxBinaryData::TqxBinaryData;
  ~TCountingData() override { FreeMemory(); }
  int Allocations = 0;
  int Frees = 0;

protected:
  void AllocateMemory(int64_t ASize) override {
    ++Allocations;
    TqxBinaryData::AllocateMemory(ASize);
  }
  void FreeMemory() override {
    if (FData != nullptr) ++Frees;
    TqxBinaryData::FreeMemory();
  }
};
}  // namespace

TEST(BinaryData, AllocateReduceAndCopies) {
  TCountingData Data;
  Data.Allocate(8);
  EXPECT_EQ(Data.DataSize(), 8);
  EXPECT_EQ(Data.Allocations, 1);
  std::memcpy(Data.Data(), "abcdefgh", 8);
  Data.Reduce(3);
  EXPECT_EQ(Data.ToBytes(), (TBytes{'a', 'b', 'c'}));
  Data.Reduce(5);
  EXPECT_EQ(Data.DataSize(), 3);
  Data.Allocate(0);
  EXPECT_EQ(Data.Frees, 1);
  EXPECT_EQ(Data.Data(), nullptr);
  EXPECT_TRUE(Data.ToBytes().empty());
  EXPECT_EQ(Data.Allocations, 1);
}

TEST(BinaryData, FromBytes_CopiesAtMostWhatIsThere) {
  const TBytes Bytes{1, 2, 3, 4, 5};
  const struct {
    int64_t Start, Count;
    TBytes Expected;
  } Cases[] = {
      {0, -1, {1, 2, 3, 4, 5}}, {1, 2, {2, 3}}, {3, 10, {4, 5}}, {5, 1, {}}, {9, 1, {}}, {-1, 2, {}}, {0, 0, {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(::testing::Message() << C.Start << "," << C.Count);
    TqxBinaryData Data(3);
    Data.FromBytes(Bytes, C.Start, C.Count);
    EXPECT_EQ(Data.ToBytes(), C.Expected);
    EXPECT_EQ(Data.DataSize(), int64_t(C.Expected.size()));
  }
}

TEST(BinaryData, Streams_LoadFromPositionSaveDataSize) {
  TqxMemoryStream In("xxpayload");
  In.SetPosition(2);
  TqxBinaryData Data;
  Data.LoadFromStream(In);
  EXPECT_EQ(Data.DataSize(), 7);
  Data.Reduce(3);
  TqxMemoryStream Out;
  Data.SaveToStream(Out);
  EXPECT_EQ(Out.ToString(), "pay");

  TqxBinaryData Empty;
  Empty.SaveToStream(Out);
  EXPECT_EQ(Out.Size(), 3);
}

TEST(BinaryData, ToWideString_ReadsUtf16LeAndDropsOneTrailingNul) {
  const struct {
    const char* Name;
    std::string Bytes;
    std::u16string Expected;
  } Cases[] = {
      {"plain", "a\0b\0"s, u"ab"},
      {"one nul dropped", "a\0\0\0\0\0"s, std::u16string(u"a\0", 2)},
      {"odd byte ignored", "a\0b"s, u"a"},
      {"high unit", "\xAC\x20"s, u"\u20AC"},
      {"empty", ""s, u""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TqxBinaryData Data;
    Data.FromBytes(TBytes(C.Bytes.begin(), C.Bytes.end()));
    EXPECT_EQ(Data.ToWideString(), C.Expected);
  }
}
