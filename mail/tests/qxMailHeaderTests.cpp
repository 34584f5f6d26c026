#include "mail/qxMailHeader.h"

#include <gtest/gtest.h>

#include "common/qxTranslator.h"

#include <string>

using namespace qx;

namespace {

using H = TqxMailHeaderFieldList;

const std::string AUml = "\xC3\xA4";    // a with diaeresis, as native text
const std::string Replacement = "\xEF\xBF\xBD";

// Native text of Latin-1 bytes, whatever the translator's tables make of them.
std::string Latin1(std::string_view ABytes) { return TqxTranslator::GetString(TBytes(ABytes.begin(), ABytes.end()), "iso-8859-1"); }

std::string Unfolded(const std::string& AEncoded) {
  std::string Result;
  for (const char C : AEncoded)
    if (C != '\r' && C != '\n') Result += C;
  return Result;
}

}  // namespace

TEST(MailHeader, DecodeEncodedWords) {
  const struct {
    const char* Name;
    std::string Input;
    const char* DefaultCharset;
    std::string Expected;
  } Cases[] = {
      {"adjacent words lose the space between", "=?iso-8859-1?Q?a_b?= =?iso-8859-1?Q?c?=", "", "a bc"},
      {"plain text keeps its spaces", "x =?utf-8?B?YQ==?= y", "", "x a y"},
      {"q word in utf-8", "=?utf-8?Q?caf=C3=A9?=", "", "caf\xC3\xA9"},
      {"q word in latin-1", "=?ISO-8859-1?q?caf=E9?=", "", Latin1("caf\xE9")},
      {"b word in utf-8", "=?UTF-8?b?w6Q=?=", "", AUml},
      {"b word in latin-1", "=?iso-8859-1?B?5A==?=", "", Latin1("\xE4")},
      {"other letter: no transfer decoding", "=?utf-8?X?a=41?=", "", "a=41"},
      {"one tab after a word removed", "=?utf-8?Q?a?=\tb", "", "ab"},
      {"two letters: no word", "=?iso-8859-1?QQ?x?=", "", "=?iso-8859-1?QQ?x?="},
      {"unterminated word", "a =?utf-8?Q?abc", "", "a =?utf-8?Q?abc"},
      {"lone opener at end", "x=?", "", "x=?"},
      {"no words: converted from the default charset", "caf\xE9", "iso-8859-1", Latin1("caf\xE9")},
      {"text around words is never converted", "\xE9 =?utf-8?Q?a?=", "iso-8859-1", "\xE9 a"},
      {"bad base64 stays as text", "=?utf-8?B?@@?=", "", "=?utf-8?B?@@?="},
      {"bad word then good word", "=?utf-8?B?@@?= =?utf-8?Q?x?=", "", "=?utf-8?B?@@?= x"},
      {"broken opener ends the scan", "=?bad =?utf-8?Q?x?=", "", "=?bad =?utf-8?Q?x?="},
      {"empty", "", "", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(H::DecodeEncodedWords(Case.Input, Case.DefaultCharset), Case.Expected);
  }
}

TEST(MailHeader, EncodeWord_QuotedPrintableEscapesSpecials) {
  TqxEncodeMethod Method = TqxEncodeMethod::cmQuotedPrintable;
  EXPECT_EQ(H::EncodeWord("a?b_c d", "utf-8", Method), "=?utf-8?Q?a=3Fb=5Fc_d?=");
  Method = TqxEncodeMethod::cmBase64;
  EXPECT_EQ(H::EncodeWord(AUml, "utf-8", Method), "=?utf-8?B?w6Q=?=");
  Method = TqxEncodeMethod::cmNone;
  EXPECT_EQ(H::EncodeWord("plain", "utf-8", Method), "plain");
  EXPECT_EQ(Method, TqxEncodeMethod::cmNone);
  Method = TqxEncodeMethod::cmNone;
  H::EncodeWord("caf" + AUml, "iso-8859-1", Method);
  EXPECT_NE(Method, TqxEncodeMethod::cmNone);
}

TEST(MailHeader, EncodeWordThenDecodeGivesTextBack) {
  const std::string Texts[] = {"Hello world", "a?b=c_d", "caf\xC3\xA9 cr\xC3\xA8me", AUml + AUml + AUml};
  const std::string Emoji = "smile \xF0\x9F\x98\x80";
  for (const TqxEncodeMethod Chosen : {TqxEncodeMethod::cmQuotedPrintable, TqxEncodeMethod::cmBase64,
                                       TqxEncodeMethod::cmNone}) {
    for (const char* CharSet : {"utf-8", "iso-8859-1"}) {
      for (const std::string& Text : Texts) {
        SCOPED_TRACE(std::string(CharSet) + " " + Text + " " + std::to_string(int(Chosen)));
        TqxEncodeMethod Method = Chosen;
        EXPECT_EQ(H::DecodeEncodedWords(H::EncodeWord(Text, CharSet, Method), CharSet), Text);
      }
    }
    TqxEncodeMethod Method = Chosen;
    EXPECT_EQ(H::DecodeEncodedWords(H::EncodeWord(Emoji, "utf-8", Method), "utf-8"), Emoji);
  }
}

TEST(MailHeader, SplitIntoPieces) {
  const struct {
    const char* Name;
    std::string Text;
    int EncodedLength;
    int MaxLength;
    std::vector<std::string> Expected;
  } Cases[] = {
      {"even pieces", "abcdefghij", 20, 10, {"abcde", "fghij"}},
      {"remainder adds a piece", "abcdefghij", 21, 10, {"abc", "def", "ghi", "j"}},
      {"fits", "abc", 9, 10, {"abc"}},
      {"long encoding of a short text", "abc", 300, 10, {"a", "b", "c"}},
      {"no width keeps the text whole", "abc", 30, 0, {"abc"}},
      {"negative width", "abc", 30, -5, {"abc"}},
      {"no encoding length", "abc", 0, 10, {"abc"}},
      {"empty text", "", 10, 10, {}},
      {"utf-8 characters stay whole", AUml + AUml + AUml, 20, 10, {AUml, AUml, AUml}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(H::SplitIntoPieces(Case.Text, Case.EncodedLength, Case.MaxLength), Case.Expected);
  }
}

TEST(MailHeader, EncodeHeaderText_SplitsIntoWordsPerLine) {
  EXPECT_EQ(H::EncodeHeaderText("", "utf-8", 20, TqxEncodeMethod::cmNone), "");
  EXPECT_EQ(H::EncodeHeaderText(AUml, "utf-8", 20, TqxEncodeMethod::cmUUEncode), AUml);
  EXPECT_EQ(H::EncodeHeaderText("short", "utf-8", 20, TqxEncodeMethod::cmNone), "short");

  const struct {
    const char* Name;
    std::string Text;
    TqxEncodeMethod Method;
    const char* Prefix;
  } Cases[] = {
      {"plain ascii longer than the width", std::string(50, 'a') + " " + std::string(50, 'b'),
       TqxEncodeMethod::cmNone, "=?utf-8?Q?"},
      {"umlauts in base64", "\xC3\xA4\xC3\xB6\xC3\xBC " + std::string(40, 'x') + " \xC3\xA4\xC3\xB6\xC3\xBC",
       TqxEncodeMethod::cmBase64, "=?utf-8?B?"},
      {"umlauts in q", std::string(30, 'x') + AUml + AUml + AUml + AUml + AUml + AUml + std::string(30, 'y'),
       TqxEncodeMethod::cmQuotedPrintable, "=?utf-8?Q?"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Encoded = H::EncodeHeaderText(Case.Text, "utf-8", 30, Case.Method);
    TqxStringList Lines;
    Lines.SetText(Encoded);
    EXPECT_GT(Lines.Count(), 1);
    for (const std::string& Line : Lines) {
      EXPECT_EQ(Line.rfind(Case.Prefix, 0), 0u) << Line;
      EXPECT_EQ(H::DecodeEncodedWords(Line, "utf-8").find(Replacement), std::string::npos) << Line;
    }
    EXPECT_EQ(H::DecodeEncodedWords(Unfolded(Encoded), "utf-8"), Case.Text);
  }
}

TEST(MailHeader, FieldsDecodeSubjectsAndAddresses) {
  TqxStringList Lines{
      "From: =?utf-8?Q?J=C3=B6rg?= Meier <joerg@x.org>",
      "To: a@x.org, \"Smith, John\" <j@x.org>,",
      "\t=?iso-8859-1?Q?M=FCller?= <m@x.org>, (Dept, Sales) s@x.org",
      "Cc: <c1@x.org>",
      "\t<c2@x.org>",
      "Subject:  =?utf-8?B?w6Q=?= tail ",
      "Reply-To: plain@x.org",
      "",
      "body",
  };
  H Header("iso-8859-1", 76, TqxEncodeMethod::cmNone);
  EXPECT_EQ(Header.Parse(0, Lines), 7);
  EXPECT_EQ(Header.GetFieldValue("subject"), " =?utf-8?B?w6Q=?= tail ");
  EXPECT_EQ(Header.GetDecodedFieldValue("Subject"), " " + AUml + " tail ");
  EXPECT_EQ(Header.GetDecodedEmail("from"), "\"J\xC3\xB6rg Meier\" <joerg@x.org>");
  EXPECT_EQ(Header.GetDecodedEmail("reply-to"), "plain@x.org");
  EXPECT_EQ(Header.GetDecodedEmail("missing"), "");

  TqxEmailAddressList List;
  List.Add("stale@x.org");
  Header.GetEmailList("To", List);
  ASSERT_EQ(List.Count(), 4);
  EXPECT_EQ(List[0]->Email(), "a@x.org");
  EXPECT_EQ(List[1]->Name(), "Smith, John");
  EXPECT_EQ(List[2]->Name(), Latin1("M\xFCller"));
  EXPECT_EQ(List[2]->Email(), "m@x.org");
  EXPECT_EQ(List[3]->Name(), "Dept, Sales");
  EXPECT_EQ(List[3]->Email(), "s@x.org");

  // Folded after ">" without a comma: still two addresses.
  Header.GetEmailList("cc", List);
  ASSERT_EQ(List.Count(), 2);
  EXPECT_EQ(List[1]->Email(), "c2@x.org");
  Header.GetEmailList("missing", List);
  EXPECT_EQ(List.Count(), 0);
}

TEST(MailHeader, GetDecodedFieldItem_ReadsEncodedAndExtendedParameters) {
  const struct {
    const char* Name;
    std::string Source;
    const char* Item;
    std::string Expected;
  } Cases[] = {
      {"encoded word in quotes", "attachment; filename=\"=?utf-8?Q?caf=C3=A9.txt?=\"", "filename",
       "caf\xC3\xA9.txt"},
      {"plain value from the header charset", "attachment; filename=caf\xE9.txt", "filename", Latin1("caf\xE9.txt")},
      {"extended value", "attachment; filename*=utf-8''caf%C3%A9.txt", "filename*", "caf\xC3\xA9.txt"},
      {"extended value with language", "attachment; filename*=iso-8859-1'de'%E4.txt", "filename*",
       Latin1("\xE4.txt")},
      {"single quotes inside an extended value", "a; filename*=utf-8'en'it's.txt", "filename*", "it's.txt"},
      {"extended then plain continuation", "a; filename*0*=utf-8''%C3%A4; filename*1=b", "filename*", AUml + "b"},
      {"plain continuations", "a; filename*0=\"a b\"; filename*1=c; filename*2=d", "filename*", "a bcd"},
      {"continuations out of order", "a; filename*2=c; filename*0=a; filename*1=b", "filename*", "abc"},
      {"character cut between segments", "a; filename*0*=utf-8''%C3; filename*1*=%A4.txt", "filename*",
       AUml + ".txt"},
      {"gap ends the value", "a; filename*0=a; filename*2=c", "filename*", "a"},
      {"huge segment number", "a; filename*0=a; filename*99999999*=x", "filename*", "a"},
      {"number that overflows", "a; filename*0=a; filename*1=b; filename*99999999999999999999=z", "filename*",
       "ab"},
      {"leading zero is another name", "a; filename*0=a; filename*01=b", "filename*", "a"},
      {"first occurrence wins", "a; name*0=x; name*0=y", "name*", "x"},
      {"no segments", "attachment", "filename*", ""},
      {"extended without charset", "a; filename*0*=abc; filename*1*=%41", "filename*", "abc%41"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    H Header("iso-8859-1", 76, TqxEncodeMethod::cmNone);
    EXPECT_EQ(Header.GetDecodedFieldItem(Case.Source, Case.Item), Case.Expected);
    EXPECT_FALSE(Header.InExtendedItem());
  }

  // A charset learnt from one parameter does not decode the next one.
  H Header("", 76, TqxEncodeMethod::cmNone);
  Header.GetDecodedFieldItem("a; x*=iso-8859-1''%E4", "x*");
  EXPECT_EQ(Header.GetDecodedFieldItem("a; y*0*=abc; y*1*=%E4", "y*"), "abc%E4");
}

TEST(MailHeader, AddEncodedFieldItem_WritesReadableParameters) {
  const std::string LongName = std::string(60, 'n') + AUml + std::string(60, 'm') + ".txt";
  const struct {
    const char* Name;
    const char* Item;
    std::string Value;
    TqxEncodeMethod Encoding;
    TqxStringList Expected;
  } Cases[] = {
      {"encoded word", "filename", "caf\xC3\xA9.txt", TqxEncodeMethod::cmNone,
       {"Content-Disposition: attachment;", "\tfilename=\"=?utf-8?Q?caf=C3=A9.txt?=\"", "X: y", ""}},
      {"plain text stays plain", "filename", "a.txt", TqxEncodeMethod::cmNone,
       {"Content-Disposition: attachment;", "\tfilename=\"a.txt\"", "X: y", ""}},
      {"extended value", "filename*", "caf\xC3\xA9.txt", TqxEncodeMethod::cmNone,
       {"Content-Disposition: attachment;", "\tfilename*=utf-8''caf%C3%A9.txt", "X: y", ""}},
      {"long extended value", "filename*", LongName, TqxEncodeMethod::cmNone, {}},
      {"long encoded words", "filename", LongName, TqxEncodeMethod::cmBase64, {}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxStringList Lines{"Content-Disposition: attachment", "X: y", ""};
    H Header("utf-8", 76, Case.Encoding);
    Header.Parse(0, Lines);
    Header.AddEncodedFieldItem("content-disposition", Case.Item, Case.Value);
    if (!Case.Expected.Empty()) {
      EXPECT_EQ(Lines, Case.Expected);
    }
    EXPECT_GT(Lines.Count(), 3);
    EXPECT_EQ(Header.HeaderEnd(), Lines.Count() - 1);
    EXPECT_EQ(Header.GetFieldValue("x"), "y");
    const std::string Read = Header.GetDecodedFieldItem(Header.GetFieldValue("content-disposition"), Case.Item);
    EXPECT_EQ(Read, Case.Value);

    // Write what was read into a fresh header: the same lines come out.
    TqxStringList Again{"Content-Disposition: attachment", "X: y", ""};
    H Second("utf-8", 76, Case.Encoding);
    Second.Parse(0, Again);
    Second.AddEncodedFieldItem("Content-Disposition", Case.Item, Read);
    EXPECT_EQ(Again, Lines);
  }

  TqxStringList Lines{"Content-Disposition: attachment", ""};
  H Header("utf-8", 76, TqxEncodeMethod::cmNone);
  Header.Parse(0, Lines);
  Header.AddEncodedFieldItem("missing", "filename", "a");
  Header.AddEncodedFieldItem("content-disposition", "filename", "  ");
  EXPECT_EQ(Lines, (TqxStringList{"Content-Disposition: attachment", ""}));
}

TEST(MailHeader, HostileInputHasDefinedResults) {
  // Many broken words that all end at one far "?=": linear, and left as text.
  std::string Chain;
  for (int I = 0; I < 50000; ++I) Chain += "=?a?B?x";
  Chain += "!?=";
  EXPECT_EQ(H::DecodeEncodedWords(Chain, ""), Chain);

  const std::string Openers(1 << 20, '?');
  EXPECT_EQ(H::DecodeEncodedWords("=" + Openers, ""), "=" + Openers);
  std::string Many;
  for (int I = 0; I < 20000; ++I) Many += "=?utf-8?Q?a?= ";
  EXPECT_EQ(H::DecodeEncodedWords(Many, ""), std::string(20000, 'a') + " ");
  const std::string Nul("=?utf-8?Q?a\0b?=", 15);
  EXPECT_EQ(H::DecodeEncodedWords(Nul, ""), std::string("a\0b", 3));

  std::string Segments = "attachment";
  for (int I = 0; I < 20000; ++I) Segments += "; f*" + std::to_string(I) + "=x";
  H Header("utf-8", 76, TqxEncodeMethod::cmNone);
  EXPECT_EQ(Header.GetDecodedFieldItem(Segments, "f*"), std::string(20000, 'x'));
  EXPECT_EQ(Header.GetDecodedFieldItem(std::string(1 << 20, '*') + "=x", "*"), "x");
  // The unbalanced quote swallows the rest, where segment 1 is found again.
  EXPECT_EQ(Header.GetDecodedFieldItem("a; f*0*=\"unbalanced; f*1=y", "f*"), "\"unbalanced; f*1=yy");

  TqxStringList Lines{"To: " + std::string(1 << 19, ',') + "\"" + std::string(1 << 19, '('), ""};
  Header.Parse(0, Lines);
  TqxEmailAddressList List;
  Header.GetEmailList("to", List);
  EXPECT_EQ(List.Count(), 1);
}
