#include "mail/qxImapFetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace qx;

namespace {

// Split at LF only, so that a test states every line of its source.
TqxStringList Lines(std::string_view AText) {
  TqxStringList Result;
  size_t Start = 0;
  while (Start < AText.size()) {
    size_t End = AText.find('\n', Start);
    if (End == std::string_view::npos) End = AText.size();
    Result.Add(std::string(AText.substr(Start, End - Start)));
    Start = End + 1;
  }
  return Result;
}

std::string Literal(std::string_view AName, std::string_view ABytes) {
  return std::string(AName) + " {" + std::to_string(ABytes.size()) + "}\r\n" + std::string(ABytes);
}

// Whether AText is one literal whose count matches the bytes after it.
bool IsExactLiteral(const std::string& AText) {
  const size_t Open = AText.find(" {");
  const size_t Close = AText.find("}\r\n", Open);
  if (Open == std::string::npos || Close == std::string::npos) return false;
  const std::string Count = AText.substr(Open + 2, Close - Open - 2);
  return std::to_string(AText.size() - Close - 3) == Count;
}

std::string Envelope(const TqxStringList& ALines) {
  TqxMemoryStream Stream;
  TqxImap4FetchEnvelope::Build(ALines, Stream);
  return Stream.ToString();
}

std::string BodyStructure(const TqxStringList& ALines) {
  TqxMemoryStream Stream;
  TqxImap4FetchBodyStructure::Build(ALines, Stream);
  return Stream.ToString();
}

std::string Section(const TqxStringList& ALines, const std::string& ASection, bool* AWritten = nullptr) {
  TqxMemoryStream Stream;
  TqxImap4FetchBody Body;
  const bool Written = Body.Build(ALines, "BODY[" + ASection + "]", Stream, ASection);
  if (AWritten) *AWritten = Written;
  return Stream.ToString();
}

std::string Partial(const TqxStringList& ALines, const std::string& ASection, int64_t AStart, int64_t ALength) {
  TqxMemoryStream Stream;
  TqxImap4FetchBody Body;
  Body.BuildPartial(ALines, "X", Stream, ALength, AStart, ASection);
  return Stream.ToString();
}

const TqxStringList SinglePart = Lines(
    "Subject: S\n"
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "Hello\n"
    "World\n");

// Two parts and a header with a repeated field in another letter case.
const TqxStringList Mixed = Lines(
    "From: Ann <ann@example.com>\n"
    "Subject: Hi\n"
    "subject: again\n"
    "To: bob@example.com\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n"
    "\n"
    "--b\n"
    "Content-Type: text/plain\n"
    "\n"
    "one\n"
    "--b\n"
    "Content-Type: application/octet-stream\n"
    "\n"
    "AAAA\n"
    "--b--\n");

const std::string MixedHeader =
    "From: Ann <ann@example.com>\r\nSubject: Hi\r\nsubject: again\r\nTo: bob@example.com\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";

}  // namespace

TEST(ImapFetchList, Parse_ItemsSectionsRangesAndMacros) {
  auto I = [](const char* AName, const char* ASection = "", int64_t AStart = 0, int64_t ALength = 0) {
    return TqxImap4FetchItem{AName, ASection, AStart, ALength};
  };
  const struct {
    const char* Text;
    std::vector<TqxImap4FetchItem> Items;
  } Cases[] = {
      {"FLAGS BODY.PEEK[HEADER.FIELDS (From Subject)]<0.100>",
       {I("FLAGS", "", 0, 0), I("BODY.PEEK", "HEADER.FIELDS (From Subject)", 0, 100)}},
      {"flags  uid", {I("FLAGS", "", 0, 0), I("UID", "", 0, 0)}},
      {"ALL", {I("FLAGS"), I("INTERNALDATE"), I("RFC822.SIZE"), I("ENVELOPE")}},
      {"fast", {I("FLAGS"), I("INTERNALDATE"), I("RFC822.SIZE")}},
      {"FULL", {I("FLAGS"), I("INTERNALDATE"), I("RFC822.SIZE"), I("ENVELOPE"), I("BODYSTRUCTURE")}},
      // Macros move to the end, the last one expanded first.
      {"ALL UID FAST",
       {I("UID"), I("FLAGS"), I("INTERNALDATE"), I("RFC822.SIZE"), I("FLAGS"), I("INTERNALDATE"), I("RFC822.SIZE"),
        I("ENVELOPE")}},
      {"BODY", {I("BODYSTRUCTURE")}},
      {"BODY[]", {I("BODY", "", 0, 0)}},
      {"body.peek[1.Mime]", {I("BODY.PEEK", "1.Mime", 0, 0)}},
      {"BODY[]<4294967295.4294967295>", {I("BODY", "", 4294967295, 4294967295)}},
      {"BODY[1]FLAGS", {I("BODY", "1", 0, 0), I("FLAGS")}},
      {"RFC822 RFC822.HEADER RFC822.TEXT RFC822.SIZE",
       {I("RFC822"), I("RFC822.HEADER"), I("RFC822.TEXT"), I("RFC822.SIZE")}},
      {"FOO", {I("FOO")}},
      {"", {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    TqxImap4FetchList List;
    EXPECT_TRUE(List.Parse(Case.Text));
    EXPECT_EQ(std::vector<TqxImap4FetchItem>(List.begin(), List.end()), Case.Items);
  }
}

TEST(ImapFetchList, Parse_MalformedTextIsReportedAndStillDefined) {
  const char* Cases[] = {
      "BODY[HEADER",
      "BODY]",
      "[HEADER]",
      "BODY[1[2]]",
      "(FLAGS",
      "FLAGS)",
      "BODY[HEADER.FIELDS (From]",
      "BODY[HEADER.FIELDS From)]",
      "BODY[HEADER.FIELDS ((From))]",
      "BODY[HEADER.FIELDS ()]",
      "BODY[HEADER.FIELDS]",
      "BODY[HEADER.FIELDS.NOT]",
      "BODY[]<0.10",
      "BODY[]<4294967296.1>",
      "BODY[]<1.-1>",
      "BODY[]<1.0>",
      "BODY[]<1>",
      "BODY[]<a.b>",
      "BODY[] <0.1>",
      "FLAGS<0.1>",
      "FLAGS>",
      "BODY[]<0.<1>>",
      "RFC822[1]",
      "BODY[0]",
      "BODY[01]",
      "BODY[1.]",
      "BODY[.1]",
      "BODY[4294967296]",
      "BODY[MIME]",
      "BODY[FOO]",
      "BODY[1.TEXT.MIME]",
      "BODY[HEADER.FIELDS (\xFF)]",
  };
  for (const char* Text : Cases) {
    SCOPED_TRACE(Text);
    TqxImap4FetchList List;
    EXPECT_FALSE(List.Parse(Text));
  }
  // What the rules make of bad text is still a plain list: an unclosed
  // section loses its item's section, a bad range is not taken.
  TqxImap4FetchList List;
  EXPECT_FALSE(List.Parse("BODY[HEADER"));
  ASSERT_EQ(List.Count(), 1);
  EXPECT_EQ(List[0].Name, "BODYSTRUCTURE");
  EXPECT_FALSE(List.Parse("BODY[]<4294967296.1>"));
  ASSERT_EQ(List.Count(), 1);
  EXPECT_EQ(List[0], (TqxImap4FetchItem{"BODY", "", 0, 0}));
}

TEST(ImapFetchList, IsValidSection_AcceptsEveryForm) {
  for (const char* Section :
       {"", "1", "1.2.3", "99999999.1", "HEADER", "text", "1.MIME", "2.1.HEADER", "3.TEXT",
        "HEADER.FIELDS (From)", "HEADER.FIELDS(From)", "header.fields.not (X-A \"Y\" Date)",
        "1.HEADER.FIELDS (Subject)"}) {
    SCOPED_TRACE(Section);
    EXPECT_TRUE(TqxImap4FetchList::IsValidSection(Section));
  }
}

TEST(ImapFetchEnvelope, JohnSmithExample) {
  const std::string Text =
      Envelope(Lines("From: John Smith <jsmith@mailhost>\nDate: Mon, 7 Feb 1994 21:52:25 -0800\n\nbody\n"));
  EXPECT_EQ(Text,
            "ENVELOPE (\"Mon, 7 Feb 1994 21:52:25 -0800\" \"\" "
            "(({10}\r\nJohn Smith NIL \"jsmith\" \"mailhost\")) "
            "(({10}\r\nJohn Smith NIL \"jsmith\" \"mailhost\")) NIL NIL NIL NIL NIL NIL)");
}

TEST(ImapFetchEnvelope, FieldsAndNilRules) {
  const struct {
    const char* Name;
    const char* Header;
    const char* Expected;
  } Cases[] = {
      {"no fields", "X-Other: 1\n\n", "ENVELOPE (NIL \"\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"sender, reply-to and the copy lists are their own",
       "From: a@x.org\nSender: s@x.org\nReply-To: r@x.org\nTo: t@x.org\nCc: c@x.org\nBcc: b@x.org\n"
       "Message-ID: <m@x.org>\nIn-Reply-To: <p@x.org>\n\n",
       "ENVELOPE (NIL \"\" ((NIL NIL \"a\" \"x.org\")) ((NIL NIL \"s\" \"x.org\")) ((NIL NIL \"r\" \"x.org\")) "
       "((NIL NIL \"t\" \"x.org\")) ((NIL NIL \"c\" \"x.org\")) ((NIL NIL \"b\" \"x.org\")) NIL \"<m@x.org>\")"},
      {"an empty sender falls back to from", "From: a@x.org\nSender:\n\n",
       "ENVELOPE (NIL \"\" ((NIL NIL \"a\" \"x.org\")) ((NIL NIL \"a\" \"x.org\")) NIL NIL NIL NIL NIL NIL)"},
      {"subject untrimmed and quoted", "Subject:  two spaces \n\n",
       "ENVELOPE (NIL \" two spaces \" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"quotes in the subject are escaped", "Subject: \"Hi\"\n\n",
       "ENVELOPE (NIL \"\\\"Hi\\\"\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"a quote cannot end the subject early and forge fields",
       "Subject: x\" ((NIL NIL \"boss\" \"corp\")) \\\n\n",
       "ENVELOPE (NIL \"x\\\" ((NIL NIL \\\"boss\\\" \\\"corp\\\")) \\\\\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"8-bit text goes out as a literal", "Subject: M\xC3\xA4rz\n\n",
       "ENVELOPE (NIL {5}\r\nM\xC3\xA4rz NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"a message id with a quote is escaped", "Message-ID: <a\"b@x>\n\n",
       "ENVELOPE (NIL \"\" NIL NIL NIL NIL NIL NIL NIL \"<a\\\"b@x>\")"},
      {"folded subject unfolds", "Subject: a\n b\n\n", "ENVELOPE (NIL \"a b\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"address without at sign is all host", "To: <postmaster>\n\n",
       "ENVELOPE (NIL \"\" NIL NIL NIL ((NIL NIL NIL \"postmaster\")) NIL NIL NIL NIL)"},
      {"address without local part", "To: <@host.org>\n\n",
       "ENVELOPE (NIL \"\" NIL NIL NIL ((NIL NIL NIL \"host.org\")) NIL NIL NIL NIL)"},
      {"name without address", "To: Team\n\n",
       "ENVELOPE (NIL \"\" NIL NIL NIL (({4}\r\nTeam NIL NIL NIL)) NIL NIL NIL NIL)"},
      {"empty pieces between commas are left out", "To: a@x.org, , b@x.org,\n\n",
       "ENVELOPE (NIL \"\" NIL NIL NIL ((NIL NIL \"a\" \"x.org\")(NIL NIL \"b\" \"x.org\")) NIL NIL NIL NIL)"},
      {"a list of nothing but commas is NIL", "To: ,\n\n", "ENVELOPE (NIL \"\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"commas inside quoted names and comments do not split",
       "To: \"Smith, John\" <js@x.org>, ann@x.org (Ann, Sales)\n\n",
       "ENVELOPE (NIL \"\" NIL NIL NIL (({11}\r\nSmith, John NIL \"js\" \"x.org\")({10}\r\nAnn, Sales NIL \"ann\" "
       "\"x.org\")) NIL NIL NIL NIL)"},
      {"addresses folded without a comma stay apart", "To: A <a@x.org>\n B <b@x.org>\n\n",
       "ENVELOPE (NIL \"\" NIL NIL NIL (({1}\r\nA NIL \"a\" \"x.org\")({1}\r\nB NIL \"b\" \"x.org\")) NIL NIL NIL NIL)"},
      {"only the header counts", "\nFrom: a@x.org\n", "ENVELOPE (NIL \"\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Envelope(Lines(Case.Header)), Case.Expected);
  }
}

TEST(ImapFetchBodyStructure, SinglePartExample) {
  EXPECT_EQ(BodyStructure(Lines("Content-Type: text/plain; charset=us-ascii\n\nHello\nWorld\n")),
            "BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 14 2 NIL NIL NIL)");
}

TEST(ImapFetchBodyStructure, MultipartExample) {
  // 78 + 22 bytes of base64 lines: an attachment of 100 bytes.
  const std::string Base64Line1(76, 'A');
  const std::string Base64Line2(20, 'B');
  const TqxStringList Source = Lines(
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"xyz\"\n"
      "\n"
      "--xyz\n"
      "Content-Type: text/plain; charset=us-ascii\n"
      "\n"
      "Hello\n"
      "World\n"
      "--xyz\n"
      "Content-Type: application/octet-stream; name=\"a.bin\"\n"
      "Content-Transfer-Encoding: base64\n"
      "Content-Disposition: attachment; filename=\"a.bin\"\n"
      "\n" +
      Base64Line1 + "\n" + Base64Line2 + "\n--xyz--\n");
  EXPECT_EQ(BodyStructure(Source),
            "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 14 2 NIL NIL NIL)"
            "(\"application\" \"octet-stream\" (\"name\" \"a.bin\") NIL NIL \"base64\" 100 NIL "
            "(\"attachment\" (\"filename\" \"a.bin\")) NIL) \"mixed\" (\"boundary\" \"xyz\") NIL NIL)");
}

TEST(ImapFetchBodyStructure, Shapes) {
  const struct {
    const char* Name;
    const char* Source;
    const char* Expected;
  } Cases[] = {
      {"an empty body has no bodies", "Content-Type: text/plain\n\n \n", "BODYSTRUCTURE ()"},
      {"quoted-printable", "Content-Type: text/plain\nContent-Transfer-Encoding: Quoted-Printable\n\na=3D\n",
       "BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"iso-8859-1\") NIL NIL \"quoted-printable\" 6 1 NIL NIL "
       "NIL)"},
      {"single attachment with a content id",
       "Content-Type: application/pdf; name=r.pdf\nContent-Transfer-Encoding: base64\nContent-ID: <c1@x>\n\n"
       "QUJD\n",
       "BODYSTRUCTURE (\"application\" \"pdf\" (\"name\" \"r.pdf\") \"<c1@x>\" NIL \"base64\" 6 NIL NIL NIL)"},
      {"type parameter of a multipart",
       "Content-Type: multipart/related; type=\"text/html\"; boundary=r\n\n--r\nContent-Type: text/html\n\n<p>\n"
       "--r\nContent-Type: image/gif; name=a.gif\n\nR0\n--r--\n",
       "BODYSTRUCTURE ((\"text\" \"html\" NIL NIL NIL \"7bit\" 5 1 NIL NIL NIL)(\"image\" \"gif\" (\"name\" "
       "\"a.gif\") NIL NIL \"7bit\" 4 NIL (\"attachment\" (\"filename\" \"a.gif\")) NIL) \"related\" (\"type\" "
       "\"text/html\" \"boundary\" \"r\") NIL NIL)"},
      {"a multipart message of one part renders that part alone",
       "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: text/plain\n\nx\n--o--\n",
       "BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1 NIL NIL NIL)"},
      {"a nested multipart of one part has no parentheses around it",
       "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative; boundary=i\n\n"
       "--i\nContent-Type: text/plain\n\nx\n--i--\n--o\nContent-Type: text/plain\n\ny\n--o--\n",
       "BODYSTRUCTURE ((\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1 NIL NIL NIL \"alternative\" (\"boundary\" "
       "\"i\") NIL NIL)(\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1 NIL NIL NIL) \"mixed\" (\"boundary\" \"o\") "
       "NIL NIL)"},
      {"uuencoded: counted from the first empty line", "Subject: u\n\nbegin 644 a\n!80``\nend\n",
       "BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 25 3 NIL NIL NIL)"},
      {"uuencoded without a header counts no lines", "\nbegin 644 a\nend\n",
       "BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 18 0 NIL NIL NIL)"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(BodyStructure(Lines(Case.Source)), Case.Expected);
  }
}

TEST(ImapFetchBody, SectionWalk) {
  const struct {
    const char* Name;
    const TqxStringList& Source;
    const char* Section;
    std::string Expected;
  } Cases[] = {
      {"no section is the whole source", Mixed, "", Literal("BODY[]", Mixed.Text())},
      {"a part's content", Mixed, "1", Literal("BODY[1]", "one\r\n")},
      {"the second part", Mixed, "2", Literal("BODY[2]", "AAAA\r\n")},
      {"a part beyond the list is the whole source", Mixed, "3", Literal("BODY[3]", Mixed.Text())},
      {"a huge part number is beyond the list", Mixed, "99999999.1", Literal("BODY[99999999.1]", Mixed.Text())},
      {"a number too large for any integer", Mixed, "184467440737095516160",
       Literal("BODY[184467440737095516160]", Mixed.Text())},
      {"below a part that has no parts, the part itself", Mixed, "1.5", Literal("BODY[1.5]", "one\r\n")},
      {"the header of a part, blank line included", Mixed, "1.MIME",
       Literal("BODY[1.MIME]", "Content-Type: text/plain\r\n\r\n")},
      {"HEADER of a part is its own header", Mixed, "2.HEADER",
       Literal("BODY[2.HEADER]", "Content-Type: application/octet-stream\r\n\r\n")},
      {"the message header", Mixed, "HEADER", Literal("BODY[HEADER]", MixedHeader)},
      {"MIME without a part is the message header", Mixed, "MIME", Literal("BODY[MIME]", MixedHeader)},
      {"TEXT is the first text part", Mixed, "TEXT", Literal("BODY[TEXT]", "one\r\n")},
      {"TEXT of one part", Mixed, "1.TEXT", Literal("BODY[1.TEXT]", "one\r\n")},
      {"single part: part 1 is the content", SinglePart, "1", Literal("BODY[1]", "Hello\r\nWorld\r\n")},
      {"single part: part 2 is the whole source", SinglePart, "2", Literal("BODY[2]", SinglePart.Text())},
      {"single part: TEXT is the content", SinglePart, "text", Literal("BODY[text]", "Hello\r\nWorld\r\n")},
      {"fields in the order asked, first of each, names as written", Mixed, "HEADER.FIELDS (TO SUBJECT to)",
       Literal("BODY[HEADER.FIELDS (TO SUBJECT to)]",
               "To: bob@example.com\r\nSubject: Hi\r\nTo: bob@example.com\r\n\r\n")},
      {"NOT keeps every other field in order, repeats too", Mixed,
       "header.fields.not (from mime-version content-type)",
       Literal("BODY[header.fields.not (from mime-version content-type)]",
               "Subject: Hi\r\nsubject: again\r\nTo: bob@example.com\r\n\r\n")},
      {"fields of a part's header", Mixed, "2.HEADER.FIELDS (CONTENT-TYPE)",
       Literal("BODY[2.HEADER.FIELDS (CONTENT-TYPE)]", "Content-Type: application/octet-stream\r\n\r\n")},
      {"a field name with a dot stays whole", Lines("X.Y: 1\nZ: 2\n\nb\n"), "HEADER.FIELDS (X.Y)",
       Literal("BODY[HEADER.FIELDS (X.Y)]", "X.Y: 1\r\n\r\n")},
      {"no field found is NIL", Mixed, "HEADER.FIELDS (X-NONE)", "BODY[HEADER.FIELDS (X-NONE)] NIL"},
      {"a field list without names is NIL", Mixed, "HEADER.FIELDS", "BODY[HEADER.FIELDS] NIL"},
      {"a header without a blank line ends with the source", Lines("A: 1\nB: 2"), "HEADER",
       Literal("BODY[HEADER]", "A: 1\r\nB: 2\r\n")},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    bool Written = false;
    EXPECT_EQ(Section(Case.Source, Case.Section, &Written), Case.Expected);
    EXPECT_TRUE(Written);
  }
}

TEST(ImapFetchBody, UnknownSectionWritesNothing) {
  for (const char* Name : {"FOO", "1.FOO", "0", "...", "-1"}) {
    SCOPED_TRACE(Name);
    bool Written = true;
    EXPECT_EQ(Section(Mixed, Name, &Written), "");
    EXPECT_FALSE(Written);
  }
}

TEST(ImapFetchBody, PartialRanges) {
  const std::string Whole = SinglePart.Text();
  const int64_t Total = int64_t(Whole.size());
  const struct {
    const char* Name;
    int64_t Start, Length;
    std::string Expected;
  } Cases[] = {
      {"first bytes", 0, 10, Whole.substr(0, 10)},
      {"cut at the end", Total - 3, 10, Whole.substr(size_t(Total) - 3)},
      {"starting at the end", Total, 10, ""},
      {"starting past the end", 200, 10, ""},
      {"starting far past the end", 4294967295, 4294967295, ""},
      {"no length takes the rest", 5, 0, Whole.substr(5)},
      {"a negative start counts from 0", -7, 4, Whole.substr(0, 4)},
      {"through a line break", 9, 3, Whole.substr(9, 3)},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Partial(SinglePart, "", Case.Start, Case.Length), Literal("X", Case.Expected));
  }
  EXPECT_EQ(Partial(SinglePart, "1", 3, 5), Literal("X", "lo\r\nW"));
  EXPECT_EQ(Partial(Mixed, "1.MIME", 14, 100), Literal("X", "text/plain\r\n\r\n"));
  // Field lists are always written whole.
  EXPECT_EQ(Partial(Mixed, "HEADER.FIELDS (SUBJECT)", 1, 2), Literal("X", "Subject: Hi\r\n\r\n"));
}

TEST(ImapFetchBody, SizeReportsTheLiteral) {
  TqxMemoryStream Stream;
  TqxImap4FetchBody Body;
  Body.BuildPartial(SinglePart, "X", Stream, 4, 2);
  EXPECT_EQ(Body.Offset(), 2);
  EXPECT_EQ(Body.Size(), 4);
  Body.Build(SinglePart, "X", Stream);
  EXPECT_EQ(Body.Offset(), 0);
  EXPECT_EQ(Body.Size(), int64_t(SinglePart.Text().size()));
}

TEST(ImapFetchHostile, BinaryBytesAndLongLinesStayExact) {
  std::string Binary("a\0b\xFF\r", 5);
  const std::string Long(100000, 'x');
  TqxStringList Source;
  Source.Add("Subject: " + Binary);
  Source.Add("Content-Type: text/plain");
  Source.Add("");
  Source.Add(Binary);
  Source.Add(Long);
  for (const char* Name : {"", "1", "TEXT", "HEADER", "1.MIME", "HEADER.FIELDS (SUBJECT)"}) {
    SCOPED_TRACE(Name);
    EXPECT_TRUE(IsExactLiteral(Section(Source, Name)));
  }
  EXPECT_EQ(Section(Source, "1"), Literal("BODY[1]", Binary + "\r\n" + Long + "\r\n"));
  EXPECT_THAT(BodyStructure(Source), testing::HasSubstr(" 100009 2 "));
}

TEST(ImapFetchHostile, DeepNestingRendersBalanced) {
  constexpr int Depth = 300;
  std::string Text = "Content-Type: multipart/mixed; boundary=b0\n\n";
  for (int I = 0; I < Depth; ++I)
    Text += "--b" + std::to_string(I) + "\nContent-Type: multipart/mixed; boundary=b" + std::to_string(I + 1) +
            "\n\n";
  Text += "--b" + std::to_string(Depth) + "\nContent-Type: text/plain\n\ndeep\n";
  for (int I = Depth; I >= 0; --I) Text += "--b" + std::to_string(I) + "--\n";
  const TqxStringList Source = Lines(Text);

  const std::string Structure = BodyStructure(Source);
  int Open = 0;
  for (const char C : Structure) {
    Open += C == '(' ? 1 : C == ')' ? -1 : 0;
    ASSERT_GE(Open, 0);
  }
  EXPECT_EQ(Open, 0);
  // Multiparts past the parser's depth have no parts; their lists are
  // trimmed, so no blank follows an opening parenthesis.
  EXPECT_THAT(Structure, testing::Not(testing::HasSubstr("( ")));
  EXPECT_THAT(Structure, testing::Not(testing::HasSubstr("  ")));

  std::string Path = "1";
  for (int I = 0; I < Depth; ++I) Path += ".1";
  for (const std::string& Name : {Path, Path + ".MIME", std::string("TEXT"), Path + ".TEXT"}) {
    SCOPED_TRACE(Name.substr(0, 20));
    bool Written = false;
    EXPECT_TRUE(IsExactLiteral(Section(Source, Name, &Written)));
    EXPECT_TRUE(Written);
  }
}

TEST(ImapFetchHostile, MalformedMultipartPositionsStayInsideTheSource) {
  const char* Sources[] = {
      "Content-Type: multipart/mixed; boundary=b\n\n--b",
      "Content-Type: multipart/mixed; boundary=b\n\n--b\n--b\n--b",
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: multipart/mixed; boundary=b\n\n--b\n--b--",
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nX: 1\n--b\nY: 2",
      "Content-Type: multipart/mixed; boundary=\"\"\n\n--\n\n--\n",
  };
  for (const char* Text : Sources) {
    SCOPED_TRACE(Text);
    const TqxStringList Source = Lines(Text);
    EXPECT_THAT(BodyStructure(Source), testing::StartsWith("BODYSTRUCTURE ("));
    for (const char* Name : {"1", "2", "3", "1.1", "1.MIME", "2.MIME", "3.MIME", "TEXT", "1.2.TEXT"}) {
      SCOPED_TRACE(Name);
      EXPECT_TRUE(IsExactLiteral(Section(Source, Name)));
    }
  }
}
