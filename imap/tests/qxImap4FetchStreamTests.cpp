// A FETCH response sent from a message file must be, byte for byte, the
// one rendered from the message's lines; files the lines would change go
// through the lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "imap/qxImap4FetchStream.h"
#include "imap/qxImap4MessageFile.h"
#include "mail/qxImapFetchList.h"
#include "mail/qxImapFetchRenderer.h"
#include "testing/qxTempDir.h"

namespace qx::test {
namespace {

class FetchStreamTest : public ::testing::Test {
protected:
  std::string WriteFile(const std::string& AText) {
    const std::string Path = Temp / ("m" + std::to_string(++FCount));
    std::ofstream(Path, std::ios::binary) << AText;
    return Path;
  }

  TTempDir Temp;

private:
  int FCount = 0;
};

TEST_F(FetchStreamTest, OpenWireForm_TakesOnlyTextTheLinesGiveBackUnchanged) {
  const struct {
    const char* Name;
    std::string Text;
    bool Opens;
    int64_t BodyBegin;
    bool Nul;
  } Cases[] = {
      {"crlf message", "A: b\r\n\r\nbody\r\n", true, 8, false},
      {"empty", "", true, 0, false},
      {"header only", "A: b\r\nC: d\r\n", true, 12, false},
      {"starts with the blank line", "\r\nbody\r\n", true, 2, false},
      {"blank line last", "A: b\r\n\r\n", true, 8, false},
      {"nul in body", std::string("A: b\r\n\r\nx\0y\r\n", 13), true, 8, true},
      {"bare lf", "A: b\n\nbody\n", false, 0, false},
      {"one bare lf among crlf", "A: b\r\n\r\nbo\ndy\r\n", false, 0, false},
      {"lone cr", "A: b\r\n\r\nbo\rdy\r\n", false, 0, false},
      {"cr cr lf", "A: b\r\r\n", false, 0, false},
      {"no final line break", "A: b\r\n\r\nbody", false, 0, false},
      {"ends with cr", "A: b\r\n\r\nbody\r", false, 0, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto File = TqxImap4MessageFile::OpenWireForm(WriteFile(C.Text));
    ASSERT_EQ(File != nullptr, C.Opens);
    if (!File) continue;
    EXPECT_EQ(File->Size(), int64_t(C.Text.size()));
    EXPECT_EQ(File->BodyBegin(), C.BodyBegin);
    EXPECT_EQ(File->HoldsNul(), C.Nul);
  }
  EXPECT_EQ(TqxImap4MessageFile::OpenWireForm(Temp / "missing"), nullptr);
}

// A file that has not changed for a while is checked once: the next opens
// take what the pass found, until it is replaced. A file changed just now
// is checked every time (its times cannot yet tell it from a rewrite).
TEST_F(FetchStreamTest, OpenWireForm_ChecksASettledFileOnce_UntilItIsReplaced) {
  struct TAge {
    ~TAge() { TqxImap4MessageFile::SetSettledAge(TqxImap4MessageFile::cDefaultSettledAge); }
  } RestoreAge;
  const struct {
    const char* Name;
    std::string Text;
    std::string Replacement;
  } Cases[] = {
      {"wire form, then bare lf", "A: b\r\n\r\nbody\r\n", "A: b\n\nbody\n\n\n\n"},
      {"bare lf, then wire form", "A: b\n\nbody\n\n\n\n", "A: b\r\n\r\nbody\r\n"},
      {"nul, then another header", std::string("A: b\r\n\r\nx\0y\r\n", 13), "AB: cd\r\n\r\nxy\r\n"},
  };
  const auto Outcome = [](const std::string& APath) {
    const auto File = TqxImap4MessageFile::OpenWireForm(APath);
    return File ? std::to_string(File->Size()) + "/" + std::to_string(File->BodyBegin()) + "/" +
                      std::to_string(File->HoldsNul())
                : std::string("lines");
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TqxImap4MessageFile::SetSettledAge(0);
    const std::string Path = WriteFile(C.Text);
    const std::string Fresh = Outcome(Path);
    const uint64_t Scans = TqxImap4MessageFile::Scans();
    EXPECT_EQ(Outcome(Path), Fresh);
    EXPECT_EQ(Outcome(Path), Fresh);
    EXPECT_EQ(TqxImap4MessageFile::Scans(), Scans);
    // Another file in its place, as a store renames one in: checked anew.
    std::filesystem::rename(WriteFile(C.Replacement), Path);
    const std::string Replaced = Outcome(Path);
    EXPECT_NE(Replaced, Fresh);
    EXPECT_EQ(Replaced, Outcome(WriteFile(C.Replacement)));
    EXPECT_EQ(TqxImap4MessageFile::Scans(), Scans + 2);
    // Just written, under the default age: every open checks.
    TqxImap4MessageFile::SetSettledAge(TqxImap4MessageFile::cDefaultSettledAge);
    const std::string Recent = WriteFile(C.Text);
    EXPECT_EQ(Outcome(Recent), Fresh);
    EXPECT_EQ(Outcome(Recent), Fresh);
    EXPECT_EQ(TqxImap4MessageFile::Scans(), Scans + 4);
  }
}

TEST_F(FetchStreamTest, Response_EqualsTheRenderingFromLines) {
  // Longer than a chunk, so that ranges cross chunk ends.
  std::string Long = "Subject: long\r\nFrom: a@b.c\r\n\r\n";
  for (int I = 0; Long.size() < 3 * size_t(TqxImap4FetchStream::cChunkSize) / 2; ++I)
    Long += std::string(70, char('a' + I % 26)) + "\r\n";
  const struct {
    const char* Name;
    std::string Text;
  } Texts[] = {
      {"plain", "Subject: hi\r\nFrom: a@b.c\r\n\r\nline one\r\n\r\nline three\r\n"},
      {"header only", "Subject: hi\r\n"},
      {"starts with the blank line", "\r\nbody only\r\n"},
      {"empty", ""},
      {"long", Long},
  };
  const char* const ItemLists[] = {
      "BODY[]",
      "BODY.PEEK[]",
      "RFC822",
      "RFC822.HEADER",
      "RFC822.TEXT",
      "BODY.PEEK[HEADER]",
      "BODY.PEEK[TEXT]",
      "BODY.PEEK[]<0.10>",
      "BODY.PEEK[]<5.300000>",
      "BODY.PEEK[]<262140.9>",
      "BODY.PEEK[]<99999999.5>",
      "BODY.PEEK[TEXT]<3.4>",
      "BODY.PEEK[HEADER]<4.1000>",
      "BINARY.PEEK[]",
      "BINARY[]<2.7>",
      "(BINARY.SIZE[] BINARY.PEEK[])",
      "(UID FLAGS RFC822.SIZE INTERNALDATE BODY.PEEK[])",
      "(BODY.PEEK[HEADER] BODY.PEEK[TEXT] FLAGS)",
      "(ENVELOPE BODYSTRUCTURE BODY BODY.PEEK[])",
  };
  for (const auto& T : Texts) {
    TqxStringList Lines;
    Lines.SetText(T.Text);
    const std::string Path = WriteFile(T.Text);
    for (const char* ItemText : ItemLists) {
      for (const bool Owed : {false, true}) {
        SCOPED_TRACE(std::string(T.Name) + " / " + ItemText + (Owed ? " / owed FLAGS UID" : ""));
        TqxImap4FetchList Items;
        ASSERT_TRUE(Items.Parse(ItemText));
        TqxImap4FetchMessageInfo Info;
        Info.SequenceNumber = 7;
        Info.UID = 42;
        Info.Flags = "\\Seen $Work";
        Info.InternalDate = "17-Jul-1996 02:44:25 -0700";

        TqxImap4FetchMessage FromLines(Lines, Info);
        TqxMemoryStream Expected;
        TqxImap4FetchRenderer::Render(Items, FromLines, Expected, Owed, Owed);

        // The structure values as a cache keeps them once rendered.
        const TqxImap4FetchStructureTexts Cached = FromLines.StructureTexts();
        ASSERT_TRUE(TqxImap4FetchStream::Serves(Items, Cached));
        auto Stream = TqxImap4FetchStream::Create(Items, Info, Cached, 0, TqxImap4MessageFile::OpenWireForm(Path),
                                                  Owed, Owed);
        ASSERT_NE(Stream, nullptr);
        const std::string Streamed = Stream->ToString();
        EXPECT_TRUE(Streamed == Expected.ToString()) << Streamed << "\n---\n" << Expected.ToString();
      }
    }
  }
}

TEST_F(FetchStreamTest, Serves_OnlyItemsAnsweredWithoutTheTextInMemory) {
  TqxImap4FetchStructureTexts None;
  TqxImap4FetchStructureTexts Cached;
  Cached.Envelope = "(NIL)";
  const struct {
    const char* Items;
    bool WithCache;
    bool Serves;
  } Cases[] = {
      {"BODY.PEEK[]", false, true},
      {"(ENVELOPE BODY.PEEK[])", true, true},
      {"(ENVELOPE BODY.PEEK[])", false, false},
      {"(BODYSTRUCTURE BODY.PEEK[])", true, false},
      {"(FLAGS UID)", false, false},
      {"RFC822.SIZE", false, false},
      {"BODY.PEEK[1]", false, false},
      {"BODY.PEEK[HEADER.FIELDS (FROM)]", false, false},
      {"(BODY.PEEK[] BODY.PEEK[1.MIME])", false, false},
      {"BINARY.PEEK[1]", false, false},
      {"(BINARY.SIZE[1] BODY.PEEK[])", false, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Items);
    TqxImap4FetchList Items;
    ASSERT_TRUE(Items.Parse(C.Items));
    EXPECT_EQ(TqxImap4FetchStream::Serves(Items, C.WithCache ? Cached : None), C.Serves);
  }
}

TEST_F(FetchStreamTest, Create_BinaryOfTextWithNul_LeftToTheLines) {
  // Whether BINARY needs a literal8 depends on the bytes of its window.
  const std::string Text("A: b\r\n\r\nx\0y\r\n", 13);
  TqxImap4FetchList Binary;
  ASSERT_TRUE(Binary.Parse("BINARY.PEEK[]"));
  EXPECT_EQ(TqxImap4FetchStream::Create(Binary, {}, {}, 0, TqxImap4MessageFile::OpenWireForm(WriteFile(Text)),
                                        false, false),
            nullptr);
  TqxImap4FetchList Body;
  ASSERT_TRUE(Body.Parse("BODY.PEEK[]"));
  auto Stream =
      TqxImap4FetchStream::Create(Body, {}, {}, 0, TqxImap4MessageFile::OpenWireForm(WriteFile(Text)), false, false);
  ASSERT_NE(Stream, nullptr);
  EXPECT_EQ(Stream->ToString(), "* 0 FETCH (BODY[] {13}\r\n" + Text + ")\r\n");
}

}  // namespace
}  // namespace qx::test
