#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/qxError.h"
#include "imap/qxImapUtils.h"

// One compiled PCRE2 expression over 8-bit text. The library's own header
// stays inside the source, so users of this one need no PCRE2 settings.
namespace qx {

// Every failure of the wrapper. Library failures carry the library's error
// number as ErrorCode (positive for compile errors, negative for match
// errors) and its message after the prefix; misuse of the wrapper carries 0.
class EPCRE : public EqxError {
public:
  using EqxError::EqxError;
};

enum TPCREOption : uint8_t {
  // Letters match either case; with poUtf by Unicode case folding.
  poCaseless,
  // Pattern and subject are UTF-8. A subject that is not valid UTF-8 is still
  // matched: its malformed bytes match no character of the pattern.
  poUtf,
  // The match must start at the start offset.
  poAnchored,
  // "$" matches only at the very end, never before a final newline.
  poDollarEndOnly,
  // Exec runs the library's automaton matcher instead of backtracking: its
  // cost grows with subject length times pattern size and never explodes,
  // but it knows no back references, and with poUtf the subject must be
  // valid UTF-8 (anything else is an Exec error).
  poAutomaton,
};
using TPCREOptions = TqxByteSet<TPCREOption, 5>;

// Not thread-safe: one object per thread. Compile once, then set a subject
// and Exec as often as needed.
class TPCRE {
public:
  // Ints of the offset vector. The first two thirds hold start/end pairs of
  // the whole match and the groups (-1 for a group that took no part), as
  // the classic library laid them out; the last third stays 0. With
  // poAutomaton the pairs are the matches found, longest first.
  static constexpr int cOffsetCount = 42;
  static constexpr int cPairCount = cOffsetCount / 3;
  // The library's own default: ten million steps per Exec.
  static constexpr uint32_t cDefaultMatchLimit = 10'000'000;

  TPCRE();
  ~TPCRE();
  TPCRE(const TPCRE&) = delete;
  TPCRE& operator=(const TPCRE&) = delete;

  // Replaces a previous expression and its study data. "PCRE/compile: " +
  // the library's message when the pattern does not compile; the old
  // expression is gone then too. The pattern is taken
  // by length: a NUL inside it is an ordinary character.
  void Compile(std::string_view APattern, TPCREOptions AOptions);
  bool Compiled() const noexcept;
  TPCREOptions Options() const noexcept { return FOptions; }

  // Just-in-time compiles the expression where the library can; a library
  // built without the JIT leaves it interpreted and is no failure. The
  // automaton matcher makes no use of it.
  // "PCRE/study: .Study without .Compile" before any Compile,
  // "PCRE/study: " + the library's message when the JIT fails.
  void Study();
  bool Studied() const noexcept { return FStudied; }

  // An empty text is a subject; only ClearSubject takes it away.
  const std::string& Subject() const noexcept { return FSubject; }
  bool HasSubject() const noexcept { return FHasSubject; }
  void SetSubject(std::string AValue);
  void ClearSubject() noexcept;
  size_t StartOffset() const noexcept { return FStartOffset; }
  void SetStartOffset(size_t AValue) noexcept { FStartOffset = AValue; }
  // Steps one backtracking Exec may take before it gives up with an
  // error; 0 is ignored.
  uint32_t MatchLimit() const noexcept { return FMatchLimit; }
  void SetMatchLimit(uint32_t AValue) noexcept;

  // One match attempt on Subject from StartOffset; true when it matched.
  // "PCRE/exec: .Exec without Subject" and "PCRE/exec: .Exec without
  // .Compile" (checked in that order) for misuse; "PCRE/exec: " + the
  // library's message for every other outcome than match or no match
  // (match limit reached, a start offset past the end or inside a UTF-8
  // character), so that a runaway pattern is an error, never a silent
  // "no".
  bool Exec();
  // The last Exec's library result: the number of pairs set (0 when they
  // outgrew the offset vector) or -1 for no match. 0 before any Exec.
  int Result() const noexcept { return FResult; }
  const std::array<int, cOffsetCount>& Offsets() const noexcept { return FOffsets; }

private:
  struct TImpl;

  std::unique_ptr<TImpl> FImpl;
  TPCREOptions FOptions;
  bool FStudied = false;
  std::string FSubject;
  bool FHasSubject = false;
  size_t FStartOffset = 0;
  uint32_t FMatchLimit = cDefaultMatchLimit;
  int FResult = 0;
  std::array<int, cOffsetCount> FOffsets{};
};

}  // namespace qx
