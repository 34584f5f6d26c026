#include "imap/qxImap4SearchRes.h"

#include <algorithm>

#include "imap/qxImap4ESearch.h"
#include "imap/qxImap4MessageSet.h"
#include "imap/qxImap4Server.h"

namespace qx {

std::string SavedResultSet(const std::vector<uint32_t>& AUids) { return FormatImap4SequenceSet(AUids); }

std::vector<uint32_t> SavedSearchResult(const TqxImap4SearchReturn& AReturn, const std::vector<uint32_t>& AUids) {
  std::vector<uint32_t> Kept;
  const bool Page = AReturn.Partial;
  if (AUids.empty() || (!Page && (AReturn.All || AReturn.Count || !(AReturn.Min || AReturn.Max)))) {
    Kept = AUids;
  } else {
    if (Page) Kept = Imap4PartialSlice(AUids, AReturn.PartialRange);
    if (AReturn.Min) Kept.push_back(AUids.front());
    if (AReturn.Max) Kept.push_back(AUids.back());
  }
  std::sort(Kept.begin(), Kept.end());
  Kept.erase(std::unique(Kept.begin(), Kept.end()), Kept.end());
  return Kept;
}

bool ResolveSavedSearchKeys(TqxImap4SearchKey& AKey, const std::vector<uint32_t>& AUids) {
  if (AKey.Kind == TqxImap4SearchKeyKind::skSaved) {
    AKey.Kind = TqxImap4SearchKeyKind::skUid;
    // No element at all names no message.
    AKey.Set = AUids.empty() ? std::vector<TqxImap4MessageSetElement>() : ParseMessageSet(SavedResultSet(AUids));
    return true;
  }
  bool Found = false;
  for (TqxImap4SearchKey& Child : AKey.Children) Found = ResolveSavedSearchKeys(Child, AUids) || Found;
  return Found;
}

bool TqxImap4Server::IsMessageSetArgument(std::string_view ASet) const noexcept {
  return IsValidMessageSet(ASet) || (ASet == "$" && HasExtension(TqxImap4Extension::exSearchRes));
}

}  // namespace qx
