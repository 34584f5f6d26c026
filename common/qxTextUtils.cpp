#include "common/qxTextUtils.h"

#include <charconv>
#include <limits>

#include "common/qxError.h"

namespace qx {

char UpCaseChar(char C) noexcept { return (C >= 'a' && C <= 'z') ? char(C - 'a' + 'A') : C; }

char LowCaseChar(char C) noexcept { return (C >= 'A' && C <= 'Z') ? char(C - 'A' + 'a') : C; }

std::string UpperCase(std::string_view S) {
  std::string Result(S);
  for (char& C : Result) C = UpCaseChar(C);
  return Result;
}

std::string LowerCase(std::string_view S) {
  std::string Result(S);
  for (char& C : Result) C = LowCaseChar(C);
  return Result;
}

int CompareText(std::string_view A, std::string_view B) noexcept {
  const size_t N = A.size() < B.size() ? A.size() : B.size();
  for (size_t I = 0; I < N; ++I) {
    const auto X = static_cast<unsigned char>(UpCaseChar(A[I]));
    const auto Y = static_cast<unsigned char>(UpCaseChar(B[I]));
    if (X != Y) return X < Y ? -1 : 1;
  }
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

bool SameText(std::string_view A, std::string_view B) noexcept {
  return A.size() == B.size() && CompareText(A, B) == 0;
}

bool StartsText(std::string_view Prefix, std::string_view S) noexcept {
  return S.size() >= Prefix.size() && SameText(Prefix, S.substr(0, Prefix.size()));
}

std::vector<size_t> FindAllText(std::string_view AHaystack, std::string_view ANeedle, size_t AMaxCount) {
  std::vector<size_t> Result;
  if (ANeedle.empty() || ANeedle.size() > AHaystack.size() || AMaxCount == 0) return Result;
  // Knuth-Morris-Pratt over case-folded bytes.
  std::vector<size_t> Border(ANeedle.size(), 0);
  for (size_t I = 1, K = 0; I < ANeedle.size(); ++I) {
    while (K > 0 && LowCaseChar(ANeedle[I]) != LowCaseChar(ANeedle[K])) K = Border[K - 1];
    if (LowCaseChar(ANeedle[I]) == LowCaseChar(ANeedle[K])) ++K;
    Border[I] = K;
  }
  for (size_t I = 0, K = 0; I < AHaystack.size(); ++I) {
    while (K > 0 && LowCaseChar(AHaystack[I]) != LowCaseChar(ANeedle[K])) K = Border[K - 1];
    if (LowCaseChar(AHaystack[I]) == LowCaseChar(ANeedle[K])) ++K;
    if (K == ANeedle.size()) {
      Result.push_back(I + 1 - K);
      if (Result.size() == AMaxCount) break;
      K = Border[K - 1];
    }
  }
  return Result;
}

size_t FindText(std::string_view AHaystack, std::string_view ANeedle) {
  if (ANeedle.empty()) return 0;
  const std::vector<size_t> First = FindAllText(AHaystack, ANeedle, 1);
  return First.empty() ? std::string_view::npos : First.front();
}

namespace {
bool IsTrimmed(char C) { return static_cast<unsigned char>(C) <= 32; }
}  // namespace

std::string TrimLeft(std::string_view S) {
  size_t B = 0;
  while (B < S.size() && IsTrimmed(S[B])) ++B;
  return std::string(S.substr(B));
}

std::string TrimRight(std::string_view S) {
  size_t E = S.size();
  while (E > 0 && IsTrimmed(S[E - 1])) --E;
  return std::string(S.substr(0, E));
}

std::string Trim(std::string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && IsTrimmed(S[B])) ++B;
  while (E > B && IsTrimmed(S[E - 1])) --E;
  return std::string(S.substr(B, E - B));
}

namespace {
template <typename T>
bool ParseInteger(std::string_view S, T& AValue) noexcept {
  if (!S.empty() && S.front() == '+') {
    S.remove_prefix(1);
    if (!S.empty() && S.front() == '-') return false;
  }
  if (S.empty()) return false;
  T Value{};
  const auto [End, Ec] = std::from_chars(S.data(), S.data() + S.size(), Value);
  if (Ec != std::errc() || End != S.data() + S.size()) return false;
  AValue = Value;
  return true;
}
}  // namespace

bool TryStrToInt(std::string_view S, int& AValue) noexcept { return ParseInteger(S, AValue); }

bool TryStrToInt64(std::string_view S, int64_t& AValue) noexcept { return ParseInteger(S, AValue); }

int StrToInt(std::string_view S) {
  int Value = 0;
  if (!TryStrToInt(S, Value)) throw EqxConvertError("'" + std::string(S) + "' is not a valid integer value");
  return Value;
}

int StrToIntDef(std::string_view S, int ADefault) noexcept {
  int Value = ADefault;
  return TryStrToInt(S, Value) ? Value : ADefault;
}

}  // namespace qx
