#include "imap/qxImap4Partial.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "imap/qxImap4ESearch.h"

namespace qx {
namespace {

// A non-zero number of at most 32 bits, with its sign.
bool ReadPosition(std::string_view AText, int64_t& AValue) {
  const bool Negative = !AText.empty() && AText.front() == '-';
  if (Negative) AText.remove_prefix(1);
  if (AText.empty() || AText.front() == '0' || AText.size() > 10) return false;
  uint64_t Value = 0;
  const auto [End, Error] = std::from_chars(AText.data(), AText.data() + AText.size(), Value);
  if (Error != std::errc() || End != AText.data() + AText.size() || Value > 0xFFFFFFFFu) return false;
  AValue = Negative ? -int64_t(Value) : int64_t(Value);
  return true;
}

}  // namespace

bool ParseImap4PartialRange(std::string_view AText, TqxImap4PartialRange& ARange) {
  const size_t Colon = AText.find(':');
  if (Colon == std::string_view::npos) return false;
  int64_t First = 0, Last = 0;
  if (!ReadPosition(AText.substr(0, Colon), First) || !ReadPosition(AText.substr(Colon + 1), Last)) return false;
  if ((First < 0) != (Last < 0)) return false;
  if (std::llabs(First) > std::llabs(Last)) std::swap(First, Last);
  ARange = {First, Last};
  return true;
}

std::vector<uint32_t> Imap4PartialSlice(const std::vector<uint32_t>& AResult, const TqxImap4PartialRange& ARange) {
  const int64_t Count = int64_t(AResult.size());
  // As 0-based [From, To).
  int64_t From, To;
  if (ARange.First > 0) {
    From = ARange.First - 1;
    To = std::min(ARange.Last, Count);
  } else {
    From = std::max<int64_t>(Count + ARange.Last, 0);
    To = Count + ARange.First + 1;
  }
  if (From >= To) return {};
  return {AResult.begin() + From, AResult.begin() + To};
}

std::string FormatImap4Partial(const TqxImap4PartialRange& ARange, const std::vector<uint32_t>& APage) {
  return "PARTIAL (" + std::to_string(ARange.First) + ':' + std::to_string(ARange.Last) + ' ' +
         (APage.empty() ? std::string("NIL") : FormatImap4SequenceSet(APage)) + ')';
}

}  // namespace qx
