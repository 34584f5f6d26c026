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

}  // namespace qx::test
