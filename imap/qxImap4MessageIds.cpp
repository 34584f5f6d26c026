#include "imap/qxImap4MessageIds.h"

namespace qx {

std::vector<std::string> ParseImap4MessageIds(std::string_view ARawValue) {
  std::vector<std::string> Result;
  size_t I = 0;
  while (I < ARawValue.size()) {
    const char C = ARawValue[I];
    if (C == '(') {
      // Comments nest; a "<" inside one is no msg-id.
      int Depth = 0;
      for (; I < ARawValue.size(); ++I) {
        if (ARawValue[I] == '\\') {
          ++I;
        } else if (ARawValue[I] == '(') {
          ++Depth;
        } else if (ARawValue[I] == ')' && --Depth == 0) {
          ++I;
          break;
        }
      }
      continue;
    }
    if (C != '<') {
      ++I;
      continue;
    }
    std::string Id;
    size_t J = I + 1;
    bool Closed = false;
    for (; J < ARawValue.size(); ++J) {
      const char D = ARawValue[J];
      if (D == '>') {
        Closed = true;
        break;
      }
      // A "<" starts over: the one before never closed.
      if (D == '<') break;
      if (D != ' ' && D != '\t' && D != '\r' && D != '\n') Id += D;
    }
    const size_t At = Id.find('@');
    if (Closed && At != std::string::npos && At > 0 && At + 1 < Id.size()) Result.push_back(std::move(Id));
    I = Closed ? J + 1 : J;
  }
  return Result;
}

}  // namespace qx
