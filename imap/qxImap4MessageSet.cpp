#include "imap/qxImap4MessageSet.h"

namespace qx {

namespace {

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// Digits only, at most 4294967295; the value is built in 64 bits and the
// walk stops as soon as it passes the limit, so no length overflows.
bool TryParseNumber(std::string_view AText, uint32_t& AValue) {
  if (AText.empty()) return false;
  uint64_t Value = 0;
  for (char C : AText) {
    if (!IsDigit(C)) return false;
    Value = Value * 10 + uint64_t(C - '0');
    if (Value > UINT32_MAX) return false;
  }
  AValue = uint32_t(Value);
  return true;
}

TqxImap4MessageSetValue ReadValue(std::string_view AText) {
  TqxImap4MessageSetValue Result;
  if (AText == "*") Result.IsLast = true;
  else if (!TryParseNumber(AText, Result.Number)) Result.Number = 0;
  return Result;
}

bool IsValidValue(std::string_view AText) {
  if (AText == "*") return true;
  uint32_t Value = 0;
  return AText.size() > 0 && AText[0] != '0' && TryParseNumber(AText, Value);
}

}  // namespace

std::vector<TqxImap4MessageSetElement> ParseMessageSet(std::string_view ASet) {
  std::vector<TqxImap4MessageSetElement> Result;
  size_t Start = 0;
  while (true) {
    const size_t Comma = ASet.find(',', Start);
    const std::string_view Piece = ASet.substr(Start, Comma == std::string_view::npos ? ASet.npos : Comma - Start);
    const size_t Colon = Piece.find(':');
    TqxImap4MessageSetElement Element;
    Element.First = ReadValue(Piece.substr(0, Colon));
    if (Colon == std::string_view::npos) {
      Element.Last = Element.First;
    } else {
      const std::string_view Rest = Piece.substr(Colon + 1);
      Element.Last = ReadValue(Rest.substr(0, Rest.find(':')));
    }
    Result.push_back(Element);
    if (Comma == std::string_view::npos) break;
    Start = Comma + 1;
  }
  return Result;
}

bool IsValidMessageSet(std::string_view ASet) noexcept {
  size_t Start = 0;
  while (true) {
    const size_t Comma = ASet.find(',', Start);
    const std::string_view Piece = ASet.substr(Start, Comma == std::string_view::npos ? ASet.npos : Comma - Start);
    const size_t Colon = Piece.find(':');
    if (Colon == std::string_view::npos) {
      if (!IsValidValue(Piece)) return false;
    } else if (!IsValidValue(Piece.substr(0, Colon)) || !IsValidValue(Piece.substr(Colon + 1))) {
      return false;
    }
    if (Comma == std::string_view::npos) return true;
    Start = Comma + 1;
  }
}

}  // namespace qx
