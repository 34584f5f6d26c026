// The base subject of RFC 5256 section 2.1, which SORT and THREAD compare.

#include <gtest/gtest.h>

#include "imap/qxImap4BaseSubject.h"

namespace qx::test {
namespace {

TEST(BaseSubjectTest, ReplyAndForwardMarkers_AreTakenOff_AsRfc5256Says) {
  const struct {
    const char* Raw;
    const char* Base;
    bool ReplyOrForward;
  } Cases[] = {
      {"Re: [foo] Fwd: bar (fwd)", "bar", true},
      {"hello", "hello", false},
      {"Re: hello", "hello", true},
      {"RE:hello", "hello", true},
      {"re : hello", "hello", true},
      {"Fw: hello", "hello", true},
      {"FWD: hello", "hello", true},
      {"Re[2]: hello", "hello", true},
      {"Re [2]: hello", "hello", true},
      {"Re: Re: re: hello", "hello", true},
      {"hello (fwd)", "hello", true},
      {"hello (FWD)  (fwd) ", "hello", true},
      {"[fwd: hello]", "hello", true},
      {"[Fwd: Re: hello (fwd)]", "hello", true},
      {"Re: [fwd: [list] hello]", "hello", true},
      // A list tag alone goes only when something is left behind it.
      {"[list] hello", "hello", false},
      {"[list] [other] hello", "hello", false},
      {"[list]", "[list]", false},
      {"[list] Re: hello", "hello", true},
      {"[list] ", "[list]", false},
      // Step 1: folds, tabs and runs of blanks are one space.
      {"  hello\r\n\t world  ", "hello world", false},
      {"Re:\t\tmany   spaces", "many spaces", true},
      // Not markers: a word that starts like one, markers inside the text.
      {"Reply needed", "Reply needed", false},
      {"Fwdx: hello", "Fwdx: hello", false},
      {"Hello Re: world", "Hello Re: world", false},
      {"hello (fwd) world", "hello (fwd) world", false},
      {"Re hello", "Re hello", false},
      {"[unclosed hello", "[unclosed hello", false},
      {"Re: [unclosed: hello", "[unclosed: hello", true},
      {"", "", false},
      {"Re:", "", true},
      {"(fwd)", "", true},
      // Encoded words are decoded before the markers are looked for.
      {"=?utf-8?q?Re=3A_hello?=", "hello", true},
      {"Re: =?ISO-8859-1?Q?caf=E9?=", "caf\xC3\xA9", true},
      {"=?utf-8?b?W2Zvb10gRndkOiBiYXI=?=", "bar", true},
      {"=?utf-8?q?hello?= =?utf-8?q?_world?=", "hello world", false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Raw);
    const TqxImap4BaseSubject Base = Imap4BaseSubject(DecodeImap4Subject(Case.Raw));
    EXPECT_EQ(Base.Text, Case.Base);
    EXPECT_EQ(Base.ReplyOrForward, Case.ReplyOrForward);
  }
}

TEST(BaseSubjectTest, SubjectKey_IgnoresAsciiCaseOnly) {
  EXPECT_EQ(Imap4SubjectKey("Hello World"), Imap4SubjectKey("hELLO wORLD"));
  EXPECT_LT(Imap4SubjectKey("apple"), Imap4SubjectKey("Banana"));
  EXPECT_NE(Imap4SubjectKey("caf\xC3\xA9"), Imap4SubjectKey("caf\xC3\x89"));
}

}  // namespace
}  // namespace qx::test
