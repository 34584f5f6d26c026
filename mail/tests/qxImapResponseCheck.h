#pragma once

#include <cctype>
#include <string>
#include <string_view>

// Whether AText is one whole untagged FETCH response as a client reads it:
// "* n FETCH (" ... ")" CR LF, every literal carrying exactly the bytes its
// count promises, quoted strings closed, parentheses balanced outside them,
// and no line break but inside literals and at the end. A response that
// fails this would desynchronise the client. For the tests and the fuzz
// target.
namespace qx::test {

inline bool IsWholeFetchResponse(std::string_view AText) {
  size_t P = 0;
  if (!AText.starts_with("* ")) return false;
  P = 2;
  const size_t Digits = P;
  while (P < AText.size() && std::isdigit(static_cast<unsigned char>(AText[P]))) ++P;
  if (P == Digits || AText.substr(P, 8) != " FETCH (") return false;
  P += 8;
  int Depth = 1;
  while (P < AText.size() && Depth > 0) {
    const char C = AText[P];
    if (C == '"') {
      for (++P; P < AText.size() && AText[P] != '"'; ++P) {
        if (AText[P] == '\r' || AText[P] == '\n') return false;
        if (AText[P] == '\\') ++P;
      }
      if (P >= AText.size()) return false;
      ++P;
    } else if (C == '{') {
      const size_t Close = AText.find('}', P);
      if (Close == std::string_view::npos || AText.substr(Close, 3) != "}\r\n") return false;
      size_t Count = 0;
      for (size_t K = P + 1; K < Close; ++K) {
        if (!std::isdigit(static_cast<unsigned char>(AText[K]))) return false;
        Count = Count * 10 + size_t(AText[K] - '0');
        if (Count > AText.size()) return false;
      }
      P = Close + 3;
      if (AText.size() - P < Count) return false;
      P += Count;
    } else if (C == '\r' || C == '\n') {
      return false;
    } else {
      Depth += C == '(' ? 1 : C == ')' ? -1 : 0;
      ++P;
    }
  }
  return Depth == 0 && AText.substr(P) == "\r\n";
}

}  // namespace qx::test
