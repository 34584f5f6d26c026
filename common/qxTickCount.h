#pragma once

#include <cstdint>

namespace qx {

// Milliseconds since an arbitrary start, from CLOCK_MONOTONIC, cut to 32 bits.
// It wraps after about 49.7 days: compare two ticks only through unsigned
// subtraction (Now - Then). Any thread.
uint32_t GetTickCount() noexcept;

}  // namespace qx
