#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/qxUtils.h"
#include "mail/qxMailMessage.h"
#include "mail/tests/qxMailMessageTestUtils.h"

using namespace qx;
using qx::test::KindOf;
using qx::test::TAttachmentSink;

namespace {

// Serves attachment data by file name while a message is built.
class TAttachmentSource {
public:
  TAttachmentSource(TqxMailMessage& AMessage, std::map<std::string, std::string> AData) : FData(std::move(AData)) {
    AMessage.OnLoadAttachment = [this](TqxMailMessage*, TqxAttachmentBody* ABody, TqxStream*& AStream) {
      auto It = FData.find(ABody->FileName());
      if (It == FData.end()) return;
      FStreams.push_back(std::make_unique<TqxMemoryStream>(It->second));
      AStream = FStreams.back().get();
      AStream->SetPosition(0);
    };
  }

private:
  std::map<std::string, std::string> FData;
  std::vector<std::unique_ptr<TqxMemoryStream>> FStreams;
};

const std::string Binary = [] {
  std::string Result;
  for (int I = 0; I < 600; ++I) Result += char(I * 7 % 256);
  return Result;
}();

}  // namespace

TEST(MailMessageBuild, MultipartMessageParsesBackToTheSameTree) {
  TqxMailMessage Built;
  Built.SetCharSet("utf-8");
  Built.From().SetName("J\xC3\xBCrgen M\xC3\xBCller");
  Built.From().SetEmail("juergen@example.de");
  Built.ToList().Add("Bob <bob@example.net>");
  Built.ToList().Add("carol@example.net");
  Built.SetSubject("Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen");
  Built.SetPriority(TqxMessagePriority::mpHigh);
  Built.SetMessageID("<build-1@example.de>");
  Built.SetContentType("multipart/mixed");

  auto* Text = Built.Bodies().Add<TqxTextBody>();
  Text->SetContentType("text/plain");
  Text->SetCharSet("utf-8");
  Text->SetStrings({"Hallo,", "sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F" "e.", ""});
  auto* Alternative = Built.Bodies().Add<TqxMultipartBody>();
  Alternative->SetContentType("multipart/alternative");
  auto* Plain = Alternative->Bodies().Add<TqxTextBody>();
  Plain->SetContentType("text/plain");
  Plain->SetCharSet("us-ascii");
  Plain->SetStrings({"plain"});
  auto* Html = Alternative->Bodies().Add<TqxTextBody>();
  Html->SetContentType("text/html");
  Html->SetCharSet("us-ascii");
  Html->SetStrings({"<p>html</p>"});
  auto* File = Built.Bodies().Add<TqxAttachmentBody>();
  File->SetContentType("application/octet-stream");
  File->SetFileName("data.bin");
  File->SetContentID("data@example.de");
  TAttachmentSource Source(Built, {{"data.bin", Binary}});

  TqxStringList Lines;
  Built.BuildMessage(Lines);
  EXPECT_NE(Alternative->Boundary(), Built.Boundary());

  TqxMailMessage Parsed;
  TAttachmentSink Sink(Parsed);
  Parsed.ParseMessage(Lines);
  EXPECT_EQ(Parsed.Subject(), Built.Subject());
  EXPECT_EQ(Parsed.From().Name(), Built.From().Name());
  EXPECT_EQ(Parsed.From().Email(), "juergen@example.de");
  ASSERT_EQ(Parsed.ToList().Count(), 2);
  EXPECT_EQ(Parsed.ToList()[0]->Email(), "bob@example.net");
  EXPECT_EQ(Parsed.Priority(), TqxMessagePriority::mpHigh);
  EXPECT_EQ(Parsed.MessageID(), "<build-1@example.de>");
  EXPECT_EQ(Parsed.Boundary(), Built.Boundary());

  ASSERT_EQ(Parsed.Bodies().Count(), 3);
  auto* ParsedText = dynamic_cast<TqxTextBody*>(Parsed.Bodies()[0]);
  ASSERT_NE(ParsedText, nullptr);
  EXPECT_EQ(ParsedText->Strings(), Text->Strings());
  // Eight-bit text was given an encoding that carries it.
  EXPECT_NE(ParsedText->Encoding(), TqxEncodeMethod::cmNone);
  auto* ParsedAlternative = dynamic_cast<TqxMultipartBody*>(Parsed.Bodies()[1]);
  ASSERT_NE(ParsedAlternative, nullptr);
  EXPECT_EQ(ParsedAlternative->ContentType(), "multipart/alternative");
  ASSERT_EQ(ParsedAlternative->Bodies().Count(), 2);
  EXPECT_EQ(dynamic_cast<TqxTextBody*>(ParsedAlternative->Bodies()[0])->Strings(), (TqxStringList{"plain"}));
  EXPECT_EQ(dynamic_cast<TqxTextBody*>(ParsedAlternative->Bodies()[1])->Strings(), (TqxStringList{"<p>html</p>"}));
  EXPECT_EQ(ParsedAlternative->Bodies()[1]->ContentType(), "text/html");
  auto* ParsedFile = dynamic_cast<TqxAttachmentBody*>(Parsed.Bodies()[2]);
  ASSERT_NE(ParsedFile, nullptr);
  EXPECT_EQ(ParsedFile->FileName(), "data.bin");
  EXPECT_EQ(ParsedFile->ContentID(), "data@example.de");
  EXPECT_EQ(ParsedFile->GetEncoding(), TqxEncodeMethod::cmBase64);
  EXPECT_EQ(Sink.Data(ParsedFile), Binary);

  // Every position points at the lines that were written for the body.
  for (int I = 0; I < Parsed.Bodies().Count(); ++I) {
    const TqxMessageBody* Body = Parsed.Bodies()[I];
    EXPECT_EQ(Lines[Body->HeaderStart() - 1], "--" + Parsed.Boundary());
    EXPECT_EQ(Lines[Body->EncodedStart() - 1], "");
  }
}

TEST(MailMessageBuild, SinglePartMessageCarriesTheBodyHeaderInTheMessageHeader) {
  TqxMailMessage Built;
  Built.SetSubject("plain");
  auto* Text = Built.Bodies().Add<TqxTextBody>();
  Text->SetStrings({"line one", "line two"});
  TqxStringList Lines;
  Built.BuildMessage(Lines);

  TqxMailMessage Parsed;
  Parsed.ParseMessage(Lines);
  EXPECT_EQ(Parsed.MessageFormat(), TqxMessageFormat::mfMIME);
  EXPECT_EQ(Parsed.ContentType(), "text/plain");
  EXPECT_EQ(Parsed.CharSet(), "iso-8859-1");
  ASSERT_EQ(Parsed.Bodies().Count(), 1);
  EXPECT_EQ(dynamic_cast<TqxTextBody*>(Parsed.Bodies()[0])->Strings(), Text->Strings());
  EXPECT_EQ(Parsed.Bodies()[0]->EncodedLines(), 2);
  EXPECT_EQ(Parsed.Bodies()[0]->EncodedSize(), 20);
}

TEST(MailMessageBuild, UueFormatFramesAttachmentsWithBeginAndEnd) {
  TqxMailMessage Built;
  Built.SetMessageFormat(TqxMessageFormat::mfUUencode);
  Built.SetSubject("old style");
  Built.Bodies().Add<TqxTextBody>()->SetStrings({"See attached."});
  Built.Bodies().Add<TqxAttachmentBody>()->SetFileName("hello.bin");
  TAttachmentSource Source(Built, {{"hello.bin", Binary}});
  TqxStringList Lines;
  Built.BuildMessage(Lines);
  EXPECT_EQ(Lines.IndexOf("begin 644 hello.bin") >= 0, true);
  EXPECT_EQ(Lines.IndexOf("MIME-Version: 1.0"), -1);

  TqxMailMessage Parsed;
  TAttachmentSink Sink(Parsed);
  Parsed.ParseMessage(Lines);
  EXPECT_EQ(Parsed.MessageFormat(), TqxMessageFormat::mfUUencode);
  ASSERT_EQ(Parsed.Bodies().Count(), 2);
  EXPECT_EQ(dynamic_cast<TqxTextBody*>(Parsed.Bodies()[0])->Strings(), (TqxStringList{"See attached."}));
  auto* File = dynamic_cast<TqxAttachmentBody*>(Parsed.Bodies()[1]);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->FileName(), "hello.bin");
  EXPECT_EQ(Sink.Data(File), Binary);
}

TEST(MailMessageBuild, HeaderEncodingExtensionsAddRfc2231Names) {
  TqxMailMessage Built;
  Built.SetCharSet("utf-8");
  Built.SetUseHeaderEncodingExtensions(true);
  Built.Bodies().Add<TqxTextBody>()->SetStrings({"x"});
  Built.Bodies().Add<TqxAttachmentBody>()->SetFileName("\xC3\xBC" "bersicht.txt");
  TqxStringList Lines;
  Built.BuildMessage(Lines);
  const std::string Text = Lines.Text();
  EXPECT_NE(Text.find("filename*"), std::string::npos);
  EXPECT_NE(Text.find("name*"), std::string::npos);

  TqxMailMessage Parsed;
  Parsed.ParseMessage(Lines);
  ASSERT_EQ(Parsed.Bodies().Count(), 2);
  EXPECT_EQ(dynamic_cast<TqxAttachmentBody*>(Parsed.Bodies()[1])->FileName(), "\xC3\xBC" "bersicht.txt");
}

TEST(MailMessageBuild, GeneratedBoundaryIsMarkAndDigits) {
  const std::string Boundary = TqxMailMessage::GenerateBoundary();
  ASSERT_EQ(Boundary.rfind("Mark=_", 0), 0u);
  ASSERT_GT(Boundary.size(), 6u);
  EXPECT_EQ(Boundary.find_first_not_of("0123456789", 6), std::string::npos);
}
