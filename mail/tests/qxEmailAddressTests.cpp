#include "mail/qxEmailAddress.h"

#include <gtest/gtest.h>

#include <string>

using namespace qx;

TEST(EmailAddress, SetFullAddress_ParsesRealWorldShapes) {
  const struct {
    const char* Name;
    std::string Input;
    std::string Email;
    std::string DisplayName;
    std::string Formatted;
    bool RoundTrips;
  } Cases[] = {
      {"name and bracketed address", "John Smith <john@example.com>", "john@example.com", "John Smith",
       "\"John Smith\" <john@example.com>", true},
      {"quoted name with comma", "\"Smith, John\" <john@example.com>", "john@example.com", "Smith, John",
       "\"Smith, John\" <john@example.com>", true},
      {"bare address", "john@example.com", "john@example.com", "", "john@example.com", true},
      {"bracketed address alone", " <john@example.com> ", "john@example.com", "", "john@example.com", true},
      {"comment after address", "john@example.com (John Smith)", "john@example.com", "John Smith",
       "\"John Smith\" <john@example.com>", true},
      {"escaped quote in name", "\"John \\\"JJ\\\" Smith\" <j@x.org>", "j@x.org", "John \"JJ\" Smith",
       "\"John \\\"JJ\\\" Smith\" <j@x.org>", true},
      {"single-quoted name", "'John' <j@x.org>", "j@x.org", "John", "John <j@x.org>", true},
      {"one-word name stays unquoted", "John <j@x.org>", "j@x.org", "John", "John <j@x.org>", true},
      {"brackets inside quoted name", "\"a <b@c.de>\" <e@f.gh>", "e@f.gh", "a <b@c.de>",
       "\"a <b@c.de>\" <e@f.gh>", true},
      {"name equal to address", "j@x.org <J@X.ORG>", "J@X.ORG", "j@x.org", "j@x.org <J@X.ORG>", true},
      {"bare address after a bracketed one stays in the name", "Bob <bob@x.org> BOB@X.ORG", "bob@x.org", "Bob  BOB@X.ORG",
       "\"Bob  BOB@X.ORG\" <bob@x.org>", true},
      {"unclosed bracket", "John <j@x.org", "j@x.org", "John <", "\"John <\" <j@x.org>", true},
      {"empty brackets take the whole input", "Joe <>", "Joe <>", "", "Joe <>", false},
      {"non-ascii text without brackets", "J\xC3\xB6hn j@x.org", "J\xC3\xB6hn j@x.org", "",
       "J\xC3\xB6hn j@x.org", true},
      {"non-ascii name with brackets", "J\xC3\xB6hn Smith <j@x.org>", "j@x.org", "J\xC3\xB6hn Smith",
       "\"J\xC3\xB6hn Smith\" <j@x.org>", true},
      {"first of two bare addresses", "a@b.org c@d.org", "a@b.org", "c@d.org", "c@d.org <a@b.org>", true},
      {"at sign at the edge is no address", "@x y@", "", "@x y@", "\"@x y@\" <>", false},
      {"garbage", "not an address", "", "not an address", "\"not an address\" <>", false},
      {"empty", "", "", "", "", true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxEmailAddressItem Item;
    Item.SetFullAddress(Case.Input);
    EXPECT_EQ(Item.Email(), Case.Email);
    EXPECT_EQ(Item.Name(), Case.DisplayName);
    EXPECT_EQ(Item.FullAddress(), Case.Formatted);
    if (Case.RoundTrips) {
      TqxEmailAddressItem Again(Item.FullAddress());
      EXPECT_EQ(Again.FullAddress(), Case.Formatted);
      EXPECT_EQ(Again.Email(), Case.Email);
    }
  }
}

TEST(EmailAddress, QuoteName_EscapesAndQuotesWhenNeeded) {
  const struct {
    const char* Name;
    const char* Input;
    const char* Expected;
  } Cases[] = {
      {"plain word", "John", "John"},
      {"space", "John Smith", "\"John Smith\""},
      {"comma without space", "Smith,John", "Smith,John"},
      {"double quote", "a\"b", "\"a\\\"b\""},
      {"parentheses", "(x)", "\"\\(x\\)\""},
      {"backslash", "a\\b", "\"a\\\\b\""},
      {"already starts with a quote", "\"a b", "\"\\\"a b\""},
      {"empty", "", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(TqxEmailAddressItem::QuoteName(Case.Input), Case.Expected);
  }
}

TEST(EmailAddress, NamesSurviveFormatAndParse) {
  // The last name holds its own address (found by the header fuzz target:
  // every format and parse added blanks to it).
  for (const char* Name : {"John Smith", "Smith, John", "a \"b\" c", "back\\slash", "x (y) z", "J\xC3\xB6hn",
                           "Terry Gray <user@example.org>"}) {
    SCOPED_TRACE(Name);
    std::string ParsedName, ParsedEmail;
    bool HasName = false;
    ParseAddress(FormatAddress(Name, "user@example.org"), ParsedName, ParsedEmail, HasName);
    EXPECT_TRUE(HasName);
    EXPECT_EQ(ParsedName, Name);
    EXPECT_EQ(ParsedEmail, "user@example.org");
  }
}

TEST(EmailAddress, ParseAddress_ReportsMissingName) {
  std::string Name, Email;
  bool HasName = true;
  ParseAddress("user@example.org", Name, Email, HasName);
  EXPECT_FALSE(HasName);
  EXPECT_EQ(Name, "user@example.org");
  EXPECT_EQ(Email, "user@example.org");
  EXPECT_EQ(FormatAddress("", "user@example.org"), "user@example.org");
}

TEST(EmailAddress, ItemCopyClearAndDisplayName) {
  TqxEmailAddressItem Item("Ann <ann@x.org>");
  EXPECT_EQ(Item.GetDisplayName(), "Ann");
  TqxEmailAddressItem Copy = Item;
  EXPECT_EQ(Copy.FullAddress(), "Ann <ann@x.org>");
  Item.Clear();
  EXPECT_EQ(Item.Name(), "");
  EXPECT_EQ(Item.Email(), "");
  Item.SetEmail("bob@x.org");
  EXPECT_EQ(Item.GetDisplayName(), "bob@x.org");
  Item = Copy;
  EXPECT_EQ(Item.FullAddress(), "Ann <ann@x.org>");
}

TEST(EmailAddress, ListAddsParsedItemsInOrder) {
  TqxEmailAddressList List;
  List.Add("a@x.org");
  TqxEmailAddressItem* Second = List.Add("\"B, C\" <bc@x.org>");
  List.Add()->SetEmail("d@x.org");
  ASSERT_EQ(List.Count(), 3);
  EXPECT_EQ(List[0]->Email(), "a@x.org");
  EXPECT_EQ(Second->Name(), "B, C");
  EXPECT_EQ(List.Items(2)->FullAddress(), "d@x.org");
  List.Delete(0);
  List.Delete(7);
  EXPECT_EQ(List.Count(), 2);
  EXPECT_EQ(List[0], Second);
  List.Clear();
  EXPECT_EQ(List.Count(), 0);
}

TEST(EmailAddress, HostileInputHasDefinedResults) {
  const std::string LongLocal(1 << 19, 'a');
  const struct {
    const char* Name;
    std::string Input;
    std::string Email;
  } Cases[] = {
      {"long bare address", LongLocal + "@b.org", LongLocal + "@b.org"},
      {"long address in brackets repeated", "x <" + LongLocal + "@b> " + LongLocal, LongLocal + "@b"},
      {"many open brackets", std::string(1 << 18, '<'), ""},
      {"many quotes and backslashes", std::string(1 << 18, '"') + std::string(1 << 18, '\\'), ""},
      {"nul bytes", std::string("a\0@\0b <c@d>", 11), "c@d"},
      {"trailing backslash", "x@y.org \\", "x@y.org"},
      {"many at signs", std::string(1 << 18, '@'), std::string(1 << 18, '@')},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxEmailAddressItem Item(Case.Input);
    EXPECT_EQ(Item.Email(), Case.Email);
    const std::string Formatted = Item.FullAddress();
    TqxEmailAddressItem Again(Formatted);
    EXPECT_LE(Again.Name().size(), Formatted.size());
  }
}
