#pragma once

#include <cstdint>

namespace qx {

// One built-in single-byte character set: its name and the two byte tables.
struct TqxCharsetTable {
  const char* Name;
  uint8_t ToNative[256];    // a byte of the set -> the native byte
  uint8_t FromNative[256];  // a native byte -> the byte of the set
};

constexpr int CharsetTableCount = 12;
extern const TqxCharsetTable CharsetTables[CharsetTableCount];

}  // namespace qx
