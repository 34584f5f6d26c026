#include "imap/qxImap4Arguments.h"

#include "common/qxTextUtils.h"

namespace qx {

namespace {

bool IsAtomChar(unsigned char C) noexcept {
  if (C <= 0x20 || C >= 0x7F) return false;
  return C != '(' && C != ')' && C != '{' && C != '"';
}

TqxImap4Token ErrorAt(size_t APosition, const char* AError) {
  TqxImap4Token Token;
  Token.Kind = TqxImap4TokenKind::tkError;
  Token.Start = Token.End = APosition;
  Token.Error = AError;
  return Token;
}

// "{n}" or "{n+}" at the front of AText: the bytes of the announcement, 0
// when there is none.
size_t ReadAnnouncement(std::string_view AText, int64_t& ASize, bool& ASynchronizing) noexcept {
  if (AText.size() < 3 || AText.front() != '{') return 0;
  size_t I = 1;
  int64_t Size = 0;
  for (; I < AText.size() && AText[I] >= '0' && AText[I] <= '9'; ++I) {
    if (I > 10) return 0;
    Size = Size * 10 + (AText[I] - '0');
  }
  if (I == 1 || Size > int64_t(UINT32_MAX)) return 0;
  ASynchronizing = true;
  if (I < AText.size() && AText[I] == '+') {
    ASynchronizing = false;
    ++I;
  }
  if (I >= AText.size() || AText[I] != '}') return 0;
  ASize = Size;
  return I + 1;
}

}  // namespace

bool TqxImap4Token::IsNil() const noexcept { return Kind == TqxImap4TokenKind::tkAtom && SameText(Value, "NIL"); }

bool TqxImap4Argument::ToNumber(uint32_t& AValue, uint32_t AMax) const noexcept {
  if (Kind != TqxImap4ArgumentKind::akAtom || Text.empty()) return false;
  uint64_t Value = 0;
  for (const char C : Text) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + uint64_t(C - '0');
    if (Value > AMax) return false;
  }
  AValue = uint32_t(Value);
  return true;
}

void TqxImap4Tokenizer::SkipBlanks() noexcept {
  while (FPosition < FText.size() && FText[FPosition] == ' ') ++FPosition;
}

bool TqxImap4Tokenizer::AtEnd() {
  SkipBlanks();
  return FPosition >= FText.size();
}

std::string_view TqxImap4Tokenizer::Rest() {
  SkipBlanks();
  return FText.substr(FPosition);
}

TqxImap4Token TqxImap4Tokenizer::Peek() {
  const size_t Position = FPosition;
  const size_t Literal = FLiteral;
  TqxImap4Token Token = Next();
  FPosition = Position;
  FLiteral = Literal;
  return Token;
}

TqxImap4Token TqxImap4Tokenizer::Next() {
  SkipBlanks();
  TqxImap4Token Token;
  Token.Start = Token.End = FPosition;
  if (FPosition >= FText.size()) return Token;
  const char C = FText[FPosition];
  if (C == '(' || C == ')') {
    Token.Kind = C == '(' ? TqxImap4TokenKind::tkListBegin : TqxImap4TokenKind::tkListEnd;
    Token.End = ++FPosition;
    return Token;
  }
  if (C == '"') return ReadQuoted();
  if (C == '{' || (C == '~' && FPosition + 1 < FText.size() && FText[FPosition + 1] == '{')) return ReadLiteral();
  return ReadAtom();
}

TqxImap4Token TqxImap4Tokenizer::ReadQuoted() {
  TqxImap4Token Token;
  Token.Kind = TqxImap4TokenKind::tkQuoted;
  Token.Start = FPosition;
  size_t I = FPosition + 1;
  for (; I < FText.size(); ++I) {
    const auto C = static_cast<unsigned char>(FText[I]);
    if (C == '"') break;
    // TEXT-CHAR is 7-bit; 8-bit text travels in a literal, or after
    // ENABLE UTF8=ACCEPT in a quoted string too.
    if (C >= 0x80 && !FUtf8) return ErrorAt(I, "8-bit byte in a quoted string");
    if (C == '\r' || C == '\n') return ErrorAt(I, "line break in a quoted string");
    if (C == '\\') {
      if (++I >= FText.size() || (FText[I] != '"' && FText[I] != '\\'))
        return ErrorAt(I, "bad escape in a quoted string");
    }
    Token.Value += FText[I];
  }
  if (I >= FText.size()) return ErrorAt(FPosition, "unterminated quoted string");
  FPosition = I + 1;
  Token.End = FPosition;
  return Token;
}

TqxImap4Token TqxImap4Tokenizer::ReadLiteral() {
  int64_t Size = 0;
  bool Synchronizing = true;
  const bool Binary = FText[FPosition] == '~';
  const size_t Length = ReadAnnouncement(FText.substr(FPosition + (Binary ? 1 : 0)), Size, Synchronizing);
  if (Length == 0) return ErrorAt(FPosition, "bad literal announcement");
  const size_t After = FPosition + Length + (Binary ? 1 : 0);
  if (After < FText.size() && FText[After] != ' ' && FText[After] != ')')
    return ErrorAt(After, "text after a literal");
  // An empty text for a literal that announced bytes: they went to a sink
  // of the command's (TqxTcpCommandParams::LiteralSinks).
  if (FLiteral >= FLiterals.size() ||
      (int64_t(FLiterals[FLiteral].size()) != Size && !FLiterals[FLiteral].empty()))
    return ErrorAt(FPosition, "literal without its bytes");
  TqxImap4Token Token;
  Token.Kind = TqxImap4TokenKind::tkLiteral;
  Token.Binary = Binary;
  Token.Literal = FLiteral;
  Token.Value = FLiterals[FLiteral++];
  Token.Start = FPosition;
  Token.End = FPosition = After;
  return Token;
}

TqxImap4Token TqxImap4Tokenizer::ReadAtom() {
  size_t I = FPosition;
  while (I < FText.size() && IsAtomChar(static_cast<unsigned char>(FText[I]))) ++I;
  if (I == FPosition) {
    const auto C = static_cast<unsigned char>(FText[I]);
    return ErrorAt(I, C >= 0x80 ? "8-bit byte in an atom" : "control character in the arguments");
  }
  if (I < FText.size() && static_cast<unsigned char>(FText[I]) >= 0x80) return ErrorAt(I, "8-bit byte in an atom");
  TqxImap4Token Token;
  Token.Kind = TqxImap4TokenKind::tkAtom;
  Token.Value = std::string(FText.substr(FPosition, I - FPosition));
  Token.Start = FPosition;
  Token.End = FPosition = I;
  return Token;
}

namespace {

// One argument from AFirst on; lists read their items until the matching
// ")". Depth bounds the nesting a hostile client can make us recurse into.
bool ReadArgument(TqxImap4Tokenizer& ATokenizer, TqxImap4Token AFirst, TqxImap4Argument& AArgument,
                  const char*& AError, int ADepth) {
  AArgument.Start = AFirst.Start;
  AArgument.End = AFirst.End;
  switch (AFirst.Kind) {
    case TqxImap4TokenKind::tkAtom:
      AArgument.Kind = AFirst.IsNil() ? TqxImap4ArgumentKind::akNil : TqxImap4ArgumentKind::akAtom;
      AArgument.Text = std::move(AFirst.Value);
      return true;
    case TqxImap4TokenKind::tkQuoted:
    case TqxImap4TokenKind::tkLiteral:
      AArgument.Kind =
          AFirst.Kind == TqxImap4TokenKind::tkQuoted ? TqxImap4ArgumentKind::akQuoted : TqxImap4ArgumentKind::akLiteral;
      AArgument.Binary = AFirst.Binary;
      AArgument.Literal = AFirst.Literal;
      AArgument.Text = std::move(AFirst.Value);
      return true;
    case TqxImap4TokenKind::tkListBegin:
      break;
    case TqxImap4TokenKind::tkListEnd:
      AError = "unbalanced list";
      return false;
    case TqxImap4TokenKind::tkEnd:
      AError = "missing argument";
      return false;
    case TqxImap4TokenKind::tkError:
      AError = AFirst.Error;
      return false;
  }
  if (ADepth >= 64) {
    AError = "lists nested too deep";
    return false;
  }
  AArgument.Kind = TqxImap4ArgumentKind::akList;
  for (;;) {
    TqxImap4Token Token = ATokenizer.Next();
    if (Token.Kind == TqxImap4TokenKind::tkListEnd) {
      AArgument.End = Token.End;
      return true;
    }
    if (Token.Kind == TqxImap4TokenKind::tkEnd) {
      AError = "unbalanced list";
      return false;
    }
    TqxImap4Argument Item;
    if (!ReadArgument(ATokenizer, std::move(Token), Item, AError, ADepth + 1)) return false;
    AArgument.Items.push_back(std::move(Item));
  }
}

}  // namespace

bool ReadImap4Arguments(TqxImap4Tokenizer& ATokenizer, TqxImap4Arguments& AArguments, size_t AMaxCount,
                        const char*& AError) {
  AError = nullptr;
  while (AMaxCount == 0 || AArguments.size() < AMaxCount) {
    TqxImap4Token Token = ATokenizer.Next();
    if (Token.Kind == TqxImap4TokenKind::tkEnd) return true;
    TqxImap4Argument Argument;
    if (!ReadArgument(ATokenizer, std::move(Token), Argument, AError, 0)) return false;
    AArguments.push_back(std::move(Argument));
  }
  return true;
}

bool ParseImap4Arguments(std::string_view AText, std::span<const std::string> ALiterals,
                         TqxImap4Arguments& AArguments, bool AUtf8) {
  TqxImap4Tokenizer Tokenizer(AText, ALiterals, AUtf8);
  const char* Error = nullptr;
  return ReadImap4Arguments(Tokenizer, AArguments, 0, Error) && Tokenizer.AtEnd() &&
         Tokenizer.LiteralsTaken() == ALiterals.size();
}

bool FindImap4LineLiteral(std::string_view ALine, int64_t& ASize, bool& ASynchronizing) noexcept {
  if (ALine.empty() || ALine.back() != '}') return false;
  const size_t Brace = ALine.rfind('{');
  if (Brace == std::string_view::npos) return false;
  const size_t Open = Brace > 0 && ALine[Brace - 1] == '~' ? Brace - 1 : Brace;
  // A token of its own: at the start or after a blank or "(".
  if (Open > 0 && ALine[Open - 1] != ' ' && ALine[Open - 1] != '(') return false;
  return ReadAnnouncement(ALine.substr(Brace), ASize, ASynchronizing) == ALine.size() - Brace;
}

}  // namespace qx
