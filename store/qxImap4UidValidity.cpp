#include "store/qxImap4UidValidity.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace qx {

namespace {

constexpr uint64_t cMaxUIDValidity = 0xFFFFFFFFu;

std::atomic<uint64_t> GLastUIDValidity{0};

}  // namespace

std::string NewUIDValidity() {
  const auto Now = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t Seconds = uint64_t(std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(Now).count(), 1));
  uint64_t Last = GLastUIDValidity.load();
  uint64_t Next;
  do {
    Next = std::max(Seconds, Last + 1);
    // Past 2106, or after four billion values in one run: start low again
    // rather than leave 32 bits.
    if (Next > cMaxUIDValidity) Next = 1;
  } while (!GLastUIDValidity.compare_exchange_weak(Last, Next));
  return std::to_string(Next);
}

bool IsUIDValidity(std::string_view AText) noexcept {
  if (AText.empty() || AText.size() > 10 || AText.front() == '0') return false;
  uint64_t Value = 0;
  for (const char C : AText) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + uint64_t(C - '0');
  }
  return Value <= cMaxUIDValidity;
}

std::string UIDValidityFromText(std::string_view AText) {
  uint32_t Hash = 2166136261u;
  for (const char C : AText) {
    Hash ^= static_cast<unsigned char>(C);
    Hash *= 16777619u;
  }
  return std::to_string(Hash == 0 ? 1u : Hash);
}

}  // namespace qx
