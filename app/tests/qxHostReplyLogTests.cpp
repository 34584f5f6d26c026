#include "app/qxHostReplyLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::test {
namespace {

std::vector<std::string> AddAll(TqxHostReplyLog& ALog, const void* AConnection, std::string_view AData,
                                size_t APiece) {
  std::vector<std::string> Lines;
  for (size_t Start = 0; Start < AData.size(); Start += APiece)
    for (std::string& Line : ALog.Add(AConnection, AData.substr(Start, APiece))) Lines.push_back(std::move(Line));
  return Lines;
}

// Each output, whole and trickled a byte at a time, gives the same lines,
// and no byte of a literal reaches them.
TEST(HostReplyLog, ResponsesWithLiterals_ShowTheirSizesOnly_HoweverTheOutputIsCut) {
  const struct {
    const char* Name;
    std::string Output;
    std::vector<std::string> Lines;
  } Cases[] = {
      {"plain lines", "* 2 EXISTS\r\na1 OK done\r\n", {"Reply: * 2 EXISTS", "Reply: a1 OK done"}},
      {"a FETCH body",
       "* 1 FETCH (UID 4 BODY[] {25}\r\nSubject: hush\r\n\r\nsecret\r\n)\r\na2 OK FETCH completed\r\n",
       {"Reply: * 1 FETCH (UID 4 BODY[] {25})", "Literal: 25 bytes", "Reply: a2 OK FETCH completed"}},
      {"an empty literal and a literal8 in one response",
       std::string("* 2 FETCH (BODY[1] {0}\r\n BINARY[2] ~{3}\r\n") + '\0' + "x\n)\r\n",
       {"Reply: * 2 FETCH (BODY[1] {0} BINARY[2] ~{3})", "Literal: 0 bytes", "Literal: 3 bytes"}},
      {"a literal that looks like a response announcing one",
       "* 3 FETCH (BODY[] {11}\r\n{5}\r\nzq\r\n\r\n)\r\n", {"Reply: * 3 FETCH (BODY[] {11})", "Literal: 11 bytes"}},
      {"braces that announce nothing", "* OK [ALERT] {a} and {}\r\n", {"Reply: * OK [ALERT] {a} and {}"}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    for (const size_t Piece : {Case.Output.size(), size_t(1), size_t(7)}) {
      SCOPED_TRACE(Piece);
      TqxHostReplyLog Log;
      const std::vector<std::string> Lines = AddAll(Log, &Case, Case.Output, Piece);
      EXPECT_EQ(Lines, Case.Lines);
      for (const std::string& Line : Lines) {
        EXPECT_EQ(Line.find("secret"), std::string::npos) << Line;
        EXPECT_EQ(Line.find("zq"), std::string::npos) << Line;
      }
    }
  }
}

TEST(HostReplyLog, Connections_AreTrackedApart_AndForgetDropsAnUnfinishedResponse) {
  TqxHostReplyLog Log;
  const int First = 0, Second = 0;
  EXPECT_TRUE(Log.Add(&First, "* 1 FETCH (BODY[] {10}\r\nabc").empty());
  EXPECT_EQ(Log.Add(&Second, "b1 OK done\r\n"), std::vector<std::string>{"Reply: b1 OK done"});
  EXPECT_EQ(Log.Add(&First, "defghij)\r\n"),
            (std::vector<std::string>{"Reply: * 1 FETCH (BODY[] {10})", "Literal: 10 bytes"}));

  EXPECT_TRUE(Log.Add(&First, "* 2 FETCH (BODY[] {100}\r\nhalf").empty());
  Log.Forget(&First);
  // A connection made where the closed one was starts afresh.
  EXPECT_EQ(Log.Add(&First, "* OK hello\r\n"), std::vector<std::string>{"Reply: * OK hello"});
}

}  // namespace
}  // namespace qx::test
