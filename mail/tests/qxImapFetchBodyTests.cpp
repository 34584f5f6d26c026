#include "mail/qxImapFetchBody.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "mail/tests/qxImapFetchTestUtils.h"
#include "mail/tests/qxImapResponseCheck.h"

using namespace qx;
using qx::test::Lines;
using qx::test::Literal;
using qx::test::RenderFetch;

namespace {

const TqxStringList SinglePart = Lines(
    "Subject: S\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "Hello\n"
    "World\n");

// Two parts, a repeated field in another letter case, a folded one, and a
// part whose content ends in an empty line: the CR LF before a delimiter is
// the delimiter's, the one before it the part's.
const TqxStringList Mixed = Lines(
    "From: Ann <ann@example.com>\n"
    "Subject: Hi\n"
    "subject: again\n"
    "To: bob@example.com,\n"
    " carol@example.com\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n"
    "\n"
    "preamble\n"
    "--b\n"
    "Content-Type: text/plain\n"
    "\n"
    "hello\n"
    "\n"
    "--b\n"
    "Content-Type: application/octet-stream\n"
    "\n"
    "AAAA\n"
    "--b--\n"
    "epilogue\n");

const std::string MixedHeader =
    "From: Ann <ann@example.com>\r\nSubject: Hi\r\nsubject: again\r\nTo: bob@example.com,\r\n carol@example.com\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
const std::string MixedText =
    "preamble\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n\r\n--b\r\nContent-Type: application/octet-stream\r\n"
    "\r\nAAAA\r\n--b--\r\nepilogue\r\n";

// A message forwarded inside a multipart, itself a multipart.
const TqxStringList Forward = Lines(
    "Subject: Fwd\n"
    "Content-Type: multipart/mixed; boundary=o\n"
    "\n"
    "--o\n"
    "\n"
    "see below\n"
    "--o\n"
    "Content-Type: message/rfc822\n"
    "\n"
    "Subject: Inner\n"
    "From: a@x.org\n"
    "Content-Type: multipart/alternative; boundary=i\n"
    "\n"
    "--i\n"
    "\n"
    "plain\n"
    "--i\n"
    "Content-Type: text/html\n"
    "\n"
    "<p>\n"
    "--i--\n"
    "--o--\n");

const std::string InnerHeader =
    "Subject: Inner\r\nFrom: a@x.org\r\nContent-Type: multipart/alternative; boundary=i\r\n\r\n";
const std::string InnerText = "--i\r\n\r\nplain\r\n--i\r\nContent-Type: text/html\r\n\r\n<p>\r\n--i--";

}  // namespace

TEST(ImapFetchBody, Sections) {
  const struct {
    const char* Name;
    const TqxStringList& Source;
    const char* Items;
    std::string Expected;
  } Cases[] = {
      {"no section is the whole message", Mixed, "BODY.PEEK[]", Literal("BODY[]", Mixed.Text())},
      {"the message header, blank line included", Mixed, "BODY.PEEK[HEADER]", Literal("BODY[HEADER]", MixedHeader)},
      {"TEXT of a multipart is all of its body", Mixed, "BODY.PEEK[TEXT]", Literal("BODY[TEXT]", MixedText)},
      {"RFC822.TEXT the same", Mixed, "RFC822.TEXT", Literal("RFC822.TEXT", MixedText)},
      {"a part ends before the line break that precedes the delimiter", Mixed, "BODY.PEEK[1]",
       Literal("BODY[1]", "hello\r\n")},
      {"the second part", Mixed, "BODY.PEEK[2]", Literal("BODY[2]", "AAAA")},
      {"a part beyond the last is an empty string", Mixed, "BODY.PEEK[3]", "BODY[3] \"\""},
      {"below a part beyond the last too", Mixed, "BODY.PEEK[3.1.MIME]", "BODY[3.1.MIME] \"\""},
      {"a huge part number is beyond the last", Mixed, "BODY.PEEK[4294967295]", "BODY[4294967295] \"\""},
      {"a part without parts is its own part 1", Mixed, "BODY.PEEK[1.1]", Literal("BODY[1.1]", "hello\r\n")},
      {"MIME is the part's header through its blank line", Mixed, "BODY.PEEK[2.MIME]",
       Literal("BODY[2.MIME]", "Content-Type: application/octet-stream\r\n\r\n")},
      {"HEADER of a part that encloses no message is empty", Mixed, "BODY.PEEK[2.HEADER]",
       Literal("BODY[2.HEADER]", "")},
      {"single part: part 1 is the body", SinglePart, "BODY.PEEK[1]", Literal("BODY[1]", "Hello\r\nWorld\r\n")},
      {"single part: 1.MIME is the message header", SinglePart, "BODY.PEEK[1.MIME]",
       Literal("BODY[1.MIME]",
               "Subject: S\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n")},
      {"single part: part 2 is beyond the last", SinglePart, "BODY.PEEK[2]", "BODY[2] \"\""},
      {"single part: TEXT is the body", SinglePart, "BODY.PEEK[text]", Literal("BODY[text]", "Hello\r\nWorld\r\n")},
      {"an enclosed message's parts", Forward, "BODY.PEEK[2.1]", Literal("BODY[2.1]", "plain")},
      {"an enclosed message's part header", Forward, "BODY.PEEK[2.2.MIME]",
       Literal("BODY[2.2.MIME]", "Content-Type: text/html\r\n\r\n")},
      {"an enclosed message's header", Forward, "BODY.PEEK[2.HEADER]", Literal("BODY[2.HEADER]", InnerHeader)},
      {"an enclosed message's text", Forward, "BODY.PEEK[2.TEXT]", Literal("BODY[2.TEXT]", InnerText)},
      {"the message/rfc822 part's body is the whole enclosed message", Forward, "BODY.PEEK[2]",
       Literal("BODY[2]", InnerHeader + InnerText)},
      {"the message/rfc822 part's own header", Forward, "BODY.PEEK[2.MIME]",
       Literal("BODY[2.MIME]", "Content-Type: message/rfc822\r\n\r\n")},
      {"fields of an enclosed message", Forward, "BODY.PEEK[2.HEADER.FIELDS (FROM)]",
       Literal("BODY[2.HEADER.FIELDS (FROM)]", "From: a@x.org\r\n\r\n")},
      {"a multipart part's body, its size known", Forward, "BODY.PEEK[2.TEXT]<0.3>",
       Literal("BODY[2.TEXT]<0>", "--i")},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(RenderFetch(Case.Source, Case.Items), Case.Expected);
  }
}

TEST(ImapFetchBody, HeaderFields_AsWrittenInHeaderOrder) {
  const struct {
    const char* Name;
    const char* Items;
    std::string Expected;
  } Cases[] = {
      {"every field of a name, in the header's order, folding kept",
       "BODY.PEEK[HEADER.FIELDS (TO SUBJECT)]",
       Literal("BODY[HEADER.FIELDS (TO SUBJECT)]",
               "Subject: Hi\r\nsubject: again\r\nTo: bob@example.com,\r\n carol@example.com\r\n\r\n")},
      {"NOT keeps every other field", "BODY.PEEK[HEADER.FIELDS.NOT (from \"MIME-Version\" content-type To)]",
       Literal("BODY[HEADER.FIELDS.NOT (from \"MIME-Version\" content-type To)]",
               "Subject: Hi\r\nsubject: again\r\n\r\n")},
      {"no field found is the blank line alone", "BODY.PEEK[HEADER.FIELDS (X-NONE)]",
       Literal("BODY[HEADER.FIELDS (X-NONE)]", "\r\n")},
      {"a range applies to the selected text", "BODY.PEEK[HEADER.FIELDS (SUBJECT)]<3.5>",
       Literal("BODY[HEADER.FIELDS (SUBJECT)]<3>", "ject:")},
      {"fields of a part that encloses no message are none", "BODY.PEEK[1.HEADER.FIELDS (CONTENT-TYPE)]",
       Literal("BODY[1.HEADER.FIELDS (CONTENT-TYPE)]", "")},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(RenderFetch(Mixed, Case.Items), Case.Expected);
  }
  EXPECT_EQ(RenderFetch(Lines("X.Y: 1\nZ: 2\n\nb\n"), "BODY.PEEK[HEADER.FIELDS (X.Y)]"),
            Literal("BODY[HEADER.FIELDS (X.Y)]", "X.Y: 1\r\n\r\n"));
  // Without a blank line the header runs to the end of the message.
  EXPECT_EQ(RenderFetch(Lines("A: 1\nB: 2"), "(BODY.PEEK[HEADER] BODY.PEEK[TEXT])"),
            Literal("BODY[HEADER]", "A: 1\r\nB: 2\r\n") + " " + Literal("BODY[TEXT]", ""));
}

TEST(ImapFetchBody, PartialRanges) {
  const std::string Whole = SinglePart.Text();
  const struct {
    const char* Items;
    std::string Expected;
  } Cases[] = {
      {"BODY.PEEK[]<0.10>", Literal("BODY[]<0>", Whole.substr(0, 10))},
      {"BODY.PEEK[]<84.100>", Literal("BODY[]<84>", "World\r\n")},
      {"BODY.PEEK[]<91.10>", Literal("BODY[]<91>", "")},
      {"BODY.PEEK[]<4294967295.4294967295>", Literal("BODY[]<4294967295>", "")},
      {"BODY.PEEK[]<9.3>", Literal("BODY[]<9>", Whole.substr(9, 3))},
      {"BODY.PEEK[1]<3.5>", Literal("BODY[1]<3>", "lo\r\nW")},
      {"BODY.PEEK[1.MIME]<68.100>", Literal("BODY[1.MIME]<68>", "ascii\r\n\r\n")},
  };
  ASSERT_EQ(Whole.size(), 91u);
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Items);
    EXPECT_EQ(RenderFetch(SinglePart, Case.Items), Case.Expected);
  }
}

TEST(ImapFetchHostile, BinaryBytesAndLongLinesStayExact) {
  const std::string Binary("a\0b\xFF\r", 5);
  const std::string Long(100000, 'x');
  TqxStringList Source;
  Source.Add("Subject: " + Binary);
  Source.Add("Content-Type: text/plain; name=" + Binary);
  Source.Add("");
  Source.Add(Binary);
  Source.Add(Long);
  TqxImap4FetchList Items;
  ASSERT_TRUE(Items.Parse("(ENVELOPE BODYSTRUCTURE BODY[] BODY[1] BODY[TEXT] BODY[HEADER] BODY[1.MIME] "
                          "BODY[HEADER.FIELDS (SUBJECT)])"));
  TqxImap4FetchMessage Message(Source, {1, 1, "", ""});
  TqxMemoryStream Stream;
  TqxImap4FetchRenderer::Render(Items, Message, Stream);
  EXPECT_TRUE(qx::test::IsWholeFetchResponse(Stream.ToString()));
  EXPECT_EQ(RenderFetch(Source, "BODY.PEEK[1]"), Literal("BODY[1]", Binary + "\r\n" + Long + "\r\n"));
  EXPECT_THAT(RenderFetch(Source, "BODYSTRUCTURE"), testing::HasSubstr(" 100009 2 "));
}

TEST(ImapFetchHostile, DeepNestingRendersBalanced) {
  constexpr int Depth = 300;
  std::string Text = "Content-Type: multipart/mixed; boundary=b0\n\n";
  for (int I = 0; I < Depth; ++I)
    Text += "--b" + std::to_string(I) + "\nContent-Type: " + (I % 2 ? "message/rfc822" : "multipart/mixed") +
            "; boundary=b" + std::to_string(I + 1) + "\n\n" + (I % 2 ? "Content-Type: multipart/mixed; boundary=b" + std::to_string(I + 1) + "\n\n" : "");
  Text += "--b" + std::to_string(Depth) + "\nContent-Type: text/plain\n\ndeep\n";
  for (int I = Depth; I >= 0; --I) Text += "--b" + std::to_string(I) + "--\n";
  const TqxStringList Source = Lines(Text);

  std::string Path = "1";
  for (int I = 0; I < Depth; ++I) Path += ".1";
  TqxImap4FetchList Items;
  ASSERT_TRUE(Items.Parse("(BODYSTRUCTURE BODY BODY[TEXT] BODY[" + Path + "] BODY[" + Path + ".MIME] BODY[" + Path +
                          ".TEXT])"));
  TqxImap4FetchMessage Message(Source, {1, 1, "", ""});
  TqxMemoryStream Stream;
  TqxImap4FetchRenderer::Render(Items, Message, Stream);
  EXPECT_TRUE(qx::test::IsWholeFetchResponse(Stream.ToString()));
}

TEST(ImapFetchHostile, MalformedMultipartsStayInsideTheSource) {
  const char* Sources[] = {
      "Content-Type: multipart/mixed; boundary=b\n\n--b",
      "Content-Type: multipart/mixed; boundary=b\n\n--b\n--b\n--b",
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: multipart/mixed; boundary=b\n\n--b\n--b--",
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nX: 1\n--b\nY: 2",
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n--b--",
      "Content-Type: message/rfc822\n\nContent-Type: message/rfc822\n\nContent-Type: message/rfc822",
      "Content-Type: multipart/mixed; boundary=\"\"\n\n--\n\n--\n",
      "Content-Type: multipart/digest; boundary=d\n\n--d\n--d\n\n--d--",
  };
  TqxImap4FetchList Items;
  ASSERT_TRUE(Items.Parse("(BODYSTRUCTURE ENVELOPE BODY[] BODY[TEXT] BODY[1] BODY[2] BODY[3] BODY[1.1] BODY[1.MIME] "
                          "BODY[2.MIME] BODY[1.HEADER] BODY[1.TEXT] BODY[1.2.TEXT] BODY[2.HEADER.FIELDS (X)])"));
  for (const char* Text : Sources) {
    SCOPED_TRACE(Text);
    const TqxStringList Source = Lines(Text);
    TqxImap4FetchMessage Message(Source, {1, 1, "", ""});
    TqxMemoryStream Stream;
    TqxImap4FetchRenderer::Render(Items, Message, Stream);
    EXPECT_TRUE(qx::test::IsWholeFetchResponse(Stream.ToString())) << Stream.ToString();
  }
}
