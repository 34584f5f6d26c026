#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// PARTIAL (RFC 9394): one page of a SEARCH or SORT result, named by
// positions in it; negative positions count from its end.
namespace qx {

struct TqxImap4PartialRange {
  // 1-based; both positive or both negative, First nearer the start of its
  // end than Last ("1:100", "-1:-100").
  int64_t First = 0;
  int64_t Last = 0;
};

// "a:b" with a and b both nz-number or both "-" nz-number, in either order.
bool ParseImap4PartialRange(std::string_view AText, TqxImap4PartialRange& ARange);

// The numbers of AResult at the positions of ARange, in AResult's order.
std::vector<uint32_t> Imap4PartialSlice(const std::vector<uint32_t>& AResult, const TqxImap4PartialRange& ARange);

// "PARTIAL (1:100 2,4:7)", "PARTIAL (-1:-100 NIL)" for an empty page.
std::string FormatImap4Partial(const TqxImap4PartialRange& ARange, const std::vector<uint32_t>& APage);

}  // namespace qx
