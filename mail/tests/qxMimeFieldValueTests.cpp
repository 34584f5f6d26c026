#include "mail/qxMimeFieldValue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qx;

TEST(MimeFieldValue, ParseContentType_TypesAndParametersAsWritten) {
  const struct {
    const char* Text;
    bool Valid;
    std::string Type, SubType;
    std::vector<TqxMimeParameter> Parameters;
  } Cases[] = {
      {"text/plain", true, "text", "plain", {}},
      {"TEXT/PLAIN; CHARSET=US-ASCII", true, "TEXT", "PLAIN", {{"CHARSET", "US-ASCII"}}},
      {" text / html ; charset = \"utf-8\" ", true, "text", "html", {{"charset", "utf-8"}}},
      {"text/plain (comment) ; (c) format=flowed (more)", true, "text", "plain", {{"format", "flowed"}}},
      {"application/x; name=\"a \\\"b\\\" c.txt\"", true, "application", "x", {{"name", "a \"b\" c.txt"}}},
      // What mailers really send: "=" in an unquoted boundary.
      {"multipart/mixed; boundary=----=_Part_1_2.3", true, "multipart", "mixed", {{"boundary", "----=_Part_1_2.3"}}},
      {"multipart/mixed; boundary=\"b;c\"; type=text/html", true, "multipart", "mixed",
       {{"boundary", "b;c"}, {"type", "text/html"}}},
      // A broken parameter does not take the ones after it along.
      {"text/plain; =x; junk; ; charset=utf-8;", true, "text", "plain", {{"charset", "utf-8"}}},
      {"text/plain; name*0=\"a\"; name*1=\"b\"", true, "text", "plain", {{"name*0", "a"}, {"name*1", "b"}}},
      {"text", false, "", "", {}},
      {"text/", false, "", "", {}},
      {"/plain", false, "", "", {}},
      {"", false, "", "", {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    std::string Type = "?", SubType = "?";
    std::vector<TqxMimeParameter> Parameters{{"stale", "x"}};
    EXPECT_EQ(TqxMimeFieldValue::ParseContentType(Case.Text, Type, SubType, Parameters), Case.Valid);
    EXPECT_EQ(Type, Case.Type);
    EXPECT_EQ(SubType, Case.SubType);
    EXPECT_EQ(Parameters, Case.Parameters);
  }
}

TEST(MimeFieldValue, DispositionTokenAndLists) {
  std::string Value;
  std::vector<TqxMimeParameter> Parameters;
  ASSERT_TRUE(TqxMimeFieldValue::ParseDisposition("ATTACHMENT; FileName=\"A B.txt\"; size=20", Value, Parameters));
  EXPECT_EQ(Value, "ATTACHMENT");
  EXPECT_EQ(Parameters, (std::vector<TqxMimeParameter>{{"FileName", "A B.txt"}, {"size", "20"}}));
  EXPECT_FALSE(TqxMimeFieldValue::ParseDisposition("; filename=x", Value, Parameters));

  EXPECT_EQ(TqxMimeFieldValue::Token(" (old) 8bit (really)"), "8bit");
  EXPECT_EQ(TqxMimeFieldValue::TokenList("en, de (\"x, y\"),, fr-CA"),
            (std::vector<std::string>{"en", "de", "fr-CA"}));
  EXPECT_EQ(TqxMimeFieldValue::TokenList(""), std::vector<std::string>{});
}
