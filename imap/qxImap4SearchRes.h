#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imap/qxImap4SearchKeys.h"

// SEARCHRES (RFC 5182): the result a SEARCH saved, named "$" where a
// sequence set goes. The session keeps it as UIDs, so that it keeps naming
// the same messages whatever is expunged or renumbered.
namespace qx {

// The saved UIDs as a UID set; "" names nothing.
std::string SavedResultSet(const std::vector<uint32_t>& AUids);

// Puts AUids, as a UID key, in place of every "$" of AKey; whether there
// was one.
bool ResolveSavedSearchKeys(TqxImap4SearchKey& AKey, const std::vector<uint32_t>& AUids);

}  // namespace qx
