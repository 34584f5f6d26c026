#include "imap/qxRegex.h"

#include <string>

namespace qx {

bool TqxRegEx::IsValidUtf8(std::string_view AText) noexcept {
  const auto* P = reinterpret_cast<const unsigned char*>(AText.data());
  const auto* End = P + AText.size();
  while (P < End) {
    const unsigned char C = *P;
    if (C < 0x80) {
      ++P;
      continue;
    }
    int Length;
    unsigned char Low = 0x80, High = 0xBF;
    if (C >= 0xC2 && C <= 0xDF) {
      Length = 2;
    } else if (C >= 0xE0 && C <= 0xEF) {
      Length = 3;
      if (C == 0xE0) Low = 0xA0;
      if (C == 0xED) High = 0x9F;
    } else if (C >= 0xF0 && C <= 0xF4) {
      Length = 4;
      if (C == 0xF0) Low = 0x90;
      if (C == 0xF4) High = 0x8F;
    } else {
      return false;
    }
    if (End - P < Length) return false;
    if (P[1] < Low || P[1] > High) return false;
    for (int I = 2; I < Length; ++I)
      if (P[I] < 0x80 || P[I] > 0xBF) return false;
    P += Length;
  }
  return true;
}

std::unique_ptr<TPCRE> TqxRegEx::Compile(std::string_view APattern, TqxRegExOptions AOptions) {
  TPCREOptions Options{poDollarEndOnly};
  if (AOptions.Contains(roIgnoreCase)) Options.Include(poCaseless);
  if (AOptions.Contains(roAnchored)) Options.Include(poAnchored);
  if (AOptions.Contains(roAutomaton)) Options.Include(poAutomaton);
  if (!AOptions.Contains(roBytewise) && IsValidUtf8(APattern)) Options.Include(poUtf);
  auto Expression = std::make_unique<TPCRE>();
  Expression->Compile(APattern, Options);
  return Expression;
}

bool TqxRegEx::IsMatch(TPCRE& AExpression, std::string_view ASubject) {
  AExpression.SetSubject(std::string(ASubject));
  AExpression.SetStartOffset(0);
  return AExpression.Exec();
}

bool TqxRegEx::IsMatch(std::string_view ASubject, std::string_view APattern, TqxRegExOptions AOptions) {
  auto Expression = Compile(APattern, AOptions);
  return IsMatch(*Expression, ASubject);
}

}  // namespace qx
