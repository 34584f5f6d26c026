#include "common/qxTickCount.h"

#include <time.h>

namespace qx {

uint32_t GetTickCount() noexcept {
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC, &Now);
  const uint64_t Ms = uint64_t(Now.tv_sec) * 1000u + uint64_t(Now.tv_nsec) / 1000000u;
  return uint32_t(Ms);
}

}  // namespace qx
