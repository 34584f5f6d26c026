#include <gtest/gtest.h>

#include "lmtp/qxLmtpPath.h"

namespace qx::test {
namespace {

TEST(LmtpPath, ParsesAddressesAndParameters) {
  struct {
    const char* Name;
    const char* Params;
    const char* Prefix;
    bool Valid;
    const char* Address;
    size_t ParameterCount;
  } Cases[] = {
      {"plain", "FROM:<a@b.org>", "FROM:", true, "a@b.org", 0},
      {"prefix any case", "to:<a@b>", "TO:", true, "a@b", 0},
      {"null sender", "FROM:<>", "FROM:", true, "", 0},
      {"blank after colon", "FROM: <a@b>", "FROM:", true, "a@b", 0},
      {"parameters", "FROM:<a@b> SIZE=100 body=8BITMIME SMTPUTF8", "FROM:", true, "a@b", 3},
      {"source route dropped", "TO:<@relay.org,@x.org:u@d.org>", "TO:", true, "u@d.org", 0},
      {"quoted local part keeps its blank and bracket", "TO:<\"a >b\"@d>", "TO:", true, "\"a >b\"@d", 0},
      {"no brackets", "FROM:a@b", "FROM:", false, "", 0},
      {"no closing bracket", "FROM:<a@b", "FROM:", false, "", 0},
      {"wrong prefix", "TO:<a@b>", "FROM:", false, "", 0},
      {"blank inside", "FROM:<a @b>", "FROM:", false, "", 0},
      {"junk after bracket", "FROM:<a@b>x", "FROM:", false, "", 0},
      {"parameter without keyword", "FROM:<a@b> =1", "FROM:", false, "", 0},
      {"unbalanced quote", "TO:<\"a@b>", "TO:", false, "", 0},
      {"control character inside quotes", "FROM:<\"a\rBcc: x\"@b>", "FROM:", false, "", 0},
      {"escaped control character", "FROM:<\"a\\\rb\"@b>", "FROM:", false, "", 0},
      {"tab outside quotes", "FROM:<a\t@b>", "FROM:", false, "", 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const auto Path = ParseLmtpPath(Case.Params, Case.Prefix);
    ASSERT_EQ(Path.has_value(), Case.Valid);
    if (!Case.Valid) continue;
    EXPECT_EQ(Path->Address, Case.Address);
    EXPECT_EQ(Path->Parameters.size(), Case.ParameterCount);
  }
  const auto Path = ParseLmtpPath("FROM:<a@b> size=100 smtputf8", "FROM:");
  ASSERT_TRUE(Path);
  EXPECT_EQ(Path->Parameter("SIZE"), "100");
  EXPECT_EQ(Path->Parameter("SMTPUTF8"), "");
  EXPECT_EQ(Path->Parameter("BODY"), std::nullopt);
}

TEST(LmtpPath, SplitsAtTheLastAtOutsideQuotes) {
  EXPECT_EQ(SplitLmtpAddress("a+b@c@d.org"), (std::pair<std::string, std::string>{"a+b@c", "d.org"}));
  EXPECT_EQ(SplitLmtpAddress("\"x@y\"@d"), (std::pair<std::string, std::string>{"\"x@y\"", "d"}));
  EXPECT_EQ(SplitLmtpAddress("postmaster"), (std::pair<std::string, std::string>{"postmaster", ""}));
}

}  // namespace
}  // namespace qx::test
