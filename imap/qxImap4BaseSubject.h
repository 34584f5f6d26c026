#pragma once

#include <string>
#include <string_view>

// The base subject of RFC 5256 section 2.1, which SORT (SUBJECT) and both
// THREAD algorithms compare: the subject without the "Re:", "Fwd:",
// "[list]" and "(fwd)" that replies and forwards add. Any thread.
namespace qx {

struct TqxImap4BaseSubject {
  // The base subject as written (compare it with Imap4SubjectKey).
  std::string Text;
  // A reply or forward marker was taken off: "re:", "fw:", "fwd:",
  // "(fwd)" or "[fwd: ...]" (what REFERENCES threading step 5 asks).
  bool ReplyOrForward = false;
};

// Steps 2 to 6 over an already decoded (UTF-8) subject; step 1's white
// space rules are applied here too.
TqxImap4BaseSubject Imap4BaseSubject(std::string_view ADecodedSubject);

// A raw Subject field value with its RFC 2047 encoded words decoded to
// UTF-8, as SEARCH decodes it.
std::string DecodeImap4Subject(std::string_view ARawValue);

// The base subject folded for the i;ascii-casemap comparison RFC 5256
// names: equal keys are equal subjects, and byte order is sort order.
std::string Imap4SubjectKey(std::string_view ABaseSubject);

}  // namespace qx
