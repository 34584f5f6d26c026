#include "mail/qxMimeFieldValue.h"


namespace qx {

namespace {

// A cursor over a field value that skips blanks and comments.
class TCursor {
public:
  explicit TCursor(std::string_view AText) : FText(AText) {}

  bool AtEnd() {
    SkipSpace();
    return FPos >= FText.size();
  }
  char Peek() {
    SkipSpace();
    return FPos < FText.size() ? FText[FPos] : '\0';
  }
  bool Take(char C) {
    if (Peek() != C) return false;
    ++FPos;
    return true;
  }
  // RFC 2045 token characters, and 8-bit bytes that mailers put there.
  std::string Token() {
    SkipSpace();
    const size_t Start = FPos;
    while (FPos < FText.size() && IsTokenChar(FText[FPos])) ++FPos;
    return std::string(FText.substr(Start, FPos - Start));
  }
  // A quoted string, or an unquoted run up to ";", a blank or a comment.
  bool Value(std::string& AValue) {
    SkipSpace();
    AValue.clear();
    if (FPos < FText.size() && FText[FPos] == '"') {
      ++FPos;
      while (FPos < FText.size() && FText[FPos] != '"') {
        if (FText[FPos] == '\\' && FPos + 1 < FText.size()) ++FPos;
        AValue += FText[FPos++];
      }
      if (FPos < FText.size()) ++FPos;
      return true;
    }
    const size_t Start = FPos;
    while (FPos < FText.size() && !IsValueEnd(FText[FPos])) ++FPos;
    AValue.assign(FText.substr(Start, FPos - Start));
    return !AValue.empty();
  }
  // Past the next ";" outside quotes and comments, or to the end.
  void SkipParameter() {
    while (FPos < FText.size()) {
      SkipSpace();
      if (FPos >= FText.size()) return;
      const char C = FText[FPos];
      if (C == ';') return;
      if (C == '"') {
        std::string Ignored;
        Value(Ignored);
      } else {
        ++FPos;
      }
    }
  }

private:
  static bool IsTokenChar(char C) {
    const auto Code = static_cast<unsigned char>(C);
    if (Code <= 32 || Code == 127) return false;
    switch (C) {
      case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
      case '/': case '[': case ']': case '?': case '=':
        return false;
      default:
        return true;
    }
  }
  static bool IsValueEnd(char C) { return C == ';' || C == ' ' || C == '\t' || C == '(' || C == '"' || C == '\r' || C == '\n'; }
  void SkipSpace() {
    while (FPos < FText.size()) {
      const char C = FText[FPos];
      if (C == ' ' || C == '\t' || C == '\r' || C == '\n') {
        ++FPos;
      } else if (C == '(') {
        SkipComment();
      } else {
        return;
      }
    }
  }
  void SkipComment() {
    int Depth = 0;
    while (FPos < FText.size()) {
      const char C = FText[FPos++];
      if (C == '\\' && FPos < FText.size())
        ++FPos;
      else if (C == '(')
        ++Depth;
      else if (C == ')' && --Depth == 0)
        return;
    }
  }

  std::string_view FText;
  size_t FPos = 0;
};

void ParseParameters(TCursor& ACursor, std::vector<TqxMimeParameter>& AParameters) {
  while (!ACursor.AtEnd()) {
    if (!ACursor.Take(';')) {
      ACursor.SkipParameter();
      continue;
    }
    if (ACursor.AtEnd() || ACursor.Peek() == ';') continue;
    TqxMimeParameter Parameter;
    Parameter.Name = ACursor.Token();
    if (Parameter.Name.empty() || !ACursor.Take('=') || !ACursor.Value(Parameter.Value)) {
      ACursor.SkipParameter();
      continue;
    }
    AParameters.push_back(std::move(Parameter));
  }
}

}  // namespace

bool TqxMimeFieldValue::ParseContentType(std::string_view AText, std::string& AType, std::string& ASubType,
                                         std::vector<TqxMimeParameter>& AParameters) {
  AParameters.clear();
  TCursor Cursor(AText);
  AType = Cursor.Token();
  if (AType.empty() || !Cursor.Take('/') || (ASubType = Cursor.Token()).empty()) {
    AType.clear();
    ASubType.clear();
    return false;
  }
  ParseParameters(Cursor, AParameters);
  return true;
}

bool TqxMimeFieldValue::ParseDisposition(std::string_view AText, std::string& AValue,
                                         std::vector<TqxMimeParameter>& AParameters) {
  AParameters.clear();
  TCursor Cursor(AText);
  AValue = Cursor.Token();
  if (AValue.empty()) return false;
  ParseParameters(Cursor, AParameters);
  return true;
}

std::string TqxMimeFieldValue::Token(std::string_view AText) {
  TCursor Cursor(AText);
  return Cursor.Token();
}

std::vector<std::string> TqxMimeFieldValue::TokenList(std::string_view AText) {
  std::vector<std::string> Result;
  // Commas inside quoted strings and comments do not split.
  size_t Start = 0;
  int Depth = 0;
  bool Quoted = false;
  const auto AddPiece = [&](size_t AEnd) {
    std::string Item = Token(AText.substr(Start, AEnd - Start));
    if (!Item.empty()) Result.push_back(std::move(Item));
    Start = AEnd + 1;
  };
  for (size_t I = 0; I < AText.size(); ++I) {
    const char C = AText[I];
    if (C == '\\' && (Quoted || Depth > 0)) {
      ++I;
    } else if (Quoted) {
      Quoted = C != '"';
    } else if (C == '"') {
      Quoted = Depth == 0;
    } else if (C == '(') {
      ++Depth;
    } else if (C == ')' && Depth > 0) {
      --Depth;
    } else if (C == ',' && Depth == 0) {
      AddPiece(I);
    }
  }
  if (Start <= AText.size()) AddPiece(AText.size());
  return Result;
}

}  // namespace qx
