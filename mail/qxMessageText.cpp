#include "mail/qxMessageText.h"

#include <algorithm>
#include <string_view>

namespace qx {

void TqxMessageText::Index() const {
  if (!FStarts.empty()) return;
  FStarts.reserve(size_t(FLines.Count()) + 1);
  int64_t Offset = 0;
  for (const std::string& Line : FLines) {
    FStarts.push_back(Offset);
    Offset += int64_t(Line.size()) + 2;
  }
  FStarts.push_back(Offset);
}

int64_t TqxMessageText::Size() const {
  Index();
  return FStarts.back();
}

int64_t TqxMessageText::LineStart(int AIndex) const {
  Index();
  return FStarts[size_t(std::clamp(AIndex, 0, FLines.Count()))];
}

int TqxMessageText::LineAt(int64_t AOffset) const {
  Index();
  const auto It = std::upper_bound(FStarts.begin(), FStarts.end(), AOffset);
  return int(It - FStarts.begin()) - 1;
}

template <class TSink>
void TqxMessageText::Emit(int64_t ABegin, int64_t AEnd, TSink&& ASink) const {
  ABegin = std::max<int64_t>(ABegin, 0);
  AEnd = std::min(AEnd, Size());
  if (ABegin >= AEnd) return;
  static constexpr std::string_view CRLF = "\r\n";
  for (int I = LineAt(ABegin); I < FLines.Count() && FStarts[size_t(I)] < AEnd; ++I) {
    const std::string& Line = FLines[I];
    const int64_t Start = FStarts[size_t(I)];
    // The line with its CR LF, cut to the range.
    const int64_t From = std::max<int64_t>(ABegin - Start, 0);
    const int64_t To = std::min<int64_t>(AEnd - Start, int64_t(Line.size()) + 2);
    const int64_t TextEnd = std::min<int64_t>(To, int64_t(Line.size()));
    if (From < TextEnd) ASink(std::string_view(Line).substr(size_t(From), size_t(TextEnd - From)));
    const int64_t BreakFrom = std::max<int64_t>(From, int64_t(Line.size()));
    if (BreakFrom < To)
      ASink(CRLF.substr(size_t(BreakFrom) - Line.size(), size_t(To - BreakFrom)));
  }
}

void TqxMessageText::Write(TqxStream& AStream, int64_t ABegin, int64_t AEnd) const {
  Emit(ABegin, AEnd, [&AStream](std::string_view APiece) { AStream.WriteString(APiece); });
}

std::string TqxMessageText::Slice(int64_t ABegin, int64_t AEnd) const {
  std::string Result;
  Emit(ABegin, AEnd, [&Result](std::string_view APiece) { Result += APiece; });
  return Result;
}

}  // namespace qx
