/*
 * Feeds damaged, oversized and deeply nested mail to TqxMailMessage::ParseMessage and pins down
 * the bodies, line positions and sizes that come out, then parses sample .eml files and checks
 * their decoded fields. The table tests keep a source and a check per case, and one loop at the
 * end parses the source and runs the check. A TAttachmentSink is tied to the message before
 * parsing, because attachments are decoded during the parse and read back afterwards through
 * Sink.Data. Line positions are zero-based indexes into the outer source, and the size of a text
 * or attachment body counts two bytes per line for its break.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/qxUtils.h"
#include "mail/qxMailMessage.h"
#include "mail/tests/qxMailMessageTestUtils.h"

using namespace qx;
using qx::test::KindOf;
using qx::test::Lines;
using qx::test::TAttachmentSink;

namespace {

// Levels multiparts deep, each in its own boundary b<k>, with one text leaf;
// level k's delimiter is line 2 + 3k.
TqxStringList Nested(int ALevels) {
  TqxStringList Result{"Content-Type: multipart/mixed; boundary=b0", ""};
  for (int K = 0; K < ALevels; ++K) {
    Result.Add("--b" + std::to_string(K));
    Result.Add("Content-Type: multipart/mixed; boundary=b" + std::to_string(K + 1));
    Result.Add("");
  }
  // The innermost boundary holds the leaf. These four lines bring the total to 2 + 3 * ALevels +
  // 4, for example 30006 lines for 10000 levels.
  Result.Add("--b" + std::to_string(ALevels));
  Result.Add("Content-Type: text/plain");
  Result.Add("");
  Result.Add("leaf");
  return Result;
}

// Counts the bodies of a whole tree: a multipart counts as one itself, and the recursion adds what
// it contains. A flat list therefore gives just its own Count().
int CountAllBodies(const TqxMessageBodies& ABodies) {
  int Result = ABodies.Count();
  for (int I = 0; I < ABodies.Count(); ++I)
    if (auto* Multipart = dynamic_cast<const TqxMultipartBody*>(ABodies[I])) Result += CountAllBodies(Multipart->Bodies());
  return Result;
}

}  // namespace

// Goes down the chain of single multiparts from the top. The parser must stop at MaxMultipartDepth
// on its own, far short of the 10000 levels offered, and leave the deepest multipart without
// bodies instead of failing.
TEST(MailMessageHostile, DeepNestingStopsAtTheDepthBound) {
  const TqxStringList Source = Nested(10000);
  TqxMailMessage M;
  TAttachmentSink Sink(M);
  M.ParseMessage(Source);

  const TqxMessageBodies* Bodies = &M.Bodies();
  int Depth = 0;
  // Ends at the first list that does not hold exactly one body. The expectations after the loop
  // then tell the wanted stop, an empty list, from a list with several bodies.
  while (Bodies->Count() == 1) {
    auto* Multipart = dynamic_cast<const TqxMultipartBody*>((*Bodies)[0]);
    ASSERT_NE(Multipart, nullptr) << "depth " << Depth;
    // Positions at every depth refer to the outer source.
    ASSERT_EQ(Multipart->HeaderStart(), 3 + 3 * Depth);
    ASSERT_EQ(Multipart->EncodedStart(), 5 + 3 * Depth);
    // With no close delimiter the content reaches the last source line, so at depth 0 it has 30006
    // - 5 = 30001 lines.
    ASSERT_EQ(Multipart->EncodedLines(), Source.Count() - Multipart->EncodedStart());
    ++Depth;
    Bodies = &Multipart->Bodies();
  }
  EXPECT_EQ(Bodies->Count(), 0);
  // Depth counts the multiparts passed on the way down, including the last one, which was created
  // but not split further. That is why the result is one above the bound.
  EXPECT_EQ(Depth, MaxMultipartDepth + 1);
}

// The counterpart to the bound: with one level fewer than MaxMultipartDepth the text leaf must
// still be found and decoded. Its content is the last source line, and its size is 4 characters
// plus 2 for the line break.
TEST(MailMessageHostile, NestingWithinTheBoundReachesTheLeaf) {
  const TqxStringList Source = Nested(MaxMultipartDepth - 1);
  TqxMailMessage M;
  M.ParseMessage(Source);
  const TqxMessageBodies* Bodies = &M.Bodies();
  while (auto* Multipart = dynamic_cast<const TqxMultipartBody*>((*Bodies)[0])) Bodies = &Multipart->Bodies();
  ASSERT_EQ(Bodies->Count(), 1);
  auto* Leaf = dynamic_cast<const TqxTextBody*>((*Bodies)[0]);
  ASSERT_NE(Leaf, nullptr);
  EXPECT_EQ(Leaf->Strings(), (TqxStringList{"leaf"}));
  EXPECT_EQ(Leaf->EncodedStart(), Source.Count() - 1);
  EXPECT_EQ(Leaf->EncodedSize(), 6);
}

TEST(MailMessageHostile, MalformedInputEndsWithADefinedResult) {
  // Both strings must be declared before Cases and live as long as it does, because the lambdas of
  // the large cases capture them by reference.
  const std::string LongLine(1 << 20, 'x');
  const std::string HugeBoundary(1 << 16, 'q');
  // Source is a function, so the input of a case is built only when its turn comes. An ASSERT
  // inside Check leaves only that lambda, and the loop goes on with the same case and the ones
  // after it.
  const struct {
    const char* Name;
    std::function<TqxStringList()> Source;
    std::function<void(const TqxMailMessage&)> Check;
  } Cases[] = {
      {"no lines at all", [] { return TqxStringList(); },
       [](const TqxMailMessage& M) { EXPECT_EQ(M.Bodies().Count(), 0); }},
      {"header without end", [] { return Lines("Subject: s\nFrom: a@b\n"); },
       [](const TqxMailMessage& M) {
         EXPECT_EQ(M.Bodies().Count(), 0);
         // Without a blank line both lines belong to the header, so the body would start at index
         // 2, just past the end.
         EXPECT_EQ(M.BodyStart(), 2);
       }},
      {"boundary that never closes",
       [] {
         std::string Text = "Content-Type: multipart/mixed; boundary=b\n\n";
         for (int I = 0; I < 1000; ++I) Text += "--b\nContent-Type: text/plain\n\npart\n";
         return Lines(Text);
       },
       [](const TqxMailMessage& M) {
         ASSERT_EQ(M.Bodies().Count(), 1000);
         // Each part takes four lines, so part 999 has its delimiter at 2 + 4 * 999 = 3998 and its
         // content three lines later, at 4001.
         EXPECT_EQ(M.Bodies()[999]->EncodedStart(), 2 + 4 * 999 + 3);
         EXPECT_EQ(M.Bodies()[999]->EncodedLines(), 1);
       }},
      {"empty boundary is read as one part",
       [] { return Lines("Content-Type: multipart/mixed; boundary=\"\"\n\n--\nContent-Type: text/plain\n\nx\n----\n"); },
       [](const TqxMailMessage& M) {
         // Only the count and the kind are fixed here, not where the one body starts.
         ASSERT_EQ(M.Bodies().Count(), 1);
         EXPECT_EQ(KindOf(M.Bodies()[0]), "text");
       }},
      {"multipart type without boundary", [] { return Lines("Content-Type: multipart/mixed\n\n--\n\nx\n"); },
       [](const TqxMailMessage& M) { EXPECT_EQ(M.Bodies().Count(), 1); }},
      {"huge boundary",
       [&] {
         return Lines("Content-Type: multipart/mixed; boundary=\"" + HugeBoundary + "\"\n\n--" + HugeBoundary +
                      "\nContent-Type: text/plain\n\nx\n--" + HugeBoundary + "--\n");
       },
       [](const TqxMailMessage& M) {
         ASSERT_EQ(M.Bodies().Count(), 1);
         // The content is the single line "x", 1 + 2 bytes. None of the 65536-character delimiter
         // may count towards it.
         EXPECT_EQ(M.Bodies()[0]->EncodedSize(), 3);
       }},
      {"very long line", [&] { return Lines(std::string("Subject: s\n\n") + LongLine + "\n"); },
       [&](const TqxMailMessage& M) {
         ASSERT_EQ(M.Bodies().Count(), 1);
         EXPECT_EQ(M.Bodies()[0]->EncodedSize(), int64_t(LongLine.size()) + 2);
       }},
      {"binary bytes and NULs",
       [] {
         TqxStringList Result = Lines("Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n");
         // The explicit lengths are needed because a plain literal would end at its first NUL. The
         // lines go in through Add, so the carriage return stays inside its line and counts as one
         // byte.
         Result.Add(std::string("a\0b\xFF\x80\r\x01", 7));
         Result.Add(std::string("\0", 1));
         Result.Add("--b--");
         return Result;
       },
       [](const TqxMailMessage& M) {
         ASSERT_EQ(M.Bodies().Count(), 1);
         EXPECT_EQ(M.Bodies()[0]->EncodedLines(), 2);
         // Seven bytes plus a line break make 9, and one NUL plus a line break makes 3.
         EXPECT_EQ(M.Bodies()[0]->EncodedSize(), 9 + 3);
       }},
      {"malformed content type",
       [] { return Lines("Content-Type: ;;==\"\"\"; boundary\nContent-Transfer-Encoding: \"\n\nbody\n"); },
       [](const TqxMailMessage& M) {
         // The Content-Type field makes the message MIME even though its value cannot be read.
         EXPECT_EQ(M.MessageFormat(), TqxMessageFormat::mfMIME);
         EXPECT_EQ(M.Bodies().Count(), 1);
       }},
      {"part with malformed header",
       [] { return Lines("Content-Type: multipart/mixed; boundary=b\n\n--b\n:::\n\t\n x\n\nbody\n--b--\n"); },
       [](const TqxMailMessage& M) {
         ASSERT_EQ(M.Bodies().Count(), 1);
         EXPECT_EQ(KindOf(M.Bodies()[0]), "attachment");
         EXPECT_EQ(M.Bodies()[0]->EncodedStart(), 7);
       }},
      {"enclosed message that contains its own text",
       [] {
         const std::string Inner =
             "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n";
         return Lines(Inner + Inner + Inner + "--b\nContent-Type: text/plain\n\nx\n--b--\n--b--\n--b--\n");
       },
       [](const TqxMailMessage& M) {
         ASSERT_EQ(M.Bodies().Count(), 4);
         EXPECT_EQ(KindOf(M.Bodies()[0]), "attachment");
         EXPECT_EQ(KindOf(M.Bodies()[3]), "text");
       }},
      {"numbers that overflow",
       [] {
         // The adjacent literals are joined before the + applies, so the last one is followed by
         // 60 more characters. In uuencoding a leading M stands for 77 - 32 = 45 bytes, which take
         // 60 characters.
         return Lines("Date: 99999999999999 Nov 99999999999999999 99999:99:99 +99999999\n"
                      "X-Priority: 184467440737095516160\n\n"
                      "begin 99999999999999999999999999 big.bin\n"
                      "M" + std::string(60, 'M') + "\nend\n");
       },
       [](const TqxMailMessage& M) {
         // One body also means that no empty text body is added beside the attachment.
         ASSERT_EQ(M.Bodies().Count(), 1);
         EXPECT_EQ(KindOf(M.Bodies()[0]), "attachment");
         EXPECT_GT(M.Date(), 0);
       }},
      {"headers that run into the next delimiter",
       [] {
         std::string Text = "Content-Type: multipart/mixed; boundary=b\n\n";
         for (int I = 0; I < 5000; ++I) Text += "--b\nX-Field: value\n";
         return Lines(Text);
       },
       [](const TqxMailMessage& M) {
         ASSERT_EQ(M.Bodies().Count(), 5000);
         EXPECT_EQ(M.Bodies()[0]->RawHeader().Count(), 1);
         EXPECT_EQ(M.Bodies()[0]->EncodedLines(), 0);
         // The last part opens at 2 + 2 * 4999 = 10000. No delimiter follows it, so its only
         // header line, 10001, is taken as its content, while part 0 ends at the next delimiter
         // with no content.
         EXPECT_EQ(M.Bodies()[4999]->EncodedStart(), 2 + 2 * 4999 + 1);
       }},
      {"bad base64 in a text part",
       [] {
         return Lines("Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n!!!!\n====\n\x01\x02\n");
       },
       [](const TqxMailMessage& M) { EXPECT_LE(M.Bodies().Count(), 1); }},
      {"nested multiparts sharing one boundary",
       [] {
         return Lines("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nx\n--b--\n");
       },
       [](const TqxMailMessage& M) {
         ASSERT_EQ(M.Bodies().Count(), 2);
         // The second delimiter belongs to the outer message, so the inner multipart ends empty.
         // The total of 2 shows that the text part is its sibling and not also its child.
         EXPECT_EQ(CountAllBodies(M.Bodies()), 2);
       }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TqxStringList Source = Case.Source();
    TqxMailMessage M;
    // Must be attached before ParseMessage, since nothing is decoded for an attachment that has no
    // stream to go to.
    TAttachmentSink Sink(M);
    ASSERT_NO_THROW(M.ParseMessage(Source));
    Case.Check(M);
    // The second parse takes the same input down the path where no one accepts attachment data.
    TqxMailMessage WithoutSink;
    ASSERT_NO_THROW(WithoutSink.ParseMessage(Source));
  }
}

// Each sample file is loaded as a list of lines, parsed with a sink and compared with values known
// from its content. The positions are those in the file, also for parts inside a nested multipart.
TEST(MailMessageCorpus, RealWorldShapedMessages) {
  const struct {
    const char* File;
    std::function<void(const TqxMailMessage&, const TAttachmentSink&)> Check;
  } Cases[] = {
      {"plain.eml",
       [](const TqxMailMessage& M, const TAttachmentSink&) {
         EXPECT_EQ(M.Subject(), "Lunch on Friday?");
         EXPECT_EQ(M.MessageFormat(), TqxMessageFormat::mfUUencode);
         EXPECT_EQ(M.ToList().Count(), 2);
         EXPECT_EQ(M.ExtraFields(), (TqxStringList{"Return-Path: <alice@example.org>",
                                                   "Received: from mx.example.org by mail.example.net; "
                                                   "Tue, 15 Nov 1994 08:12:31 +0200"}));
         ASSERT_EQ(M.Bodies().Count(), 1);
         auto* Text = dynamic_cast<const TqxTextBody*>(M.Bodies()[0]);
         ASSERT_NE(Text, nullptr);
         EXPECT_EQ(Text->Strings().Count(), 5);
         EXPECT_EQ(Text->EncodedStart(), 9);
         EXPECT_EQ(Text->EncodedLines(), 5);
       }},
      {"quoted-printable.eml",
       [](const TqxMailMessage& M, const TAttachmentSink&) {
         // The literal is split because a hex escape takes in as many hex digits as follow, and
         // the letter e is one.
         EXPECT_EQ(M.Subject(), "Gr\xC3\xBC\xC3\x9F" "e");
         EXPECT_EQ(M.From().Name(), "J\xC3\xBCrgen");
         ASSERT_EQ(M.Bodies().Count(), 1);
         auto* Text = dynamic_cast<const TqxTextBody*>(M.Bodies()[0]);
         ASSERT_NE(Text, nullptr);
         EXPECT_EQ(Text->GetEncoding(), TqxEncodeMethod::cmQuotedPrintable);
         EXPECT_EQ(Text->Strings(), (TqxStringList{"Sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen, mit einer "
                                                   "sehr langen Zeile, die weich umbrochen wird."}));
         // Two encoded lines give one decoded string, because the soft line break between them is
         // removed.
         EXPECT_EQ(Text->EncodedLines(), 2);
       }},
      {"base64-attachment.eml",
       [](const TqxMailMessage& M, const TAttachmentSink& Sink) {
         ASSERT_EQ(M.Bodies().Count(), 2);
         EXPECT_EQ(KindOf(M.Bodies()[0]), "text");
         auto* Pdf = dynamic_cast<const TqxAttachmentBody*>(M.Bodies()[1]);
         ASSERT_NE(Pdf, nullptr);
         EXPECT_EQ(Pdf->FileName(), "report.pdf");
         EXPECT_EQ(Pdf->EncodedLines(), 2);
         // A line of 76 characters and one of 20, each with 2 bytes for its break.
         EXPECT_EQ(Pdf->EncodedSize(), 78 + 22);
         EXPECT_EQ(Sink.Data(Pdf).substr(0, 8), "%PDF-1.4");
       }},
      {"alternative-in-mixed.eml",
       [](const TqxMailMessage& M, const TAttachmentSink& Sink) {
         ASSERT_EQ(M.Bodies().Count(), 2);
         auto* Alternative = dynamic_cast<const TqxMultipartBody*>(M.Bodies()[0]);
         ASSERT_NE(Alternative, nullptr);
         ASSERT_EQ(Alternative->Bodies().Count(), 2);
         EXPECT_EQ(Alternative->Bodies()[1]->EncodedStart(), 16);
         auto* Logo = dynamic_cast<const TqxImageBody*>(M.Bodies()[1]);
         ASSERT_NE(Logo, nullptr);
         EXPECT_EQ(Logo->FileName(), "logo.png");
         EXPECT_EQ(Logo->ContentID(), "logo@example.com");
         // A PNG file starts with a byte that is not a letter, so the name is read from offset 1.
         EXPECT_EQ(Sink.Data(Logo).substr(1, 3), "PNG");
       }},
      {"rfc822-part.eml",
       [](const TqxMailMessage& M, const TAttachmentSink&) {
         // The enclosed message reuses the outer boundary: its delimiter ends the part.
         ASSERT_EQ(M.Bodies().Count(), 3);
         auto* Enclosed = dynamic_cast<const TqxAttachmentBody*>(M.Bodies()[1]);
         ASSERT_NE(Enclosed, nullptr);
         EXPECT_EQ(Enclosed->FileName(), "Original_ notes.eml");
         EXPECT_EQ(Enclosed->EncodedLines(), 4);
         EXPECT_EQ(KindOf(M.Bodies()[2]), "attachment");
       }},
      {"rfc2231-filename.eml",
       [](const TqxMailMessage& M, const TAttachmentSink& Sink) {
         ASSERT_EQ(M.Bodies().Count(), 1);
         auto* File = dynamic_cast<const TqxAttachmentBody*>(M.Bodies()[0]);
         ASSERT_NE(File, nullptr);
         EXPECT_EQ(File->FileName(), "\xC3\xBC" "bersicht (2024).txt");
         EXPECT_EQ(Sink.Data(File), "hello");
       }},
      {"uue.eml",
       [](const TqxMailMessage& M, const TAttachmentSink& Sink) {
         EXPECT_EQ(M.MessageFormat(), TqxMessageFormat::mfUUencode);
         ASSERT_EQ(M.Bodies().Count(), 2);
         // The text around the attachment is gathered into one body that comes first, whatever its
         // place in the source.
         EXPECT_EQ(dynamic_cast<const TqxTextBody*>(M.Bodies()[0])->Strings(),
                   (TqxStringList{"Here is the file.", "", "Bye."}));
         EXPECT_EQ(Sink.Data(M.Bodies()[1]), "hello world\n");
       }},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.File);
    TqxStringList Source;
    LoadStringsFromFile(std::string(QX_MAIL_TEST_DATA) + "/" + Case.File, Source);
    // Reports a sample file that gave no lines here, before the checks fail in less obvious ways.
    ASSERT_FALSE(Source.Empty());
    TqxMailMessage M;
    TAttachmentSink Sink(M);
    M.ParseMessage(Source);
    Case.Check(M, Sink);
  }
}
