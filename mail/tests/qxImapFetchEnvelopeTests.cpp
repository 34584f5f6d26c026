#include "mail/qxImapFetchEnvelope.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/tests/qxMailMessageTestUtils.h"

using namespace qx;
using qx::test::Lines;

namespace {

std::string Envelope(const TqxStringList& ALines) {
  const TqxHeaderIndex Header(ALines, 0, ALines.Count());
  std::string Out;
  TqxImap4FetchEnvelope::Append(Out, Header);
  return Out;
}

}  // namespace

TEST(ImapFetchEnvelope, JohnSmithExample) {
  EXPECT_EQ(Envelope(Lines("From: John Smith <jsmith@mailhost>\nDate: Mon, 7 Feb 1994 21:52:25 -0800\n\nbody\n")),
            "(\"Mon, 7 Feb 1994 21:52:25 -0800\" NIL ((\"John Smith\" NIL \"jsmith\" \"mailhost\")) "
            "((\"John Smith\" NIL \"jsmith\" \"mailhost\")) ((\"John Smith\" NIL \"jsmith\" \"mailhost\")) "
            "NIL NIL NIL NIL NIL)");
}

TEST(ImapFetchEnvelope, FieldsAndNilRules) {
  const std::string A = "((NIL NIL \"a\" \"x.org\"))";
  const struct {
    const char* Name;
    const char* Header;
    std::string Expected;
  } Cases[] = {
      {"no fields", "X-Other: 1\n\n", "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"every field its own",
       "From: a@x.org\nSender: s@x.org\nReply-To: r@x.org\nTo: t@x.org\nCc: c@x.org\nBcc: b@x.org\n"
       "Message-ID: <m@x.org>\nIn-Reply-To: <p@x.org>\nSubject: S\nDate: D\n\n",
       "(\"D\" \"S\" " + A + " ((NIL NIL \"s\" \"x.org\")) ((NIL NIL \"r\" \"x.org\")) ((NIL NIL \"t\" \"x.org\")) "
       "((NIL NIL \"c\" \"x.org\")) ((NIL NIL \"b\" \"x.org\")) \"<p@x.org>\" \"<m@x.org>\")"},
      {"sender and reply-to absent or empty are the from list", "From: a@x.org\nSender:\nReply-To:  \n\n",
       "(NIL NIL " + A + " " + A + " " + A + " NIL NIL NIL NIL NIL)"},
      {"a reply-to of nothing but commas is empty too", "From: a@x.org\nReply-To: ,\n\n",
       "(NIL NIL " + A + " " + A + " " + A + " NIL NIL NIL NIL NIL)"},
      {"an empty subject is an empty string, an absent one NIL", "Subject:\n\n",
       "(NIL \"\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"values are trimmed and unfolded, inner blanks kept", "Subject:  two  spaces \nDate: Mon,\n 7 Feb\n\n",
       "(\"Mon, 7 Feb\" \"two  spaces\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"quotes and backslashes are escaped, so no field can be forged",
       "Subject: x\" ((NIL NIL \"boss\" \"corp\")) \\\n\n",
       "(NIL \"x\\\" ((NIL NIL \\\"boss\\\" \\\"corp\\\")) \\\\\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"8-bit text goes out as a literal", "Subject: M\xC3\xA4rz\n\n",
       "(NIL {5}\r\nM\xC3\xA4rz NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"encoded words stay as they are", "Subject: =?utf-8?q?a?=\n =?utf-8?q?b?=\n\n",
       "(NIL \"=?utf-8?q?a?= =?utf-8?q?b?=\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"the first of repeated fields", "Subject: one\nsubject: two\n\n",
       "(NIL \"one\" NIL NIL NIL NIL NIL NIL NIL NIL)"},
      {"only the header counts", "\nFrom: a@x.org\n", "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(Envelope(Lines(Case.Header)), Case.Expected);
  }
}
