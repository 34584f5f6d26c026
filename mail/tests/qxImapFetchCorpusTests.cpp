#include "mail/qxImapFetchList.h"
#include "mail/qxImapFetchMessage.h"
#include "mail/qxImapFetchRenderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace qx;

// Each NAME.eml in the folder has a NAME.expected beside it, written from
// RFC 3501 and checked against a reference server where the two agree:
// blocks that start with a line "== ITEMS" (the FETCH item argument as a
// client writes it) followed by the rendering, its CR LF pairs written as
// plain line breaks and one more line break closing the block.
namespace {

const std::filesystem::path CorpusDir = std::filesystem::path(QX_MAIL_TEST_DATA) / "fetch";

std::string ReadFile(const std::filesystem::path& APath) {
  std::ifstream File(APath, std::ios::binary);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

struct TExpected {
  std::string Item;
  std::string Rendering;
};

std::vector<TExpected> ReadExpected(const std::filesystem::path& APath) {
  std::vector<TExpected> Result;
  std::istringstream Text(ReadFile(APath));
  std::string Line;
  while (std::getline(Text, Line)) {
    if (Line.starts_with("== ")) {
      Result.push_back({Line.substr(3), {}});
    } else if (!Result.empty()) {
      Result.back().Rendering += Line + "\r\n";
    }
  }
  for (TExpected& Block : Result)
    if (Block.Rendering.size() >= 2) Block.Rendering.resize(Block.Rendering.size() - 2);
  return Result;
}

// What FETCH answers for the items, as the server renders them.
std::string Render(const TqxStringList& ALines, const TqxImap4FetchList& AItems) {
  TqxMemoryStream Stream;
  TqxImap4FetchMessage Message(ALines);
  TqxImap4FetchRenderer::RenderItems(AItems, Message, Stream);
  return Stream.ToString();
}

std::vector<std::filesystem::path> Messages() {
  std::vector<std::filesystem::path> Result;
  for (const auto& Entry : std::filesystem::directory_iterator(CorpusDir))
    if (Entry.path().extension() == ".eml") Result.push_back(Entry.path());
  std::sort(Result.begin(), Result.end());
  return Result;
}

}  // namespace

TEST(ImapFetchCorpus, EveryMessageRendersAsExpected) {
  const auto Files = Messages();
  ASSERT_GE(Files.size(), 8u) << CorpusDir;
  for (const auto& File : Files) {
    SCOPED_TRACE(File.filename().string());
    const auto ExpectedPath = std::filesystem::path(File).replace_extension(".expected");
    ASSERT_TRUE(std::filesystem::exists(ExpectedPath));
    TqxStringList Source;
    Source.SetText(ReadFile(File));
    const auto Blocks = ReadExpected(ExpectedPath);
    EXPECT_FALSE(Blocks.empty());
    for (const TExpected& Block : Blocks) {
      SCOPED_TRACE(Block.Item);
      TqxImap4FetchList Items;
      ASSERT_TRUE(Items.Parse(Block.Item));
      EXPECT_EQ(Render(Source, Items), Block.Rendering);
    }
  }
}

// A 5 MB attachment: 68,421 base64 lines of 76 characters and one of 4,
// after a one-line text part.
TEST(ImapFetchCorpus, LargeAttachment_SizesAndSectionsAreExact) {
  TqxStringList Source{"From: Big <big@example.com>",
                       "Subject: Scans",
                       "MIME-Version: 1.0",
                       "Content-Type: multipart/mixed; boundary=\"big\"",
                       "",
                       "--big",
                       "Content-Type: text/plain; charset=us-ascii",
                       "",
                       "All scans attached.",
                       "--big",
                       "Content-Type: image/tiff; name=\"scans.tif\"",
                       "Content-Transfer-Encoding: base64",
                       "Content-Disposition: attachment; filename=\"scans.tif\"",
                       ""};
  const int HeaderLines = 5;
  const std::string Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string Attachment;
  for (int I = 0; I < 68421; ++I) {
    std::string Line;
    for (int K = 0; K < 76; ++K) Line += Alphabet[size_t(I * 7 + K) % Alphabet.size()];
    Source.Add(Line);
    Attachment += Line + "\r\n";
  }
  Source.Add("QUI=");
  Attachment += "QUI=";
  Source.Add("--big--");
  ASSERT_EQ(Attachment.size(), 5336842u);

  const std::string Whole = Source.Text();
  std::string Text;
  for (int I = HeaderLines; I < Source.Count(); ++I) Text += Source[I] + "\r\n";
  const auto Literal = [](const std::string& AName, const std::string& ABytes) {
    return AName + " {" + std::to_string(ABytes.size()) + "}\r\n" + ABytes;
  };
  const struct {
    const char* Items;
    std::string Expected;
  } Cases[] = {
      {"BODYSTRUCTURE",
       "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7BIT\" 19 0 NIL NIL NIL NIL)"
       "(\"image\" \"tiff\" (\"name\" \"scans.tif\") NIL NIL \"base64\" 5336842 NIL (\"attachment\" "
       "(\"filename\" \"scans.tif\")) NIL NIL) \"mixed\" (\"boundary\" \"big\") NIL NIL NIL)"},
      {"RFC822.SIZE", "RFC822.SIZE " + std::to_string(Whole.size())},
      {"BODY.PEEK[2]", Literal("BODY[2]", Attachment)},
      {"BODY.PEEK[TEXT]", Literal("BODY[TEXT]", Text)},
      {"BODY.PEEK[]", Literal("BODY[]", Whole)},
      {"BODY.PEEK[1]", Literal("BODY[1]", "All scans attached.")},
      {"BODY.PEEK[2]<5336800.100>", Literal("BODY[2]<5336800>", Attachment.substr(5336800))},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Items);
    TqxImap4FetchList Items;
    ASSERT_TRUE(Items.Parse(Case.Items));
    EXPECT_TRUE(Render(Source, Items) == Case.Expected);
  }
}
