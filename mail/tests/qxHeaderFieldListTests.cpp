#include "mail/qxHeaderFieldList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qx;

namespace {

std::vector<std::string> NamesOf(const TqxHeaderFieldList& AList) {
  std::vector<std::string> Result;
  for (const auto& Entry : AList.FieldList()) Result.push_back(Entry.Name);
  return Result;
}

}  // namespace

TEST(HeaderFieldList, Parse_FindsFieldsAndHeaderEnd) {
  const struct {
    const char* Name;
    TqxStringList Lines;
    int Start;
    int ExpectedEnd;
    std::vector<std::string> ExpectedNames;
  } Cases[] = {
      {"blank line ends header", {"From: a", "To: b", "", "body: x"}, 0, 2, {"from", "to"}},
      {"no blank line", {"From: a", "Subject: s"}, 0, 2, {"from", "subject"}},
      {"first line empty", {"", "From: a"}, 0, 0, {}},
      {"continuations skipped", {"Subject: a", "\tb", " c", "X-A: 1", ""}, 0, 4, {"subject", "x-a"}},
      {"line without colon in no field", {"garbage", "From: a", ""}, 0, 2, {"from"}},
      {"name not trimmed", {"Subject : x", ""}, 0, 1, {"subject "}},
      {"part header after an offset", {"--b", "Content-Type: text/plain", "", "hi"}, 1, 2, {"content-type"}},
      {"duplicates each get an entry", {"Received: 1", "Received: 2", ""}, 0, 2, {"received", "received"}},
      {"colon inside the value", {"X: a:b:c", ""}, 0, 1, {"x"}},
      {"start past the end is pinned", {"From: a"}, 7, 1, {}},
      {"negative start is pinned", {"From: a", ""}, -3, 1, {"from"}},
      {"empty source", {}, 0, 0, {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxStringList Lines = Case.Lines;
    TqxHeaderFieldList List;
    EXPECT_EQ(List.Parse(Case.Start, Lines), Case.ExpectedEnd);
    EXPECT_EQ(List.HeaderEnd(), Case.ExpectedEnd);
    EXPECT_EQ(NamesOf(List), Case.ExpectedNames);
  }
}

TEST(HeaderFieldList, FieldIndex_MatchesWholeNameIgnoringCase) {
  TqxStringList Lines{"Received: 1", "subject : spaced", "RECEIVED: 2", "X-Mailer: m", ""};
  TqxHeaderFieldList List;
  List.Parse(0, Lines);
  EXPECT_EQ(List.FieldIndex("received"), 0);
  EXPECT_EQ(List.FieldIndex("X-MAILER"), 3);
  EXPECT_EQ(List.FieldIndex("Subject"), -1);
  EXPECT_EQ(List.FieldIndex("Subject "), 1);
  EXPECT_EQ(List.FieldIndex("X"), -1);
  EXPECT_EQ(List.GetFieldName(2), "RECEIVED");
  EXPECT_EQ(List.GetFieldValue("Received"), "1");
  EXPECT_EQ(List.GetFieldValue("Missing"), "");
}

TEST(HeaderFieldList, GetFieldValue_Unfolds) {
  const struct {
    const char* Name;
    TqxStringList Lines;
    std::string Internal;
    std::string Trimmed;
  } Cases[] = {
      {"tab continuation joins directly", {"Subject: a", "\tb"}, "ab", "ab"},
      {"space continuation keeps the space", {"Subject: a", " b"}, "a b", "a b"},
      {"only one tab removed", {"Subject: a", "\t\tb"}, "a\tb", "a\tb"},
      {"one leading blank after colon removed", {"Subject:  x "}, " x ", "x"},
      {"no blank after colon", {"Subject:x"}, "x", "x"},
      {"leading tab after colon removed", {"Subject:\tx"}, "x", "x"},
      {"empty value", {"Subject:"}, "", ""},
      {"continuation stops at empty line", {"Subject: a", "", "\tb"}, "a", "a"},
      {"continuation stops at next field", {"Subject: a", "\tb", "To: c"}, "ab", "ab"},
      {"whitespace-only continuation", {"Subject: a", " "}, "a ", "a"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxStringList Lines = Case.Lines;
    TqxHeaderFieldList List;
    List.Parse(0, Lines);
    EXPECT_EQ(List.InternalGetFieldValue(0), Case.Internal);
    EXPECT_EQ(List.GetFieldValue(0), Case.Trimmed);
  }
}

TEST(HeaderFieldList, FieldBoundaries) {
  TqxStringList Lines{"From: a", "Subject: s", "\tmore", " more", "To: b", "\tc"};
  TqxHeaderFieldList List;
  List.Parse(0, Lines);
  EXPECT_EQ(List.GetFieldStart(1), 1);
  EXPECT_EQ(List.GetFieldEnd(0), 0);
  EXPECT_EQ(List.GetFieldEnd(1), 3);
  // The last field runs to the end of the source: HeaderEnd - 1.
  EXPECT_EQ(List.GetFieldEnd(2), 5);
  TqxStringList Raw{"stale"};
  List.GetFieldLines(1, Raw);
  EXPECT_EQ(Raw, (TqxStringList{"Subject: s", "\tmore", " more"}));

  for (int Bad : {-1, 3, 1000}) {
    SCOPED_TRACE(Bad);
    EXPECT_EQ(List.GetFieldStart(Bad), -1);
    EXPECT_EQ(List.GetFieldEnd(Bad), -1);
    EXPECT_EQ(List.GetFieldName(Bad), "");
    EXPECT_EQ(List.GetFieldValue(Bad), "");
    List.GetFieldLines(Bad, Raw);
    EXPECT_TRUE(Raw.Empty());
  }
}

TEST(HeaderFieldList, GetFieldValueItem_ReadsItemsAndParameters) {
  const struct {
    const char* Name;
    const char* Source;
    const char* Item;
    const char* Expected;
  } Cases[] = {
      {"main value", "text/plain; charset=\"iso-8859-1\"; format=flowed", "", "text/plain"},
      {"quoted parameter", "text/plain; charset=\"iso-8859-1\"; format=flowed", "charset", "iso-8859-1"},
      {"last parameter", "text/plain; charset=\"iso-8859-1\"; format=flowed", "format", "flowed"},
      {"absent parameter", "text/plain; charset=\"iso-8859-1\"; format=flowed", "name", ""},
      {"name case ignored", "text/plain; CharSet=UTF-8", "CHARSET", "UTF-8"},
      {"quoted name with space", "attachment; filename=\"my file.txt\"; size=10", "filename", "my file.txt"},
      {"quoted value keeps delimiters", "attachment; filename=\"a;b,c.txt\"; size=10", "filename", "a;b,c.txt"},
      {"single quotes", "x; name='a b'", "name", "a b"},
      {"blanks around equals", "x; name \t = \"v\" ; y=1", "name", "v"},
      {"name inside a longer word matches", "attachment; filename=f.txt", "name", "f.txt"},
      {"name without equals is skipped", "x; name; name=v", "name", "v"},
      {"comma ends an item", "a=1, b=2", "a", "1"},
      {"unbalanced quote runs to the end", "x; name=\"abc; d=e", "name", "\"abc; d=e"},
      {"empty source", "", "", ""},
      {"main value of a single quote", "\"", "", ""},
      {"failed partial match is not retried", "x; nname=v", "name", ""},
  };
  TqxHeaderFieldList List;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(List.GetFieldValueItem(Case.Source, Case.Item), Case.Expected);
  }
}

TEST(HeaderFieldList, FindItem_ReportsSpanOfNameAndValue) {
  TqxHeaderFieldList List;
  int Start = -1, Length = -1;
  std::string Value;
  List.FindItem("text/plain; charset = \"a;b\"; x=1", "charset", Start, Length, Value);
  EXPECT_EQ(Start, 13);
  EXPECT_EQ(Value, " \"a;b\"");
  EXPECT_EQ(Length, int(std::string("charset = \"a;b\"").size()));

  List.FindItem("text/plain; x=1", "", Start, Length, Value);
  EXPECT_EQ(Start, 1);
  EXPECT_EQ(Length, 10);
  EXPECT_EQ(Value, "text/plain");

  List.FindItem("text/plain", "charset", Start, Length, Value);
  EXPECT_EQ(Start, 0);
  EXPECT_EQ(Length, 0);
  EXPECT_EQ(Value, "");
}

TEST(HeaderFieldList, AddField_FoldsAtFixedWidth) {
  TqxStringList Lines{"From: a", "", "body"};
  TqxHeaderFieldList List;
  List.Parse(0, Lines);
  List.SetCharsPerLine(76);
  const std::string Line(200, 'x');
  EXPECT_EQ(List.InsertFieldLine(List.HeaderEnd(), Line, true), 4);
  ASSERT_EQ(Lines.Count(), 6);
  EXPECT_EQ(Lines[1], std::string(67, 'x'));
  EXPECT_EQ(Lines[2], "\t" + std::string(67, 'x'));
  EXPECT_EQ(Lines[3], "\t" + std::string(66, 'x'));
  EXPECT_EQ(Lines[4], "");
  EXPECT_EQ(Lines[5], "body");
}

TEST(HeaderFieldList, AddField_WriteParseWriteRoundTrip) {
  const struct {
    const char* Name;
    int CharsPerLine;
    std::string Value;
  } Cases[] = {
      {"short, no folding", 76, "Hello"},
      {"long folded", 76, std::string(300, 'a') + " tail"},
      {"folding off", 0, std::string(300, 'b')},
      {"narrow", 12, "0123456789abcdefghij"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxStringList Lines{""};
    TqxHeaderFieldList List;
    List.Parse(0, Lines);
    List.SetCharsPerLine(Case.CharsPerLine);
    List.AddField("Subject", Case.Value);
    EXPECT_EQ(List.FieldIndex("subject"), 0);
    EXPECT_EQ(List.GetFieldValue("Subject"), Case.Value);
    for (int I = 0; Case.CharsPerLine > 0 && I < List.HeaderEnd(); ++I) {
      EXPECT_LE(int(Lines[I].size()), Case.CharsPerLine + 1) << I;
    }

    TqxStringList Again{""};
    TqxHeaderFieldList Second;
    Second.Parse(0, Again);
    Second.SetCharsPerLine(Case.CharsPerLine);
    Second.AddField(List.GetFieldName(0), List.GetFieldValue(0));
    EXPECT_EQ(Again, Lines);
  }
}

TEST(HeaderFieldList, Fold_LonePieceOfSpecialCharacterJoinsPreviousLine) {
  // 21 characters at width 7 cut into pieces of 5; the last piece is ">" alone.
  TqxStringList Lines{"A: 1", "B: 2", ""};
  TqxHeaderFieldList List;
  List.Parse(0, Lines);
  List.SetCharsPerLine(7);
  const std::string Text = "X: abcdefghijklmnopq>";
  ASSERT_EQ(Text.size(), 21u);
  List.InsertFieldLine(List.HeaderEnd(), Text, true);
  EXPECT_EQ(Lines, (TqxStringList{"A: 1", "B: 2", "X: ab", "\tcdefg", "\thijkl", "\tmnopq>", ""}));
  EXPECT_EQ(List.GetFieldValue("x"), "abcdefghijklmnopq>");
}

TEST(HeaderFieldList, AddField_EmptyValueAddsNothing) {
  TqxStringList Lines{"From: a", ""};
  TqxHeaderFieldList List;
  List.Parse(0, Lines);
  List.AddField("Subject", "");
  List.AddFieldItem("From", "x", "   ");
  EXPECT_EQ(Lines, (TqxStringList{"From: a", ""}));
  List.AddEmptyField("X-Empty");
  EXPECT_EQ(Lines, (TqxStringList{"From: a", "X-Empty:", ""}));
  List.InsertEmptyField(0, "X-First");
  EXPECT_EQ(Lines[0], "X-First:");
  EXPECT_EQ(List.FieldIndex("from"), 1);
}

TEST(HeaderFieldList, AddFields_InsertsAtHeaderEndAndReindexes) {
  TqxStringList Lines{"From: a", "", "body"};
  TqxHeaderFieldList List;
  List.Parse(0, Lines);
  List.SetCharsPerLine(10);
  List.AddFields(TqxStringList{"X-A: 1", "", "X-B: 0123456789"});
  EXPECT_EQ(Lines, (TqxStringList{"From: a", "X-A: 1", "X-B: 012", "\t3456789", "", "body"}));
  EXPECT_EQ(List.HeaderEnd(), 4);
  EXPECT_EQ(List.GetFieldValue("x-b"), "0123456789");
}

TEST(HeaderFieldList, AddFieldItem_AppendsOrFoldsParameter) {
  const struct {
    const char* Name;
    TqxStringList Lines;
    int CharsPerLine;
    const char* Item;
    std::string Value;
    bool NewLine;
    TqxStringList Expected;
    std::string ReadBack;
  } Cases[] = {
      {"fits on the line", {"Content-Type: text/plain", ""}, 76, "charset", " utf-8 ", false,
       {"Content-Type: text/plain; charset=utf-8", ""}, "utf-8"},
      {"delimiter already there", {"Content-Type: text/plain;", ""}, 76, "charset", "utf-8", false,
       {"Content-Type: text/plain; charset=utf-8", ""}, "utf-8"},
      {"field without value", {"Content-Type:", ""}, 76, "charset", "utf-8", false,
       {"Content-Type: charset=utf-8", ""}, "utf-8"},
      {"too long goes to a new line", {"Content-Type: text/plain", ""}, 30, "charset", "utf-8", false,
       {"Content-Type: text/plain;", "\tcharset=utf-8", ""}, "utf-8"},
      {"new line asked for", {"Content-Type: text/plain", ""}, 76, "charset", "utf-8", true,
       {"Content-Type: text/plain;", "\tcharset=utf-8", ""}, "utf-8"},
      {"new line without folding", {"Content-Type: text/plain", ""}, 0, "a", "1", true,
       {"Content-Type: text/plain;", "\ta=1", ""}, "1"},
      {"no folding keeps one line", {"Content-Type: text/plain", ""}, 0, "name", std::string(100, 'n'), false,
       {"Content-Type: text/plain; name=" + std::string(100, 'n'), ""}, std::string(100, 'n')},
      // Further pieces start with TAB and space, and the space survives unfolding.
      {"long item folded with tab and space", {"Content-Type: text/plain", ""}, 10, "n", "0123456789", false,
       {"Content-Type: text/plain;", "\tn=0123", "\t 456789", ""}, "0123 456789"},
      {"appends to the field's last line", {"Content-Type: text/plain;", "\tcharset=x", "To: y", ""}, 76,
       "format", "flowed", false, {"Content-Type: text/plain;", "\tcharset=x; format=flowed", "To: y", ""},
       "flowed"},
      {"line starting tab space moves item down", {"Content-Type: a;", "\t b", ""}, 76, "c", "1", false,
       {"Content-Type: a;", "\t b;", "\tc=1", ""}, "1"},
      {"unnamed item", {"X: a", ""}, 76, "", "b", false, {"X: a; b", ""}, "a"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxStringList Lines = Case.Lines;
    TqxHeaderFieldList List;
    const int End = List.Parse(0, Lines);
    List.SetCharsPerLine(Case.CharsPerLine);
    List.InsertFieldItem(0, Case.Item, Case.NewLine, Case.Value);
    EXPECT_EQ(Lines, Case.Expected);
    EXPECT_EQ(List.HeaderEnd(), End + Lines.Count() - Case.Lines.Count());
    List.Parse(0, Lines);
    EXPECT_EQ(List.GetFieldValueItem(List.GetFieldValue(0), Case.Item), Case.ReadBack);
  }
  TqxStringList Lines{"X: a", ""};
  TqxHeaderFieldList List;
  List.Parse(0, Lines);
  List.InsertFieldItem(3, "b", false, "c");
  List.InsertFieldItem(-1, "b", false, "c");
  EXPECT_EQ(Lines, (TqxStringList{"X: a", ""}));
}

TEST(HeaderFieldList, AddQuotedFieldItem_QuotesValue) {
  TqxStringList Lines{"Content-Disposition: attachment", ""};
  TqxHeaderFieldList List;
  List.Parse(0, Lines);
  List.AddQuotedFieldItem("content-disposition", "filename", "my file.txt");
  EXPECT_EQ(Lines[0], "Content-Disposition: attachment; filename=\"my file.txt\"");
  List.AddQuotedFieldItem("content-disposition", "x", "");
  EXPECT_EQ(Lines[0], "Content-Disposition: attachment; filename=\"my file.txt\"; x=\"\"");
  List.AddQuotedFieldItem("missing", "x", "y");
  EXPECT_EQ(Lines.Count(), 2);
}

TEST(HeaderFieldList, RemoveItem_TakesDelimitersAndBlanks) {
  const struct {
    const char* Name;
    const char* Source;
    const char* Item;
    const char* Expected;
  } Cases[] = {
      {"middle item", "text/plain; charset=x; format=flowed", "charset", "text/plain; format=flowed"},
      {"last item", "text/plain; charset=x; format=flowed", "format", "text/plain; charset=x"},
      {"only item", "text/plain; charset=x", "charset", "text/plain"},
      {"quoted with delimiter", "a; name=\"x;y\"; b=1", "name", "a; b=1"},
      {"folded item", "a;\r\n\tname=x", "name", "a"},
      {"folded middle item", "a;\r\n\tname=x;\r\n\tb=1", "name", "a;\r\n\tb=1"},
      {"absent", "a; b=1", "c", "a; b=1"},
      {"delimiter that ends the source stays", "a; b=1;", "b", "a;;"},
  };
  TqxHeaderFieldList List;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(List.RemoveItem(Case.Source, Case.Item), Case.Expected);
  }
  EXPECT_EQ(List.ClearItemValue("a; name=\"v\"; b=1", "name"), "a; name=; b=1");
  EXPECT_EQ(List.ClearItemValue("a; b=1", "c"), "a; b=1");
  EXPECT_EQ(List.ClearItemValue("main; b=1", ""), "; b=1");
}

TEST(HeaderFieldList, RemoveFieldItem_RewritesFoldedField) {
  TqxStringList Lines{"Content-Type: multipart/mixed;", "\tboundary=\"b1\";", "\tcharset=x", "To: y", "", "body"};
  TqxHeaderFieldList List;
  List.Parse(0, Lines);
  List.RemoveFieldItem("content-type", "boundary");
  EXPECT_EQ(Lines, (TqxStringList{"Content-Type: multipart/mixed;", "\tcharset=x", "To: y", "", "body"}));
  EXPECT_EQ(List.HeaderEnd(), 3);
  EXPECT_EQ(List.FieldIndex("to"), 1);
  List.RemoveFieldItem("content-type", "charset");
  EXPECT_EQ(Lines, (TqxStringList{"Content-Type: multipart/mixed", "To: y", "", "body"}));
  EXPECT_EQ(List.GetFieldValue("to"), "y");
  List.RemoveFieldItem("missing", "x");
  EXPECT_EQ(Lines.Count(), 4);
}

TEST(HeaderFieldList, DeleteFieldLines_RemovesContinuations) {
  TqxStringList Lines{"A: 1", "B: 2", "\t3", " 4", "C: 5", ""};
  TqxHeaderFieldList List;
  List.Parse(0, Lines);
  List.DeleteFieldLines(1);
  EXPECT_EQ(Lines, (TqxStringList{"A: 1", "C: 5", ""}));
  List.Parse(0, Lines);
  List.DeleteFieldLines(5);
  EXPECT_EQ(Lines.Count(), 3);
}

TEST(HeaderFieldList, AddEndOfHeader_EnsuresBlankLine) {
  const struct {
    const char* Name;
    TqxStringList Lines;
    TqxStringList Expected;
  } Cases[] = {
      {"appended after last field", {"A: 1"}, {"A: 1", ""}},
      {"already there", {"A: 1", "", "body"}, {"A: 1", "", "body"}},
      {"empty source stays empty", {}, {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxStringList Lines = Case.Lines;
    TqxHeaderFieldList List;
    List.Parse(0, Lines);
    List.AddEndOfHeader();
    EXPECT_EQ(Lines, Case.Expected);
  }
  // A line put at HeaderEnd behind the index's back gets a blank line before it.
  TqxStringList Lines{"A: 1"};
  TqxHeaderFieldList List;
  List.Parse(0, Lines);
  Lines.Add("body");
  List.AddEndOfHeader();
  EXPECT_EQ(Lines, (TqxStringList{"A: 1", "", "body"}));
}

TEST(HeaderFieldList, FormatFieldAndItem) {
  EXPECT_EQ(TqxHeaderFieldList::FormatField("Subject", "Hello"), "Subject: Hello");
  EXPECT_EQ(TqxHeaderFieldList::FormatField("Subject", ""), "Subject:");
  EXPECT_EQ(TqxHeaderFieldList::FormatItem("charset", "utf-8"), "charset=utf-8");
  EXPECT_EQ(TqxHeaderFieldList::FormatItem("charset=", "utf-8"), "charset=utf-8");
  EXPECT_EQ(TqxHeaderFieldList::FormatItem("", "text/plain"), "text/plain");
}

TEST(HeaderFieldList, WithoutSourceEverythingIsEmpty) {
  TqxHeaderFieldList List;
  EXPECT_EQ(List.Source(), nullptr);
  EXPECT_EQ(List.HeaderEnd(), 0);
  EXPECT_EQ(List.FieldIndex("a"), -1);
  EXPECT_EQ(List.GetFieldValue("a"), "");
  EXPECT_EQ(List.GetFieldValue(0), "");
  EXPECT_EQ(List.InsertFieldLine(0, "A: 1", true), 0);
  List.AddField("A", "1");
  List.AddFieldItem("A", "b", "c");
  List.AddEndOfHeader();
  List.RemoveFieldItem("A", "b");
  List.DeleteFieldLines(0);
  List.InsertLines(0, TqxStringList{"x"});
  EXPECT_EQ(List.HeaderEnd(), 0);
}

TEST(HeaderFieldList, HostileInputHasDefinedResults) {
  // Binary bytes and NULs, a name longer than its stale line, huge lines.
  const char Raw[] = "X-Bin: \0\x01\xff;\"\0;name=\0";
  const std::string Binary(Raw, sizeof(Raw) - 1);
  TqxStringList Lines{Binary, "\t\"unbalanced", "", "body"};
  TqxHeaderFieldList List;
  EXPECT_EQ(List.Parse(0, Lines), 2);
  const std::string Value = List.InternalGetFieldValue(List.FieldIndex("x-bin"));
  EXPECT_EQ(Value.size(), Binary.size() - 7 + std::string("\"unbalanced").size());
  EXPECT_EQ(List.GetFieldValueItem(Value, "name"), "\"unbalanced");
  List.RemoveFieldItem("x-bin", "");

  Lines = TqxStringList{"A-Long-Name: 1", ""};
  List.Parse(0, Lines);
  Lines[0] = "A";  // changed behind the index's back
  EXPECT_EQ(List.GetFieldValue(0), "");
  EXPECT_EQ(List.GetFieldName(0), "A");

  const std::string Huge(1 << 20, 'q');
  TqxStringList Big{"From: a", ""};
  for (int I = 0; I < 20000; ++I) Big.Add("body line");
  List.Parse(0, Big);
  List.SetCharsPerLine(76);
  List.AddField("X-Huge", Huge);
  EXPECT_GT(List.HeaderEnd(), 13000);
  EXPECT_EQ(Big.Count(), List.HeaderEnd() + 20001);
  EXPECT_EQ(List.GetFieldValue("x-huge"), Huge);
  EXPECT_EQ(List.GetFieldValueItem(Huge + "=\"" + Huge, Huge).size(), Huge.size() + 1);
  List.DeleteFieldLines(List.FieldIndex("x-huge"));
  List.Parse(0, Big);
  EXPECT_EQ(List.HeaderEnd(), 1);
  EXPECT_EQ(Big.Count(), 20002);
}
