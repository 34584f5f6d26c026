#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imap/qxImap4ESearch.h"
#include "imap/qxImap4SearchKeys.h"

// SEARCHRES (RFC 5182): the result a SEARCH saved, named "$" where a
// sequence set goes. The session keeps it as UIDs, so that it keeps naming
// the same messages whatever is expunged or renumbered.
namespace qx {

// The saved UIDs as a UID set; "" names nothing.
std::string SavedResultSet(const std::vector<uint32_t>& AUids);

// The UIDs a SAVE keeps of a result given in its order (ascending for
// SEARCH, the sort order for SORT), ascending: with MIN or MAX and neither
// ALL nor COUNT only those (RFC 5182); with PARTIAL only the page, with
// MIN and MAX if asked (RFC 9394); all of them otherwise.
std::vector<uint32_t> SavedSearchResult(const TqxImap4SearchReturn& AReturn, const std::vector<uint32_t>& AUids);

// Puts AUids, as a UID key, in place of every "$" of AKey; whether there
// was one.
bool ResolveSavedSearchKeys(TqxImap4SearchKey& AKey, const std::vector<uint32_t>& AUids);

}  // namespace qx
