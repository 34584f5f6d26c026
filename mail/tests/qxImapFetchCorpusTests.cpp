#include "mail/qxImapFetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace qx;

// Each NAME.eml in the folder has a NAME.expected beside it: blocks that
// start with a line "== ITEM" (a FETCH item as a client writes it) followed
// by the rendering, its CR LF pairs written as plain line breaks and one
// more line break closing the block.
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

// The rendering of one item as the FETCH command assembles it.
std::string Render(const TqxStringList& ALines, const TqxImap4FetchItem& AItem) {
  TqxMemoryStream Stream;
  TqxImap4FetchBody Body;
  const std::string& Name = AItem.Name;
  if (Name == "BODY" || Name == "BODY.PEEK") {
    const std::string ItemName = "BODY[" + AItem.Section + "]";
    if (AItem.PartialLength > 0)
      Body.BuildPartial(ALines, ItemName + "<" + std::to_string(AItem.PartialStart) + ">", Stream,
                        AItem.PartialLength, AItem.PartialStart, AItem.Section);
    else
      Body.Build(ALines, ItemName, Stream, AItem.Section);
  } else if (Name == "RFC822") {
    Body.Build(ALines, "RFC822", Stream);
  } else if (Name == "RFC822.HEADER") {
    Body.Build(ALines, "RFC822.HEADER", Stream, "HEADER");
  } else if (Name == "RFC822.TEXT") {
    Body.Build(ALines, "RFC822.TEXT", Stream, "TEXT");
  } else if (Name == "ENVELOPE") {
    TqxImap4FetchEnvelope::Build(ALines, Stream);
  } else if (Name == "BODYSTRUCTURE") {
    TqxImap4FetchBodyStructure::Build(ALines, Stream);
  }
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
      ASSERT_EQ(Items.Count(), 1);
      EXPECT_EQ(Render(Source, Items[0]), Block.Rendering);
    }
  }
}
