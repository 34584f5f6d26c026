#include "mail/qxImapFetchBodyStructure.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/tests/qxImapFetchTestUtils.h"

using namespace qx;
using qx::test::Lines;
using qx::test::RenderFetch;

namespace {

std::string Structure(const std::string& ASource) { return RenderFetch(Lines(ASource), "BODYSTRUCTURE"); }

const std::string DefaultText = "\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\"";

}  // namespace

TEST(ImapFetchBodyStructure, RfcExamples) {
  EXPECT_EQ(Structure("Content-Type: text/plain; charset=us-ascii\n\nHello\nWorld\n"),
            "BODYSTRUCTURE (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7BIT\" 14 2 NIL NIL NIL NIL)");
  // 78 + 22 bytes of base64 lines: an attachment of 100 bytes.
  const std::string Source = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"xyz\"\n\n--xyz\n"
                             "Content-Type: text/plain; charset=us-ascii\n\nHello\nWorld\n\n--xyz\n"
                             "Content-Type: application/octet-stream; name=\"a.bin\"\n"
                             "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"a.bin\"\n\n" +
                             std::string(76, 'A') + "\n" + std::string(22, 'B') + "\n--xyz--\n";
  EXPECT_EQ(Structure(Source),
            "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7BIT\" 14 2 NIL NIL NIL NIL)"
            "(\"application\" \"octet-stream\" (\"name\" \"a.bin\") NIL NIL \"base64\" 100 NIL "
            "(\"attachment\" (\"filename\" \"a.bin\")) NIL NIL) \"mixed\" (\"boundary\" \"xyz\") NIL NIL NIL)");
}

TEST(ImapFetchBodyStructure, Shapes) {
  const struct {
    const char* Name;
    std::string Source;
    std::string Expected;
  } Cases[] = {
      {"no Content-Type: the RFC 2045 default", "Subject: s\n\nx\n", "(" + DefaultText + " 3 1 NIL NIL NIL NIL)"},
      {"an empty body has a part all the same", "Subject: s\n\n", "(" + DefaultText + " 0 0 NIL NIL NIL NIL)"},
      {"a Content-Type that does not parse is the default too", "Content-Type: text\n\nx\n",
       "(" + DefaultText + " 3 1 NIL NIL NIL NIL)"},
      {"the encoding as the header writes it", "Content-Type: text/plain\nContent-Transfer-Encoding: 8Bit\n\n\xE9\n",
       "(\"text\" \"plain\" NIL NIL NIL \"8Bit\" 3 1 NIL NIL NIL NIL)"},
      {"no invented name or disposition",
       "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\nContent-ID: <c1@x>\n"
       "Content-Description: The report\n\nQUJD\n",
       "(\"application\" \"pdf\" NIL \"<c1@x>\" \"The report\" \"base64\" 6 NIL NIL NIL NIL)"},
      {"extension data where the header has it",
       "Content-Type: text/csv\nContent-MD5: Q2hlY2s=\nContent-Disposition: inline; filename=f.csv\n"
       "Content-Language: en, de\nContent-Location: http://x.org/f.csv\n\na,b\n",
       "(\"text\" \"csv\" NIL NIL NIL \"7BIT\" 5 1 \"Q2hlY2s=\" (\"inline\" (\"filename\" \"f.csv\")) (\"en\" \"de\") "
       "\"http://x.org/f.csv\")"},
      {"a multipart of one part stays a multipart",
       "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: text/plain\n\nx\n--o--\n",
       "((\"text\" \"plain\" NIL NIL NIL \"7BIT\" 1 0 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"o\") NIL NIL NIL)"},
      {"a part without Content-Type, and the type parameter of a multipart",
       "Content-Type: multipart/related; type=\"text/html\"; boundary=r\n\n--r\n\n<p>\n\n--r\n"
       "Content-Type: image/gif\n\nR0\n--r--\n",
       "((" + DefaultText + " 5 1 NIL NIL NIL NIL)(\"image\" \"gif\" NIL NIL NIL \"7BIT\" 2 NIL NIL NIL NIL) "
       "\"related\" (\"type\" \"text/html\" \"boundary\" \"r\") NIL NIL NIL)"},
      {"nested multiparts, delimiters with transport padding",
       "Content-Type: multipart/mixed; boundary=o\n\n--o \nContent-Type: multipart/alternative; boundary=i\n\n"
       "--i\t\n\nx\n--i--\n--o\n\ny\n--o-- \n",
       "(((" + DefaultText + " 1 0 NIL NIL NIL NIL) \"alternative\" (\"boundary\" \"i\") NIL NIL NIL)(" +
           DefaultText + " 1 0 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"o\") NIL NIL NIL)"},
      {"a digest's parts are messages by default",
       "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: in\n\nbody\n--d--\n",
       "((\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 19 (NIL \"in\" NIL NIL NIL NIL NIL NIL NIL NIL) (" + DefaultText +
           " 4 0 NIL NIL NIL NIL) 2 NIL NIL NIL NIL) \"digest\" (\"boundary\" \"d\") NIL NIL NIL)"},
      {"a multipart without delimiters has an empty part",
       "Content-Type: multipart/mixed; boundary=zz\n\nno parts here\n",
       "((" + DefaultText + " 0 0 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"zz\") NIL NIL NIL)"},
      {"a multipart without a boundary too", "Content-Type: multipart/mixed\n\n--x\n\nhi\n--x--\n",
       "((" + DefaultText + " 0 0 NIL NIL NIL NIL) \"mixed\" NIL NIL NIL NIL)"},
      {"a forged string in a parameter stays one string",
       "Content-Type: text/plain; name=\"a\\\" NIL) (\\\"x\"\n\nx\n",
       "(\"text\" \"plain\" (\"name\" \"a\\\" NIL) (\\\"x\") NIL NIL \"7BIT\" 3 1 NIL NIL NIL NIL)"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Structure(Case.Source), "BODYSTRUCTURE " + Case.Expected);
  }
}

TEST(ImapFetchBodyStructure, Body_IsTheNonExtensibleForm) {
  EXPECT_EQ(RenderFetch(Lines("Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: message/rfc822\n"
                              "Content-Disposition: inline\n\nSubject: s\n\nx\n--o\n\ny\n--o--\n"),
                        "BODY"),
            "BODY ((\"message\" \"rfc822\" NIL NIL NIL \"7BIT\" 15 (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL) (" +
                DefaultText + " 1 0) 2)(" + DefaultText + " 1 0) \"mixed\")");
}
