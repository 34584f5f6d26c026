#pragma once

#include <string_view>

#include "common/qxDateTime.h"

namespace qx {

// "d-Mmm-yyyy hh:mm:ss +hhmm", the INTERNALDATE form; a one-digit day may
// carry a leading blank. The moment in local time; false leaves ADate alone.
bool ParseImapDateTime(std::string_view AText, TDateTime& ADate);
// The date argument of APPEND: the INTERNALDATE form or, leniently, a Date
// header's. A text in neither form leaves ADate alone.
void ReadAppendDate(std::string_view AText, TDateTime& ADate);

}  // namespace qx
