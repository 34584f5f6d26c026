/*
 * Checks a list of lines: splitting text, joining it again, and reading or changing lines of the
 * form name=value.
 */
#include "common/qxStringList.h"

#include <gtest/gtest.h>

using namespace qx;

TEST(StringList, SetText_SplitsAtEveryLineBreakForm) {
  const struct {
    const char* Name;
    const char* Text;
    TqxStringList Expected;
  } Cases[] = {
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"no final break", "a\r\nb", {"a", "b"}},
      {"lf and lone cr", "a\nb\rc", {"a", "b", "c"}},
      {"empty lines kept", "a\r\n\r\nb", {"a", "", "b"}},
      {"lf cr is two breaks", "a\n\rb", {"a", "", "b"}},
      {"empty", "", {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The old entry proves that SetText replaces the content, even with empty text.
    TqxStringList List{"old"};
    List.SetText(Case.Text);
    EXPECT_EQ(List, Case.Expected);
  }
}

TEST(StringList, Text_PutsCrLfAfterEveryLine) {
  EXPECT_EQ((TqxStringList{"a", "", "b"}).Text(), "a\r\n\r\nb\r\n");
  EXPECT_EQ(TqxStringList().Text(), "");
}

// SetValue rewrites the whole line, taking over the new spelling of the name, and appends a line
// when the name is missing. An empty value removes the line, so "plain line" moves from index 2 to
// 1.
TEST(StringList, NameValueAccessIgnoresCase) {
  TqxStringList List{"Port=143", "Root=/var/mail", "plain line"};
  EXPECT_EQ(List.Values("port"), "143");
  EXPECT_EQ(List.Values("missing"), "");
  EXPECT_EQ(List.Names(2), "");
  List.SetValue("PORT", "993");
  EXPECT_EQ(List[0], "PORT=993");
  List.SetValue("User", "tester");
  EXPECT_EQ(List.Last(), "User=tester");
  List.SetValue("root", "");
  EXPECT_EQ(List.IndexOfName("Root"), -1);
  EXPECT_EQ(List.IndexOf("PLAIN LINE"), 1);
}
