#include "mail/qxImapFetchList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qx;

namespace {

// An item as the tests state it: label, kind, part path, text, fields,
// range and whether it marks the message read.
struct TItem {
  std::string Label;
  TqxImap4FetchKind Kind;
  std::vector<uint32_t> Part = {};
  TqxImap4SectionText Text = TqxImap4SectionText::stNone;
  std::vector<std::string> Fields = {};
  uint32_t Start = 0;
  uint32_t Length = 0;
  bool Seen = false;

  bool operator==(const TItem&) const = default;
};

std::vector<TItem> Items(const TqxImap4FetchList& AList) {
  std::vector<TItem> Result;
  for (const TqxImap4FetchItem& Item : AList)
    Result.push_back({Item.Label, Item.Kind, Item.Part, Item.Text, Item.Fields, Item.PartialStart,
                      Item.PartialLength, Item.SetsSeen});
  return Result;
}

void PrintTo(const TItem& AItem, std::ostream* AOut) { *AOut << AItem.Label; }

using enum TqxImap4FetchKind;
using enum TqxImap4SectionText;

}  // namespace

TEST(ImapFetchList, Parse_AttributesSectionsRangesAndMacros) {
  const struct {
    const char* Text;
    std::vector<TItem> Expected;
  } Cases[] = {
      {"FLAGS", {{"FLAGS", fkFlags}}},
      {"(flags  uid)", {{"FLAGS", fkFlags}, {"UID", fkUid}}},
      // The macros as RFC 3501 6.4.5 expands them; FULL has the
      // non-extensible BODY.
      {"ALL", {{"FLAGS", fkFlags}, {"INTERNALDATE", fkInternalDate}, {"RFC822.SIZE", fkRfc822Size},
               {"ENVELOPE", fkEnvelope}}},
      {"fast", {{"FLAGS", fkFlags}, {"INTERNALDATE", fkInternalDate}, {"RFC822.SIZE", fkRfc822Size}}},
      {"FULL", {{"FLAGS", fkFlags}, {"INTERNALDATE", fkInternalDate}, {"RFC822.SIZE", fkRfc822Size},
                {"ENVELOPE", fkEnvelope}, {"BODY", fkBody}}},
      {"(BODY BODYSTRUCTURE)", {{"BODY", fkBody}, {"BODYSTRUCTURE", fkBodyStructure}}},
      // A single attribute with blanks of its own needs no parentheses.
      {"BODY.PEEK[HEADER.FIELDS (FROM)]",
       {{"BODY[HEADER.FIELDS (FROM)]", fkSection, {}, stHeaderFields, {"FROM"}}}},
      {"(FLAGS BODY.PEEK[HEADER.FIELDS (From \"Sub\\\"ject\")]<0.100>)",
       {{"FLAGS", fkFlags},
        {"BODY[HEADER.FIELDS (From \"Sub\\\"ject\")]<0>", fkSection, {}, stHeaderFields, {"From", "Sub\"ject"}, 0,
         100}}},
      {"BODY[]", {{"BODY[]", fkSection, {}, stNone, {}, 0, 0, true}}},
      {"body.peek[1.Mime]", {{"BODY[1.Mime]", fkSection, {1}, stMime}}},
      {"BODY[2.1.3.HEADER.FIELDS.NOT (X-A Y)]",
       {{"BODY[2.1.3.HEADER.FIELDS.NOT (X-A Y)]", fkSection, {2, 1, 3}, stHeaderFieldsNot, {"X-A", "Y"}, 0, 0,
         true}}},
      {"BODY[header.fields(Date)]", {{"BODY[header.fields(Date)]", fkSection, {}, stHeaderFields, {"Date"}, 0, 0, true}}},
      {"BODY[4.TEXT]<4294967295.4294967295>",
       {{"BODY[4.TEXT]<4294967295>", fkSection, {4}, stText, {}, 4294967295, 4294967295, true}}},
      {"(RFC822 RFC822.HEADER RFC822.TEXT RFC822.SIZE)",
       {{"RFC822", fkSection, {}, stNone, {}, 0, 0, true},
        {"RFC822.HEADER", fkSection, {}, stHeader},
        {"RFC822.TEXT", fkSection, {}, stText, {}, 0, 0, true},
        {"RFC822.SIZE", fkRfc822Size}}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    TqxImap4FetchList List;
    ASSERT_TRUE(List.Parse(Case.Text));
    EXPECT_EQ(Items(List), Case.Expected);
  }
}

TEST(ImapFetchList, Parse_RefusesWhatTheGrammarDoesNot) {
  const char* Cases[] = {
      "", "()", "(FLAGS", "FLAGS)", "(FLAGS))", "(FLAGS) UID", "FLAGS UID", "((FLAGS))",
      // Unknown names and macros inside a list are syntax errors, not items
      // that render nothing.
      "FOO", "(FLAGS FOO)", "(ALL)", "(FAST UID)", "BODY.PEEK", "RFC822[1]", "FLAGS[]", "BODYSTRUCTURE[1]",
      "BODY[HEADER", "BODY]", "[HEADER]", "BODY[1[2]]", "BODY[[TEXT]", "BODY[HEADER]]",
      "BODY[HEADER.FIELDS (From]", "BODY[HEADER.FIELDS From)]", "BODY[HEADER.FIELDS ((From))]",
      "BODY[HEADER.FIELDS ()]", "BODY[HEADER.FIELDS]", "BODY[HEADER.FIELDS.NOT]", "BODY[HEADER.FIELDS (\"a)]",
      "BODY[HEADER.FIELDS (\xFF)]", "BODY[HEADER.FIELDS ({3}\r\nabc)]",
      "BODY[]<0.10", "BODY[]<4294967296.1>", "BODY[]<1.-1>", "BODY[]<1.0>", "BODY[]<1>", "BODY[]<a.b>",
      "BODY[] <0.1>", "FLAGS<0.1>", "BODY<0.1>", "BODY[]<0.<1>>",
      "BODY[0]", "BODY[01]", "BODY[1.]", "BODY[.1]", "BODY[1..2]", "BODY[4294967296]", "BODY[MIME]",
      "BODY[FOO]", "BODY[1.TEXT.MIME]", "BODY[1.HEADER.MIME]",
  };
  for (const char* Text : Cases) {
    SCOPED_TRACE(Text);
    TqxImap4FetchList List;
    EXPECT_FALSE(List.Parse(Text));
    EXPECT_EQ(List.Count(), 0);
  }
}

TEST(ImapFetchList, SetsSeen_OnlyForItemsThatReadTheBody) {
  const struct {
    const char* Text;
    bool Seen;
  } Cases[] = {
      {"(BODY[] FLAGS)", true},        {"RFC822", true},          {"RFC822.TEXT", true},
      {"BODY[1.MIME]", true},          {"BODY.PEEK[]", false},    {"RFC822.HEADER", false},
      {"(BODY BODYSTRUCTURE)", false}, {"(ENVELOPE UID)", false}, {"RFC822.SIZE", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    TqxImap4FetchList List;
    ASSERT_TRUE(List.Parse(Case.Text));
    EXPECT_EQ(List.SetsSeen(), Case.Seen);
  }
}
