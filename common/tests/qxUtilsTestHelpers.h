#pragma once

#include <ostream>

#include "common/qxStringList.h"
#include "testing/qxScopedTimeZone.h"
#include "testing/qxTempDir.h"

namespace qx {
// Readable failure output for list comparisons.
[[maybe_unused]] static void PrintTo(const TqxStringList& AList, std::ostream* AOut) {
  *AOut << "{";
  for (int I = 0; I < AList.Count(); ++I) *AOut << (I ? ", \"" : "\"") << AList[I] << "\"";
  *AOut << "}";
}
}  // namespace qx
