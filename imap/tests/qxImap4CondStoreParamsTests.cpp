// The parameters of CONDSTORE and QRESYNC as the engine reads them: MODSEQ
// values, FETCH's items and modifiers apart, SELECT's QRESYNC list.

#include <gtest/gtest.h>

#include <string>

#include "imap/qxImap4Arguments.h"
#include "imap/qxImap4CondStore.h"

namespace qx {
namespace {

TEST(CondStoreParams, ParseModSeq_TakesRfc7162Values) {
  const struct {
    const char* Text;
    bool Zero;
    bool Ok;
    uint64_t Value;
  } Cases[] = {
      {"1", false, true, 1},
      {"9223372036854775807", false, true, 9223372036854775807ull},
      {"9223372036854775808", false, false, 0},  // above 2^63 - 1
      {"18446744073709551616", false, false, 0},  // would wrap 64 bits
      {"0", false, false, 0},
      {"0", true, true, 0},  // mod-sequence-valzer
      {"", true, false, 0},
      {"-1", true, false, 0},
      {"12a", false, false, 0},
      {" 1", false, false, 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    uint64_t Value = 77;
    EXPECT_EQ(ParseModSeq(Case.Text, Value, Case.Zero), Case.Ok);
    EXPECT_EQ(Value, Case.Ok ? Case.Value : 77u);
  }
}

TEST(CondStoreParams, SplitFetchItems_FindsTheModifiersAfterAnyItemForm) {
  const struct {
    const char* Text;
    bool Ok;
    const char* Items;
    const char* Rest;
  } Cases[] = {
      {"FLAGS", true, "FLAGS", ""},
      {"(FLAGS UID) (CHANGEDSINCE 5)", true, "(FLAGS UID)", "(CHANGEDSINCE 5)"},
      {"FLAGS (CHANGEDSINCE 5 VANISHED)", true, "FLAGS", "(CHANGEDSINCE 5 VANISHED)"},
      {"BODY.PEEK[HEADER.FIELDS (FROM TO)]<0.10> (CHANGEDSINCE 1)", true, "BODY.PEEK[HEADER.FIELDS (FROM TO)]<0.10>",
       "(CHANGEDSINCE 1)"},
      {"(BODY[HEADER.FIELDS (\"X-)\")] FLAGS)", true, "(BODY[HEADER.FIELDS (\"X-)\")] FLAGS)", ""},
      {"(FLAGS  ", false, "", ""},
      {"BODY[HEADER", false, "", ""},
      {"FLAGS) (X)", false, "", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    std::string_view Items, Rest;
    ASSERT_EQ(SplitFetchItems(Case.Text, Items, Rest), Case.Ok);
    if (!Case.Ok) continue;
    EXPECT_EQ(Items, Case.Items);
    EXPECT_EQ(Rest, Case.Rest);
  }
}

TEST(CondStoreParams, ParseQresyncParams_ReadsEveryOptionalPart) {
  const auto Parse = [](const std::string& AText, TqxImap4QresyncParams& AParams) {
    TqxImap4Arguments Args;
    return ParseImap4Arguments(AText, {}, Args) && Args.size() == 1 && ParseQresyncParams(Args[0], AParams);
  };
  TqxImap4QresyncParams Params;
  ASSERT_TRUE(Parse("(67890007 20050715194045000 41,43:211,214:541 (1:5 1,3,5:7,9))", Params));
  EXPECT_EQ(Params.UIDValidity, 67890007u);
  EXPECT_EQ(Params.ModSeq, 20050715194045000u);
  EXPECT_EQ(Params.KnownUids, "41,43:211,214:541");
  EXPECT_EQ(Params.MatchSequences, "1:5");
  EXPECT_EQ(Params.MatchUids, "1,3,5:7,9");
  TqxImap4QresyncParams Short;
  ASSERT_TRUE(Parse("(1 2)", Short));
  EXPECT_TRUE(Short.KnownUids.empty());
  EXPECT_TRUE(Short.MatchSequences.empty());

  for (const char* Bad : {"()", "(1)", "(1 2 3:4 (1) 5)", "(x 2)", "(1 2 *x)", "(1 2 1:4 (1 2 3))", "(1 2 1:4 (1 (2)))",
                          "(4294967296 2)", "12"}) {
    SCOPED_TRACE(Bad);
    TqxImap4QresyncParams Ignored;
    EXPECT_FALSE(Parse(Bad, Ignored));
  }
}

}  // namespace
}  // namespace qx
