/*
 * Checks what ParseMessage makes of well-formed and slightly irregular mail: header properties,
 * the class chosen for each part, source positions, decoded content, file names and uuencoded
 * attachments. The usual path is to write a source as text, split it with Lines, parse it and
 * compare the resulting bodies. Positions are zero-based line numbers in the outer source, and a
 * text or attachment body's encoded size is the length of its lines plus two bytes for each line
 * break. Callbacks, sinks and error settings must be in place before the parse, because decoding
 * takes place during it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/qxDateTime.h"
#include "common/qxTranslator.h"
#include "common/qxUtils.h"
#include "mail/qxMailMessage.h"
#include "mail/tests/qxMailMessageTestUtils.h"

using namespace qx;
using qx::test::KindOf;
using qx::test::Lines;
using qx::test::TAttachmentSink;

namespace {

// Builds the expected text with the translator itself, so the Latin-1 cases compare against its
// conversion and not against a spelled-out literal.
std::string Latin1(std::string_view ABytes) {
  return TqxTranslator::GetString(TBytes(ABytes.begin(), ABytes.end()), "iso-8859-1");
}

// A multipart/mixed message over boundary "b" with the given part lines.
std::string Multipart(std::string_view AParts) {
  return "Content-Type: multipart/mixed; boundary=b\n\n" + std::string(AParts);
}

struct TPosition {
  int HeaderStart, EncodedStart, EncodedLines;
  int64_t EncodedSize;
};

// A null body ends only this helper, not the calling test. The four values are checked with EXPECT
// so that one failure shows all the mismatches.
void ExpectPosition(const TqxMessageBody* ABody, const TPosition& AExpected) {
  ASSERT_NE(ABody, nullptr);
  EXPECT_EQ(ABody->HeaderStart(), AExpected.HeaderStart);
  EXPECT_EQ(ABody->EncodedStart(), AExpected.EncodedStart);
  EXPECT_EQ(ABody->EncodedLines(), AExpected.EncodedLines);
  EXPECT_EQ(ABody->EncodedSize(), AExpected.EncodedSize);
}

}  // namespace

// Parses one header that holds the recognised fields side by side and checks where each value
// lands. The quoted comma in the sender must not split the address, encoded words must come out
// decoded, and the encoding name is matched regardless of case.
TEST(MailMessageHeader, ReadsEveryHeaderProperty) {
  TqxMailMessage M;
  M.ParseMessage(Lines(
      "From: \"Doe, John\" <john@example.com>\n"
      "To: a@example.com, =?utf-8?Q?B=C3=A9a?= <bea@example.com>\n"
      "Cc: c@example.com\n"
      "Subject: =?utf-8?B?SGVsbG8gV29ybGQ=?=\n"
      "Date: Tue, 15 Nov 1994 08:12:31 +0200\n"
      "Message-ID: <id1@example.com>\n"
      "In-Reply-To: <id0@example.com>\n"
      "References: <r1@x> <r2@x>\n"
      "Newsgroups: comp.mail,comp.lang\n"
      "X-Mailer: Test\n"
      "X-MimeOLE: Produced\n"
      "Reply-To: Replies <reply@example.com>\n"
      "Disposition-Notification-To: receipt@example.com\n"
      "X-Custom: hello\n"
      "MIME-Version: 1.0\n"
      "Content-Type: text/plain; charset=UTF-8\n"
      "Content-Transfer-Encoding: Quoted-Printable\n"
      "\n"
      "body\n"));

  EXPECT_EQ(M.From().Name(), "Doe, John");
  EXPECT_EQ(M.From().Email(), "john@example.com");
  ASSERT_EQ(M.ToList().Count(), 2);
  EXPECT_EQ(M.ToList()[1]->Name(), "B\xC3\xA9" "a");
  EXPECT_EQ(M.ToList()[1]->Email(), "bea@example.com");
  EXPECT_EQ(M.CCList().Count(), 1);
  EXPECT_EQ(M.BCCList().Count(), 0);
  EXPECT_EQ(M.Subject(), "Hello World");
  EXPECT_EQ(M.MessageID(), "<id1@example.com>");
  EXPECT_EQ(M.InReplyTo(), "<id0@example.com>");
  EXPECT_EQ(M.References(), (TqxStringList{"<r1@x>", "<r2@x>"}));
  EXPECT_EQ(M.NewsGroups(), (TqxStringList{"comp.mail", "comp.lang"}));
  EXPECT_EQ(M.Mailer(), "Test");
  EXPECT_EQ(M.MimeOLE(), "Produced");
  EXPECT_EQ(M.ReplyTo(), "Replies <reply@example.com>");
  EXPECT_EQ(M.ReadReceiptTo(), "receipt@example.com");
  // Only fields without a property of their own end up here, so X-Custom is the one left over.
  EXPECT_EQ(M.ExtraFields(), (TqxStringList{"X-Custom: hello"}));
  EXPECT_EQ(M.MessageFormat(), TqxMessageFormat::mfMIME);
  EXPECT_EQ(M.ContentType(), "text/plain");
  EXPECT_EQ(M.CharSet(), "UTF-8");
  EXPECT_EQ(M.Encoding(), TqxEncodeMethod::cmQuotedPrintable);
  EXPECT_EQ(M.RawHeader().Count(), 17);
  // The 17 header lines are 0 to 16 and the blank line is 17, so the body starts at 18.
  EXPECT_EQ(M.BodyStart(), 18);
  // 08:12:31 at +0200 is 06:12:31 UTC. Date() holds local time, so the expected value is converted
  // too, which makes the test independent of the machine's time zone.
  const TDateTime Expected = UtcToLocal(EncodeDate(1994, 11, 15) + EncodeTime(6, 12, 31, 0));
  // Dates are counted in days, so 1.0 / SecsPerDay allows a difference of one second.
  EXPECT_NEAR(M.Date(), Expected, 1.0 / SecsPerDay);
}

// Without a Date field the message takes the stamp of a Received field, and without a usable stamp
// the current time. Mail relays put their Received line on top, so the 16 November stamp is both
// the first in the header and the later one.
TEST(MailMessageHeader, DateFallsBackToLastReceivedStampThenToNow) {
  TqxMailMessage M;
  M.ParseMessage(Lines("Received: from a by b; Wed, 16 Nov 1994 10:00:00 +0000\n"
                       "Received: from c by d; Mon, 14 Nov 1994 10:00:00 +0000\n\nx\n"));
  EXPECT_NEAR(M.Date(), UtcToLocal(EncodeDate(1994, 11, 16) + EncodeTime(10, 0, 0, 0)), 1.0 / SecsPerDay);

  for (const char* Source : {"Subject: no date\n\nx\n", "Date: not a date at all\n\nx\n",
                             "Date: 99 Foo 99999999999999999999 99:99:99\n\nx\n"}) {
    SCOPED_TRACE(Source);
    // Read before the parse to give a lower bound. The same message object is used again, so a
    // 1994 date left over from the parse above would fail the comparison.
    const TDateTime Before = Now();
    M.ParseMessage(Lines(Source));
    EXPECT_GE(M.Date(), Before - 1.0 / SecsPerDay);
  }
}

// X-Priority has to be a plain number: "1" gives high, but "1 (Highest)" and a number too large to
// hold leave the priority normal. A normal value does not decide, so Importance: Normal lets a
// following X-Priority: 1 give high, whereas Importance: High stands against a following
// X-Priority: 5.
TEST(MailMessageHeader, PriorityTakesTheFirstFieldThatDecides) {
  const struct {
    const char* Fields;
    TqxMessagePriority Expected;
  } Cases[] = {
      {"", TqxMessagePriority::mpNormal},
      {"X-Priority: 1\n", TqxMessagePriority::mpHigh},
      {"X-Priority: 1 (Highest)\n", TqxMessagePriority::mpNormal},
      {"X-Priority: 5\n", TqxMessagePriority::mpLow},
      {"X-Priority: 3\n", TqxMessagePriority::mpNormal},
      {"Importance: low\n", TqxMessagePriority::mpLow},
      {"X-MSMail-Priority: HIGH\n", TqxMessagePriority::mpHigh},
      {"Importance: Normal\nX-Priority: 1\n", TqxMessagePriority::mpHigh},
      {"Importance: High\nX-Priority: 5\n", TqxMessagePriority::mpHigh},
      {"X-Priority: 99999999999999999999999\n", TqxMessagePriority::mpNormal},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Fields);
    TqxMailMessage M;
    // The Subject line keeps the header from being empty in the case without priority fields.
    M.ParseMessage(Lines(std::string(Case.Fields) + "Subject: s\n\nx\n"));
    EXPECT_EQ(M.Priority(), Case.Expected);
  }
}

// One MIME-Version or Content-Type field is enough to make the message MIME. Either way the single
// body becomes text.
TEST(MailMessageHeader, MessageFormatIsMimeOnlyWithMimeFields) {
  const struct {
    const char* Source;
    TqxMessageFormat Format;
    const char* ContentType;
  } Cases[] = {
      {"Subject: s\n\nx\n", TqxMessageFormat::mfUUencode, ""},
      {"MIME-Version: 1.0\n\nx\n", TqxMessageFormat::mfMIME, ""},
      {"Content-Type: text/html\n\nx\n", TqxMessageFormat::mfMIME, "text/html"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Source);
    TqxMailMessage M;
    M.ParseMessage(Lines(Case.Source));
    EXPECT_EQ(M.MessageFormat(), Case.Format);
    // A parsed message without a Content-Type field reports an empty type, unlike a cleared one,
    // which reports text/plain.
    EXPECT_EQ(M.ContentType(), Case.ContentType);
    ASSERT_EQ(M.Bodies().Count(), 1);
    EXPECT_EQ(KindOf(M.Bodies()[0]), "text");
  }
}

// Parsing twice into one object shows what is reset. Subject and extra fields of the first mail
// are gone, but the character set stays at utf-8 because the second mail names none, and the error
// setting stays as well. Clear goes further and puts the character set back to iso-8859-1.
TEST(MailMessageHeader, ParseStartsFromDefaultsButKeepsCharSetAndSettings) {
  TqxMailMessage M;
  M.SetErrorProcessing(TqxMessageErrorProcessing::meIgnore);
  M.ParseMessage(Lines("Subject: one\nX-A: 1\nContent-Type: text/plain; charset=utf-8\n\nx\n"));
  M.ParseMessage(Lines("From: b@example.com\n\ny\n"));
  EXPECT_EQ(M.Subject(), "");
  EXPECT_TRUE(M.ExtraFields().Empty());
  EXPECT_EQ(M.CharSet(), "utf-8");
  EXPECT_EQ(M.ErrorProcessing(), TqxMessageErrorProcessing::meIgnore);

  M.Clear();
  EXPECT_EQ(M.CharSet(), "iso-8859-1");
  EXPECT_EQ(M.ContentType(), "text/plain");
  EXPECT_EQ(M.Bodies().Count(), 0);
}

// Setting this character set also changes two other properties, so a caller that wants a different
// encoding has to set it afterwards.
TEST(MailMessageHeader, Iso2022JpCharSetSelectsEightBitAndEscapes) {
  TqxMailMessage M;
  M.SetCharSet("ISO-2022-JP");
  EXPECT_EQ(M.Encoding(), TqxEncodeMethod::cm8Bit);
  EXPECT_TRUE(M.AllowESC());
}

// Filling in the header and adding bodies must not notify one by one: the whole parse counts as a
// single change. A setter called later notifies by itself.
TEST(MailMessageHeader, ParseNotifiesChangeOnce) {
  TqxMailMessage M;
  int Changes = 0;
  M.OnChanged = [&](TqxMailMessage*) { ++Changes; };
  M.ParseMessage(Lines(Multipart("--b\nContent-Type: text/plain\n\nx\n--b--\n")));
  EXPECT_EQ(Changes, 1);
  M.SetSubject("s");
  EXPECT_EQ(Changes, 2);
}

// Type and disposition are compared regardless of case. Disposition attachment overrides text and
// image types, while inline does not turn a video into an image. A part without a Content-Type is
// an attachment, and a multipart stays one even though its content here has no delimiter of its
// boundary.
TEST(MailMessageBodies, PartClassFollowsTypeAndDisposition) {
  const struct {
    const char* Header;
    const char* Kind;
  } Cases[] = {
      {"X-Nothing: here", "attachment"},
      {"Content-Type: text/plain", "text"},
      {"Content-Type: TEXT/HTML", "text"},
      {"Content-Type: text/plain\nContent-Disposition: attachment", "attachment"},
      {"Content-Type: image/png\nContent-Disposition: inline", "image"},
      {"Content-Type: image/gif", "image"},
      {"Content-Type: image/png\nContent-Disposition: Attachment", "attachment"},
      {"Content-Type: application/pdf", "attachment"},
      {"Content-Type: message/rfc822", "attachment"},
      {"Content-Type: audio/ogg", "attachment"},
      {"Content-Type: video/mp4\nContent-Disposition: inline", "attachment"},
      {"Content-Type: foo/bar", "attachment"},
      {"Content-Type: multipart/alternative; boundary=c", "multipart"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Header);
    TqxMailMessage M;
    M.ParseMessage(Lines(Multipart("--b\n" + std::string(Case.Header) + "\n\ndata\n--b--\n")));
    ASSERT_EQ(M.Bodies().Count(), 1);
    EXPECT_EQ(KindOf(M.Bodies()[0]), Case.Kind);
  }
}

// The rules differ from those for parts: without a Content-Type the only body is text, and so is
// an image type. It becomes an attachment for application, message and video types or for
// disposition attachment.
TEST(MailMessageBodies, SingleBodyIsTextUnlessAttachmentLike) {
  const struct {
    const char* Header;
    const char* Kind;
  } Cases[] = {
      {"Subject: no mime", "text"},
      {"Content-Type: image/png", "text"},
      {"MIME-Version: 1.0", "text"},
      {"Content-Type: application/pdf", "attachment"},
      {"Content-Type: message/rfc822", "attachment"},
      {"Content-Type: video/mp4", "attachment"},
      {"Content-Type: text/plain\nContent-Disposition: attachment", "attachment"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Header);
    TqxMailMessage M;
    M.ParseMessage(Lines(std::string(Case.Header) + "\n\ndata\n"));
    ASSERT_EQ(M.Bodies().Count(), 1);
    EXPECT_EQ(KindOf(M.Bodies()[0]), Case.Kind);
    // Header has no final line break, so its line count is one more than its breaks. With two
    // header lines the blank line is index 2 and the content index 3, which is HeaderLines + 1.
    const int HeaderLines = int(std::count(Case.Header, Case.Header + strlen(Case.Header), '\n')) + 1;
    // A single body has no header of its own, so its header start is 0. The line "data" gives 4 +
    // 2 bytes.
    ExpectPosition(M.Bodies()[0], {0, HeaderLines + 1, 1, 6});
  }
}

// Lines with nothing but spaces and tabs count as no content, just like a missing body or a source
// without lines. Code that reads Bodies()[0] therefore has to check the count first.
TEST(MailMessageBodies, EmptyOrBlankBodyLeavesNoBodies) {
  for (const char* Source : {"Subject: s\n\n", "Subject: s\n\n   \n\t\n", "Subject: s\n", ""}) {
    SCOPED_TRACE(Source);
    TqxMailMessage M;
    M.ParseMessage(Lines(Source));
    EXPECT_EQ(M.Bodies().Count(), 0);
  }
}

// The declared boundary never occurs, so everything after the header, delimiter-like line
// included, becomes one text body instead of being lost.
TEST(MailMessageBodies, MissingBoundaryFallsBackToOneBody) {
  TqxMailMessage M;
  M.ParseMessage(Lines(Multipart("--other\nContent-Type: text/plain\n\nx\n")));
  ASSERT_EQ(M.Bodies().Count(), 1);
  EXPECT_EQ(KindOf(M.Bodies()[0]), "text");
  // The four lines "--other", the Content-Type line, the blank line and "x" have 7, 24, 0 and 1
  // characters, each plus 2, which makes 40.
  ExpectPosition(M.Bodies()[0], {0, 2, 4, 9 + 26 + 2 + 3});
  // This follows the declared type and not the bodies found.
  EXPECT_TRUE(M.IsMultipart());
}

// Line numbers are written beside the source so that the expected values
// can be counted by hand.
TEST(MailMessagePositions, TwoLevelNestingCountsFromTheOuterSource) {
  const TqxStringList Source = Lines(
      "From: a@example.com\n"                                  // 0
      "Subject: nested\n"                                      // 1
      "MIME-Version: 1.0\n"                                    // 2
      "Content-Type: multipart/mixed; boundary=\"outer\"\n"    // 3
      "\n"                                                     // 4
      "preamble\n"                                             // 5
      "--outer\n"                                              // 6
      "Content-Type: multipart/alternative; boundary=inner\n"  // 7
      "\n"                                                     // 8
      "--inner\n"                                              // 9
      "Content-Type: text/plain\n"                             // 10
      "\n"                                                     // 11
      "plain text\n"                                           // 12
      "--inner\n"                                              // 13
      "Content-Type: text/html\n"                              // 14
      "\n"                                                     // 15
      "<p>html</p>\n"                                          // 16
      "second line\n"                                          // 17
      "--inner--\n"                                            // 18
      "\n"                                                     // 19
      "--outer\n"                                              // 20
      "Content-Type: application/octet-stream\n"               // 21
      "Content-Transfer-Encoding: base64\n"                    // 22
      "\n"                                                     // 23
      "AAEC\n"                                                 // 24
      "--outer--\n"                                            // 25
      "epilogue\n");                                           // 26
  TqxMailMessage M;
  M.ParseMessage(Source);

  ASSERT_EQ(M.Bodies().Count(), 2);
  auto* Alternative = dynamic_cast<TqxMultipartBody*>(M.Bodies()[0]);
  ASSERT_NE(Alternative, nullptr);
  // Content lines 9..19; the final blank line is the delimiter's line break.
  ExpectPosition(Alternative, {7, 9, 10, 0});
  // The multipart itself reports a size of 0 although it spans ten lines; sizes are kept by its
  // parts.
  EXPECT_EQ(Alternative->Boundary(), "inner");

  ASSERT_EQ(Alternative->Bodies().Count(), 2);
  ExpectPosition(Alternative->Bodies()[0], {10, 12, 1, 12});
  ExpectPosition(Alternative->Bodies()[1], {14, 16, 2, 13 + 13});
  EXPECT_EQ(dynamic_cast<TqxTextBody*>(Alternative->Bodies()[0])->Strings(), (TqxStringList{"plain text"}));
  EXPECT_EQ(dynamic_cast<TqxTextBody*>(Alternative->Bodies()[1])->Strings(),
            (TqxStringList{"<p>html</p>", "second line"}));

  ExpectPosition(M.Bodies()[1], {21, 24, 1, 6});
  EXPECT_EQ(M.Bodies()[1]->GetEncoding(), TqxEncodeMethod::cmBase64);
}

TEST(MailMessagePositions, PartContentEndsBeforeTheNextDelimiter) {
  const TqxStringList Source = Lines(
      "Content-Type: multipart/mixed; boundary=xyz\n"                 // 0
      "\n"                                                            // 1
      "preamble\n"                                                    // 2
      "--xyz\n"                                                       // 3
      "Content-Type: text/plain; charset=us-ascii\n"                  // 4
      "\n"                                                            // 5
      "Hello\n"                                                       // 6
      "World\n"                                                       // 7
      "--xyz\n"                                                       // 8
      "Content-Type: application/octet-stream; name=a.bin\n"          // 9
      "Content-Transfer-Encoding: base64\n"                           // 10
      "Content-Disposition: attachment; filename=a.bin\n"             // 11
      "\n"                                                            // 12
      "AAAA\n"                                                        // 13
      "--xyz--\n"                                                     // 14
      "epilogue\n");                                                  // 15
  TqxMailMessage M;
  M.ParseMessage(Source);
  ASSERT_EQ(M.Bodies().Count(), 2);
  auto* Text = dynamic_cast<TqxTextBody*>(M.Bodies()[0]);
  ASSERT_NE(Text, nullptr);
  ExpectPosition(Text, {4, 6, 2, 14});
  EXPECT_EQ(Text->Strings(), (TqxStringList{"Hello", "World"}));
  EXPECT_EQ(Text->GetCharSet(), "us-ascii");
  // The raw header leaves out the delimiter before it and the blank line after it.
  EXPECT_EQ(Text->RawHeader(), (TqxStringList{"Content-Type: text/plain; charset=us-ascii"}));
  ExpectPosition(M.Bodies()[1], {9, 13, 1, 6});
  EXPECT_EQ(dynamic_cast<TqxAttachmentBody*>(M.Bodies()[1])->FileName(), "a.bin");
}

// Parts that lack a blank line, content or a close delimiter still get a fixed position. The
// numbers here are what other code relies on when it goes back to the source lines, so a change in
// the splitting loop shows up in this table first.
TEST(MailMessagePositions, IrregularPartsGetDefinedPositions) {
  const struct {
    const char* Name;
    const char* Parts;  // after the two header lines 0 and 1
    // If a delimiter cuts the header short, the content start is that delimiter's line with no
    // lines to it: {3, 4, 0, 0}. If the source ends first, its last line becomes the content. A
    // delimiter on the last line, 6, thus gives {7, 6, 1, 5}: the header would start past the end,
    // and the content is "--b" itself, 3 + 2 bytes.
    std::vector<TPosition> Expected;
  } Cases[] = {
      {"unterminated last part runs to the end", "--b\nContent-Type: text/plain\n\none\ntwo\n", {{3, 5, 2, 10}}},
      {"header without blank line ends at the next delimiter",
       "--b\nContent-Type: text/plain\n--b\nContent-Type: text/plain\n\nx\n--b--\n",
       {{3, 4, 0, 0}, {5, 7, 1, 3}}},
      {"delimiter right after the blank line gives an empty part", "--b\nContent-Type: text/plain\n\n--b--\n",
       {{3, 5, 0, 0}}},
      {"blank line as the last line is the content", "--b\nContent-Type: text/plain\n\n", {{3, 4, 1, 2}}},
      {"last header without blank line keeps its last line as content",
       "--b\nContent-Type: text/plain\nX-A: 1\n", {{3, 4, 1, 8}}},
      {"delimiter on the last line holds only itself", "--b\nContent-Type: text/plain\n\nx\n--b\n",
       {{3, 5, 1, 3}, {7, 6, 1, 5}}},
      {"nothing after the close line counts", "--b\nContent-Type: text/plain\n\nx\n--b--\n--b\n\ny\n",
       {{3, 5, 1, 3}}},
      {"delimiters compare whole lines", "--b \n--bb\n--b\nContent-Type: text/plain\n\n--b-\n--b--\n",
       {{5, 7, 1, 6}}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxMailMessage M;
    M.ParseMessage(Lines(Multipart(Case.Parts)));
    // Stops the test on a wrong count, since the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(M.Bodies().Count(), int(Case.Expected.size()));
    for (size_t I = 0; I < Case.Expected.size(); ++I) ExpectPosition(M.Bodies()[int(I)], Case.Expected[I]);
  }
}

// Text is decoded without any sink. The encoded lines are joined before decoding, so a base64 word
// may run over a line break, and the result is then converted from the part's character set and
// split into lines again. An unknown encoding name leaves the content as it is.
TEST(MailMessageDecoding, TextPartsAreDecodedAndConverted) {
  const struct {
    const char* Name;
    std::string Header;
    // Has no final line break, because the one in front of the close delimiter is added when the
    // source is put together.
    std::string Content;
    TqxStringList Expected;
  } Cases[] = {
      {"base64", "Content-Type: text/plain\nContent-Transfer-Encoding: base64", "SGVsbG8s\nIFdvcmxkIQ==",
       {"Hello, World!"}},
      {"base64 name in upper case", "Content-Type: text/plain\nContent-Transfer-Encoding: BASE64", "eA==", {"x"}},
      {"quoted-printable with a soft break", "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable",
       "caf=C3=A9 cr=\n=C3=A8me\nnext", {"caf\xC3\xA9 cr\xC3\xA8me", "next"}},
      {"7bit keeps the lines", "Content-Type: text/plain", "one\n\nthree", {"one", "", "three"}},
      {"unknown encoding is taken as is", "Content-Type: text/plain\nContent-Transfer-Encoding: x-made-up",
       "SGVsbG8=", {"SGVsbG8="}},
      {"latin-1 bytes become native text", "Content-Type: text/plain; charset=iso-8859-1", "caf\xE9",
       {Latin1("caf\xE9")}},
      {"base64 latin-1", "Content-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: base64",
       "Y2Fm6Q==", {Latin1("caf\xE9")}},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxMailMessage M;
    int Added = 0;
    M.OnDataAdded = [&](TqxMailMessage*, TqxMessageBody*, TqxStream*) { ++Added; };
    M.ParseMessage(Lines(Multipart("--b\n" + Case.Header + "\n\n" + Case.Content + "\n--b--\n")));
    ASSERT_EQ(M.Bodies().Count(), 1);
    auto* Text = dynamic_cast<TqxTextBody*>(M.Bodies()[0]);
    ASSERT_NE(Text, nullptr);
    EXPECT_EQ(Text->Strings(), Case.Expected);
    // The data callback must come once per text body, not once per line or decoding step.
    EXPECT_EQ(Added, 1);
  }
}

// Without parts there is no part header, so the body takes its encoding and character set from the
// message header. The base64 text holds the bytes of "caf" followed by E9, which is a Latin-1
// letter.
TEST(MailMessageDecoding, SingleBodyUsesTheMessageEncodingAndCharSet) {
  TqxMailMessage M;
  M.ParseMessage(Lines("Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: base64\n\n"
                       "Y2Fm6Q==\n"));
  ASSERT_EQ(M.Bodies().Count(), 1);
  auto* Text = dynamic_cast<TqxTextBody*>(M.Bodies()[0]);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(Text->GetEncoding(), TqxEncodeMethod::cmBase64);
  EXPECT_EQ(Text->Strings(), (TqxStringList{Latin1("caf\xE9")}));
  EXPECT_EQ(Text->GetCharSet(), "iso-8859-1");
}

// An attachment is decoded only if the host supplies a stream for it, here through the sink;
// otherwise just its position and size are recorded. The same source is parsed both ways to
// compare them.
TEST(MailMessageDecoding, AttachmentsAreDecodedOnlyIntoAHostStream) {
  const struct {
    const char* Name;
    const char* Encoding;
    std::string Content;
    // The decoded lines are joined with CR LF and without a break at the end. In quoted-printable
    // a trailing = joins two lines, so "b=" and "c" become "bc", while the break before "d" stays.
    // The base64 case gives its length explicitly because its first byte is NUL.
    std::string Expected;
  } Cases[] = {
      {"base64", "base64", "AAEC\n/w==", std::string("\x00\x01\x02\xFF", 4)},
      {"quoted-printable", "quoted-printable", "a=3Db=\nc\nd", "a=bc\r\nd"},
      {"7bit without its final line break", "7bit", "raw\nlines", "raw\r\nlines"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TqxStringList Source = Lines(Multipart("--b\nContent-Type: application/octet-stream\n"
                                                 "Content-Transfer-Encoding: " +
                                                 std::string(Case.Encoding) + "\n\n" + Case.Content + "\n--b--\n"));
    TqxMailMessage Decoding;
    TAttachmentSink Sink(Decoding);
    int Saved = 0;
    Decoding.OnAttachmentSaved = [&](TqxMailMessage*, TqxAttachmentBody*, TqxStream*) { ++Saved; };
    Decoding.ParseMessage(Source);
    ASSERT_EQ(Decoding.Bodies().Count(), 1);
    EXPECT_EQ(Sink.Data(Decoding.Bodies()[0]), Case.Expected);
    EXPECT_EQ(Saved, 1);

    TqxMailMessage Plain;
    int Added = 0;
    Plain.OnDataAdded = [&](TqxMailMessage*, TqxMessageBody*, TqxStream*) { ++Added; };
    Plain.ParseMessage(Source);
    // No data callback without a stream shows that decoding was skipped and not merely thrown
    // away.
    EXPECT_EQ(Added, 0);
    // The size comes from the encoded source lines, so it does not depend on whether anything was
    // decoded.
    EXPECT_EQ(Plain.Bodies()[0]->EncodedSize(), Decoding.Bodies()[0]->EncodedSize());
    EXPECT_GT(Plain.Bodies()[0]->EncodedSize(), 0);
  }
}

// The base64 text breaks off at "!!" after one whole group. A message with its default setting
// keeps what was decoded up to there, meIgnore hands over the undecoded text, and meStop lets the
// exception out of ParseMessage.
TEST(MailMessageDecoding, ErrorProcessingDecidesWhatBadInputGives) {
  const TqxStringList Source = Lines(Multipart(
      "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nSGVs!!bG8=\n--b--\n"));
  {
    TqxMailMessage M;
    TAttachmentSink Sink(M);
    EXPECT_NO_THROW(M.ParseMessage(Source));
    // What the decoder produced before the bad input stays.
    EXPECT_EQ(Sink.Data(M.Bodies()[0]), "Hel");
  }
  {
    TqxMailMessage M;
    M.SetErrorProcessing(TqxMessageErrorProcessing::meIgnore);
    TAttachmentSink Sink(M);
    EXPECT_NO_THROW(M.ParseMessage(Source));
    // Nothing decoded is kept in this mode, not even the good first group.
    EXPECT_EQ(Sink.Data(M.Bodies()[0]), "SGVs!!bG8=");
  }
  {
    TqxMailMessage M;
    M.SetErrorProcessing(TqxMessageErrorProcessing::meStop);
    TAttachmentSink Sink(M);
    EXPECT_THROW(M.ParseMessage(Source), EqxEncoderError);
    // The message is usable again after the error.
    M.SetErrorProcessing(TqxMessageErrorProcessing::meExtractMaximumData);
    M.ParseMessage(Source);
    // The bodies of the broken-off parse must not add to those of the new one.
    EXPECT_EQ(M.Bodies().Count(), 1);
  }
}

// Forbidden characters and NUL are each replaced by one underscore, so the other characters keep
// their places. After that at most one trailing dot or space is removed: "name.." becomes "name.".
// A name that would end up empty becomes "_", but an empty input stays empty, which callers can
// take as no name.
TEST(MailMessageFileNames, SafeFileNameReplacesForbiddenCharacters) {
  const struct {
    std::string Input, Expected;
  } Cases[] = {
      {"", ""},
      {"report.pdf", "report.pdf"},
      {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("a\0b", 3), "a_b"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"name.", "name"},
      {"name ", "name"},
      {"name..", "name."},
      {".", "_"},
      {" ", "_"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Input);
    EXPECT_EQ(TqxMailMessage::GetSafeFileName(Case.Input), Case.Expected);
  }
}

// The RFC 2231 form filename* wins over filename, and a disposition filename wins over the type's
// name. A filename parameter is returned as written, slashes included, whereas a description or a
// type name has its forbidden characters replaced. A description may also gain the extension .dat,
// as "Quarterly report" does, but "abc" stays as it is.
TEST(MailMessageFileNames, AttachmentNameComesFromTheFirstSourceThatHasOne) {
  const struct {
    const char* Name;
    std::string Header;
    std::string Expected;
  } Cases[] = {
      {"RFC 2231 filename first",
       "Content-Type: application/octet-stream; name=\"n.bin\"\n"
       "Content-Disposition: attachment; filename=\"f.bin\";\n filename*=utf-8''%C3%BC.txt",
       "\xC3\xBC.txt"},
      {"disposition filename before type name",
       "Content-Type: application/octet-stream; name=\"n.bin\"\nContent-Disposition: attachment; filename=\"f.bin\"",
       "f.bin"},
      {"encoded word filename", "Content-Type: application/octet-stream\n"
                                "Content-Disposition: attachment; filename=\"=?utf-8?Q?=C3=A9t=C3=A9.txt?=\"",
       "\xC3\xA9t\xC3\xA9.txt"},
      {"type filename", "Content-Type: application/octet-stream; filename=\"t.bin\"", "t.bin"},
      {"parameter names are taken as written", "Content-Type: application/octet-stream; filename=\"a/b:c.txt\"",
       "a/b:c.txt"},
      {"description gets an extension", "Content-Type: application/octet-stream\nContent-Description: Quarterly report",
       "Quarterly report.dat"},
      {"description with an extension", "Content-Type: application/octet-stream\nContent-Description: sheet.xls",
       "sheet.xls"},
      {"short description stays", "Content-Type: application/octet-stream\nContent-Description: abc", "abc"},
      {"description made safe", "Content-Type: application/octet-stream\nContent-Description: a/b.txt", "a_b.txt"},
      {"type name made safe", "Content-Type: application/octet-stream; name=\"x:y.bin\"", "x_y.bin"},
      {"RFC 2231 type name", "Content-Type: application/octet-stream; name*=utf-8''%C3%A9.bin", "\xC3\xA9.bin"},
      {"no name at all", "Content-Type: application/octet-stream", ""},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TqxMailMessage M;
    M.ParseMessage(Lines(Multipart("--b\n" + Case.Header + "\n\nAAAA\n--b--\n")));
    ASSERT_EQ(M.Bodies().Count(), 1);
    auto* Attachment = dynamic_cast<TqxAttachmentBody*>(M.Bodies()[0]);
    ASSERT_NE(Attachment, nullptr);
    EXPECT_EQ(Attachment->FileName(), Case.Expected);
  }
}

// With no name in the part header, the name is taken from the Subject of the enclosed mail, made
// safe and given .eml. The colon, both quotes and the question mark each become an underscore.
TEST(MailMessageFileNames, EnclosedMessageIsNamedAfterItsSubject) {
  TqxMailMessage M;
  M.ParseMessage(Lines(Multipart("--b\nContent-Type: message/rfc822\n\n"
                                 "From: x@example.com\nSubject: Re: \"plans\"?\n\ninner body\n--b--\n")));
  ASSERT_EQ(M.Bodies().Count(), 1);
  auto* Attachment = dynamic_cast<TqxAttachmentBody*>(M.Bodies()[0]);
  ASSERT_NE(Attachment, nullptr);
  EXPECT_EQ(Attachment->FileName(), "Re_ _plans__.eml");
  // An enclosed header is not the part's: it does not end the part.
  ExpectPosition(Attachment, {3, 5, 4, 21 + 23 + 2 + 12});
}

// Images differ from attachments here: the name comes from the type's name parameter even when the
// disposition gives another one, and a disposition filename alone leaves it empty. The angle
// brackets around the Content-ID are removed.
TEST(MailMessageFileNames, ImageTakesTheTypeNameAndContentId) {
  TqxMailMessage M;
  M.ParseMessage(Lines(Multipart("--b\nContent-Type: image/png; name=\"logo.png\"\nContent-ID: <logo@example.com>\n"
                                 "Content-Disposition: inline; filename=\"other.png\"\n\niVBO\n"
                                 "--b\nContent-Type: image/jpeg\nContent-Disposition: inline; filename=\"x.jpg\"\n\n"
                                 "/9j/\n--b--\n")));
  ASSERT_EQ(M.Bodies().Count(), 2);
  auto* Logo = dynamic_cast<TqxImageBody*>(M.Bodies()[0]);
  ASSERT_NE(Logo, nullptr);
  EXPECT_EQ(Logo->FileName(), "logo.png");
  EXPECT_EQ(Logo->ContentID(), "logo@example.com");
  EXPECT_EQ(Logo->ContentType(), "image/png");
  auto* Photo = dynamic_cast<TqxImageBody*>(M.Bodies()[1]);
  ASSERT_NE(Photo, nullptr);
  EXPECT_EQ(Photo->FileName(), "");

  // For an image that is added by code and not parsed, setting the file name also derives the
  // content type from its extension.
  TqxImageBody* Built = M.Bodies().Add<TqxImageBody>();
  Built->SetFileName("chart.gif");
  EXPECT_EQ(Built->ContentType(), "image/gif");
}

// In a message without MIME fields, begin and end lines mark attachments inside the plain body.
// The lines outside these frames form one text body that comes first, followed by the attachments
// in source order.
TEST(MailMessageUue, BeginAndEndLinesFrameAttachments) {
  const TqxStringList Source = Lines(
      "From: a@example.com\n"       // 0
      "\n"                          // 1
      "Here it is.\n"               // 2
      "begin 644 hello.txt\n"       // 3
      ",:&5L;&\\@=V]R;&0*\n"        // 4
      "`\n"                         // 5
      "end\n"                       // 6
      "Bye.\n"                      // 7
      "begin 600 second.bin\n"      // 8
      "#86)C\n");                   // 9
  TqxMailMessage M;
  TAttachmentSink Sink(M);
  M.ParseMessage(Source);
  EXPECT_EQ(M.MessageFormat(), TqxMessageFormat::mfUUencode);
  ASSERT_EQ(M.Bodies().Count(), 3);
  auto* Text = dynamic_cast<TqxTextBody*>(M.Bodies()[0]);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(Text->Strings(), (TqxStringList{"Here it is.", "Bye."}));
  auto* First = dynamic_cast<TqxAttachmentBody*>(M.Bodies()[1]);
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(First->FileName(), "hello.txt");
  EXPECT_EQ(First->GetEncoding(), TqxEncodeMethod::cmUUEncode);
  // The first character of a data line gives its length: a comma is 44 - 32 = 12, the number of
  // bytes in "hello world" and its line feed.
  EXPECT_EQ(Sink.Data(First), "hello world\n");
  // The begin line serves as the attachment's header, so the encoded data starts on the line after
  // it.
  EXPECT_EQ(First->HeaderStart(), 3);
  EXPECT_EQ(First->EncodedStart(), 4);
  // Unterminated: ends with the message, and its lines are not the text's.
  auto* Second = dynamic_cast<TqxAttachmentBody*>(M.Bodies()[2]);
  ASSERT_NE(Second, nullptr);
  EXPECT_EQ(Second->FileName(), "second.bin");
  // "#" is 35 - 32 = 3 bytes, all of which must arrive although no end line follows.
  EXPECT_EQ(Sink.Data(Second), "abc");
}

// A begin line needs both a numeric mode and a file name: "begin 12" has no name and "begin x
// file" has no number. An end line without an open frame is ordinary text, so nothing is taken out
// of the body.
TEST(MailMessageUue, LinesThatOnlyLookLikeFramesAreText) {
  TqxMailMessage M;
  M.ParseMessage(Lines("Subject: s\n\nbeginning of the story\nbegin 12\nbegin x file\nend\nThe end\n"));
  ASSERT_EQ(M.Bodies().Count(), 1);
  auto* Text = dynamic_cast<TqxTextBody*>(M.Bodies()[0]);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(Text->Strings(), (TqxStringList{"beginning of the story", "begin 12", "begin x file", "end", "The end"}));
  // The five lines have 22, 8, 12, 3 and 7 characters; with 2 added to each, the size is 62.
  ExpectPosition(Text, {0, 2, 5, 24 + 10 + 14 + 5 + 9});
}
