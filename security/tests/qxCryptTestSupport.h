#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/qxUtils.h"

namespace qx::test {

inline TBytes Bytes(std::string_view AText) { return TBytes(AText.begin(), AText.end()); }

inline std::string LowerHex(const TBytes& ABytes) {
  static constexpr char cDigits[] = "0123456789abcdef";
  std::string Result;
  for (const uint8_t Byte : ABytes) {
    Result += cDigits[Byte >> 4];
    Result += cDigits[Byte & 0x0F];
  }
  return Result;
}

// "0a1B..." as bytes; a trailing odd digit is ignored.
inline TBytes FromHex(std::string_view AHex) {
  TBytes Result;
  auto Digit = [](char C) { return C <= '9' ? C - '0' : (C | 0x20) - 'a' + 10; };
  for (size_t I = 0; I + 1 < AHex.size(); I += 2) Result.push_back(uint8_t(Digit(AHex[I]) * 16 + Digit(AHex[I + 1])));
  return Result;
}

// ASCII text as UTF-16LE.
inline TBytes Utf16Of(std::string_view AAscii) {
  TBytes Result;
  for (const char C : AAscii) {
    Result.push_back(uint8_t(C));
    Result.push_back(0);
  }
  return Result;
}

inline void Append(TBytes& AOut, const TBytes& AMore) { AOut.insert(AOut.end(), AMore.begin(), AMore.end()); }

}  // namespace qx::test
