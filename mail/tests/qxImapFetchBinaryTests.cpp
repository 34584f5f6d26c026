// BINARY[...] and BINARY.SIZE[...] (RFC 3516): parts with their transfer
// encoding undone, and the decoder they use.

#include "mail/qxImapFetchBinary.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/qxContentTransferDecoder.h"
#include "mail/tests/qxImapFetchTestUtils.h"

using namespace qx;
using qx::test::Lines;
using qx::test::Literal;
using qx::test::RenderFetch;

namespace {

// One part in each encoding there is, an empty one and a nested multipart.
const TqxStringList Parts = Lines(
    "Subject: parts\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n"
    "\n"
    "--b\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: Quoted-Printable\n"
    "\n"
    "caf=C3=A9 au=\n"
    " lait=3D\n"
    "--b\n"
    "Content-Type: application/octet-stream\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "AAEC\n"
    "Aw==\n"
    "--b\n"
    "Content-Type: text/plain\n"
    "Content-Transfer-Encoding: x-uuencode\n"
    "\n"
    "begin 644 x\n"
    "--b\n"
    "Content-Type: application/octet-stream\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "--b\n"
    "Content-Type: multipart/alternative; boundary=\"c\"\n"
    "\n"
    "--c\n"
    "Content-Transfer-Encoding: 8bit\n"
    "\n"
    "plain\n"
    "--c--\n"
    "--b--\n");

const std::string Nul3 = std::string("\0\1\2\3", 4);

TEST(ImapFetchBinary, Sections_DecodedAsEachPartSays) {
  const struct {
    const char* Name;
    const char* Items;
    std::string Expected;
  } Cases[] = {
      {"quoted-printable, soft break joined", "BINARY.PEEK[1]", Literal("BINARY[1]", "caf\xC3\xA9 au lait=")},
      {"base64 over lines, NUL: literal8", "BINARY[2]", "BINARY[2] ~{4}\r\n" + Nul3},
      {"range of decoded bytes", "BINARY.PEEK[2]<1.2>", Literal("BINARY[2]<1>", "\1\2")},
      {"range past the end", "BINARY.PEEK[2]<9.2>", Literal("BINARY[2]<9>", "")},
      {"empty part", "BINARY.PEEK[4]", Literal("BINARY[4]", "")},
      {"multipart as stored", "BINARY.PEEK[5]", Literal("BINARY[5]", "--c\r\nContent-Transfer-Encoding: 8bit\r\n\r\nplain\r\n--c--")},
      {"8bit identity inside", "BINARY.PEEK[5.1]", Literal("BINARY[5.1]", "plain")},
      {"beyond the last part", "BINARY.PEEK[9]", "BINARY[9] \"\""},
      {"sizes", "(BINARY.SIZE[1] BINARY.SIZE[2] BINARY.SIZE[4] BINARY.SIZE[9])",
       "BINARY.SIZE[1] 14 BINARY.SIZE[2] 4 BINARY.SIZE[4] 0 BINARY.SIZE[9] 0"},
      {"whole message as stored", "BINARY.PEEK[]<0.15>", Literal("BINARY[]<0>", "Subject: parts\r")},
      // A section-binary is a part path alone.
      {"MIME refused", "BINARY.PEEK[1.MIME]", "BAD"},
      {"HEADER refused", "BINARY[HEADER]", "BAD"},
      {"no range on SIZE", "BINARY.SIZE[1]<0.1>", "BAD"},
      {"SIZE needs a section", "BINARY.SIZE", "BAD"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(RenderFetch(Parts, Case.Items), Case.Expected);
  }
}

TEST(ImapFetchBinary, UnknownEncoding_RaisesForFetchAndSize) {
  EXPECT_THROW(RenderFetch(Parts, "BINARY.PEEK[3]"), EqxUnknownTransferEncoding);
  EXPECT_THROW(RenderFetch(Parts, "BINARY.SIZE[3]"), EqxUnknownTransferEncoding);
  // BODY[] of the same part needs no decoding.
  EXPECT_EQ(RenderFetch(Parts, "BODY.PEEK[3]"), Literal("BODY[3]", "begin 644 x"));
}

TEST(ImapFetchBinary, SetsSeenExceptPeek) {
  TqxImap4FetchList Items;
  ASSERT_TRUE(Items.Parse("(BINARY.PEEK[1] BINARY.SIZE[1])"));
  EXPECT_FALSE(Items.SetsSeen());
  EXPECT_TRUE(Items.ContainsBinary());
  ASSERT_TRUE(Items.Parse("BINARY[1]"));
  EXPECT_TRUE(Items.SetsSeen());
  ASSERT_TRUE(Items.Parse("BODY[1]"));
  EXPECT_FALSE(Items.ContainsBinary());
}

TEST(ContentTransferDecoder, Encodings) {
  const struct {
    const char* Encoding;
    std::string Body;
    std::string Decoded;
  } Cases[] = {
      {"", "as is=3D\r\n", "as is=3D\r\n"},
      {"7BIT", "a\r\nb", "a\r\nb"},
      {"binary", std::string("\0x", 2), std::string("\0x", 2)},
      {"BASE64", "aGVs\r\nbG8=\r\n", "hello"},
      // Decoding stops at the first byte outside the alphabet.
      {"base64", "aGVs*bG8=", "hel"},
      {"quoted-printable", "a=3Db=\r\nc\r\nd", "a=bc\r\nd"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Encoding);
    EXPECT_TRUE(TqxContentTransferDecoder::IsKnown(Case.Encoding));
    EXPECT_EQ(TqxContentTransferDecoder::Decode(Case.Encoding, Case.Body), Case.Decoded);
  }
  EXPECT_FALSE(TqxContentTransferDecoder::IsKnown("x-uuencode"));
  EXPECT_THROW(TqxContentTransferDecoder::Decode("x-gzip", "abc"), EqxUnknownTransferEncoding);
}

}  // namespace
