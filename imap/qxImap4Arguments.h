#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The argument grammar of IMAP commands (RFC 3501 9): atoms, quoted
// strings, literals, parenthesised lists and NIL, read from a command's
// argument text and the literals the framing carried beside it. Any
// thread; nothing is shared.
namespace qx {

enum class TqxImap4TokenKind : uint8_t {
  tkEnd,        // nothing left
  tkAtom,       // a run of atom characters; flags ("\Seen"), sets ("1:*") and patterns ("%") included
  tkQuoted,     // Value is the unescaped text
  tkLiteral,    // Value is the literal's bytes
  tkListBegin,  // "("
  tkListEnd,    // ")"
  tkError,      // malformed: Error says why
};

struct TqxImap4Token {
  TqxImap4TokenKind Kind = TqxImap4TokenKind::tkEnd;
  std::string Value;
  // Where the token starts and ends in the argument text.
  size_t Start = 0;
  size_t End = 0;
  const char* Error = nullptr;
  // A literal8 ("~{n}", RFC 3516): its bytes may hold NUL.
  bool Binary = false;
  // A literal's index among the command's literals.
  size_t Literal = 0;

  bool IsString() const noexcept {
    return Kind == TqxImap4TokenKind::tkQuoted || Kind == TqxImap4TokenKind::tkLiteral;
  }
  // An astring: an atom or a string.
  bool IsAString() const noexcept { return Kind == TqxImap4TokenKind::tkAtom || IsString(); }
  // The atom NIL, in any case.
  bool IsNil() const noexcept;
};

// Walks an argument text token by token, for parsers that read a grammar
// of their own (SEARCH keys). The text and the literals belong to the
// caller and must outlive the tokenizer. Each literal announcement
// ("{n}" or "{n+}", or "~{n}" and "~{n+}" for a literal8) takes the next
// literal, whose size must be n. With AUtf8 (RFC 6855, once the client
// enabled UTF8=ACCEPT) quoted strings may hold 8-bit bytes.
class TqxImap4Tokenizer {
public:
  TqxImap4Tokenizer(std::string_view AText, std::span<const std::string> ALiterals, bool AUtf8 = false) noexcept
      : FText(AText), FLiterals(ALiterals), FUtf8(AUtf8) {}

  // The next token, after the blanks before it. After an error the
  // tokenizer stays at it.
  TqxImap4Token Next();
  // The next token without taking it.
  TqxImap4Token Peek();
  bool AtEnd();
  // Bytes of the text taken so far (blanks after the last token are not).
  size_t Position() const noexcept { return FPosition; }
  // The text not taken yet, from its first non-blank.
  std::string_view Rest();
  // Literals taken so far.
  size_t LiteralsTaken() const noexcept { return FLiteral; }

private:
  void SkipBlanks() noexcept;
  TqxImap4Token ReadQuoted();
  TqxImap4Token ReadLiteral();
  TqxImap4Token ReadAtom();

  std::string_view FText;
  std::span<const std::string> FLiterals;
  size_t FPosition = 0;
  size_t FLiteral = 0;
  bool FUtf8 = false;
};

enum class TqxImap4ArgumentKind : uint8_t { akAtom, akQuoted, akLiteral, akNil, akList };

// One argument; a list holds its items.
struct TqxImap4Argument {
  TqxImap4ArgumentKind Kind = TqxImap4ArgumentKind::akAtom;
  std::string Text;
  std::vector<TqxImap4Argument> Items;
  // Where the argument starts and ends in the argument text.
  size_t Start = 0;
  size_t End = 0;
  // A literal8.
  bool Binary = false;
  // A literal's index among the command's literals.
  size_t Literal = 0;

  bool IsString() const noexcept {
    return Kind == TqxImap4ArgumentKind::akQuoted || Kind == TqxImap4ArgumentKind::akLiteral;
  }
  bool IsAString() const noexcept { return Kind == TqxImap4ArgumentKind::akAtom || IsString(); }
  bool IsList() const noexcept { return Kind == TqxImap4ArgumentKind::akList; }
  // An atom of digits only whose value fits AMax (number: 32 bits; nz-number
  // callers check for 0 themselves).
  bool ToNumber(uint32_t& AValue, uint32_t AMax = UINT32_MAX) const noexcept;
};

using TqxImap4Arguments = std::vector<TqxImap4Argument>;

// Reads up to AMaxCount arguments (all when 0) at the top level into
// AArguments; the tokenizer stays after the last one, so the caller may
// take the rest as text. False, with AError set, when the text is
// malformed (an unbalanced list, a bad escape, 8-bit bytes in a quoted
// string, a literal announced without its bytes).
bool ReadImap4Arguments(TqxImap4Tokenizer& ATokenizer, TqxImap4Arguments& AArguments, size_t AMaxCount,
                        const char*& AError);
// All arguments of AText with its literals; false when malformed or when
// anything is left over.
bool ParseImap4Arguments(std::string_view AText, std::span<const std::string> ALiterals,
                         TqxImap4Arguments& AArguments, bool AUtf8 = false);

// Whether ALine ends with a literal announcement ("{n}" or "{n+}", n a
// number of at most 32 bits, "~" before it for a literal8); its size and
// kind.
bool FindImap4LineLiteral(std::string_view ALine, int64_t& ASize, bool& ASynchronizing) noexcept;

}  // namespace qx
