#pragma once

#include <memory>
#include <string_view>

#include "imap/qxImapUtils.h"
#include "imap/qxPCRE.h"

// Regular expressions over native text, as the IMAP server matches mailbox
// names with them.
namespace qx {

enum TqxRegExOption : uint8_t {
  roIgnoreCase,
  // The whole subject must match: the match starts at its first character
  // and "$" means its very end.
  roAnchored,
  // Bytes match bytes even when the pattern is valid UTF-8: for subjects
  // that are not.
  roBytewise,
  // No backtracking (poAutomaton): for patterns from clients.
  roAutomaton,
};
using TqxRegExOptions = TqxByteSet<TqxRegExOption, 4>;

// Class operations only; every one is safe from any thread (each call
// works on its own TPCRE).
class TqxRegEx {
public:
  TqxRegEx() = delete;

  // Native text is UTF-8, so a pattern that is valid UTF-8 is compiled in
  // UTF mode (case folded by Unicode with roIgnoreCase). In that mode the
  // malformed bytes of a subject that is not valid UTF-8 match nothing,
  // not even "." (with roAutomaton such a subject is an Exec error): match
  // such subjects against a roBytewise compilation. A
  // pattern that is not valid UTF-8 is always compiled bytewise: its bytes
  // match themselves and only ASCII letters fold case. "$" never matches
  // before a final newline. Raises EPCRE "PCRE/compile: ...".
  static std::unique_ptr<TPCRE> Compile(std::string_view APattern, TqxRegExOptions AOptions);
  // One Exec of a compiled expression on ASubject from its first
  // character. Raises what TPCRE::Exec raises.
  static bool IsMatch(TPCRE& AExpression, std::string_view ASubject);
  // Compile, then IsMatch: for a single subject. Match many subjects
  // against one compiled expression instead of calling this for each.
  static bool IsMatch(std::string_view ASubject, std::string_view APattern, TqxRegExOptions AOptions);
  // Well-formed UTF-8 as UTF mode takes it: shortest forms, no surrogates,
  // nothing above U+10FFFF.
  static bool IsValidUtf8(std::string_view AText) noexcept;
};

}  // namespace qx
