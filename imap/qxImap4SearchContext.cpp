/*
 * Turns the change between two results of a live search into the ESEARCH line that tells the
 * client, and keeps a session's contexts by tag. Results are compared by UID and become the
 * client's numbers only when written out, through ANumberOf. Positions matter as well: the
 * followed ones are picked first, then the messages leaving and entering are listed with their
 * places. The context itself is not changed here; the caller stores the new result once the line
 * is made.
 */
#include "imap/qxImap4SearchContext.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "imap/qxImap4Partial.h"

namespace qx {
namespace {

// The 0-based positions of AResult the context follows: all of them, or
// those of its page.
std::vector<uint32_t> FollowedPositions(const TqxImap4SearchContext& AContext, const std::vector<uint32_t>& AResult) {
  // Slicing positions and not UIDs keeps each message's place in the full result: of five
  // messages, the page 2:3 follows positions 1 and 2.
  std::vector<uint32_t> Positions(AResult.size());
  std::iota(Positions.begin(), Positions.end(), 0u);
  if (AContext.Return.Partial) return Imap4PartialSlice(Positions, AContext.Return.PartialRange);
  return Positions;
}

// The followed messages of AFrom that AOther does not follow, as (1-based
// position in AFrom, UID) in AFrom's order.
std::vector<std::pair<uint32_t, uint32_t>> Leaving(const std::vector<uint32_t>& AFrom,
                                                   const std::vector<uint32_t>& AFromPositions,
                                                   const std::vector<uint32_t>& AOther,
                                                   const std::vector<uint32_t>& AOtherPositions) {
  // With all followed, {10, 20, 30} against {20, 40} gives (1, 10) and (3, 30), and the other way
  // round (2, 40). A message pushed off the page counts as leaving though it still matches; one
  // that only changes its place within both is not listed.
  std::unordered_set<uint32_t> Kept;
  for (const uint32_t Position : AOtherPositions) Kept.insert(AOther[Position]);
  std::vector<std::pair<uint32_t, uint32_t>> Result;
  for (const uint32_t Position : AFromPositions)
    if (!Kept.contains(AFrom[Position])) Result.emplace_back(Position + 1, AFrom[Position]);
  return Result;
}

// "(0 set)" for SEARCH; "(p n p n ...)" for SORT. Messages the client no
// longer knows are left out; "" when none is left.
std::string ContextChanges(const TqxImap4SearchContext& AContext,
                           const std::vector<std::pair<uint32_t, uint32_t>>& AChanges,
                           const TqxImap4NumberOfUid& ANumberOf) {
  std::vector<uint32_t> Numbers;
  std::string Pairs;
  for (const auto& [Position, Uid] : AChanges) {
    const uint32_t Number = ANumberOf(Uid);
    if (Number == 0) continue;
    // In a UID context the changes (3, 30) and (1, 10) become "(3 30 1 10)".
    if (AContext.Sorted) {
      if (!Pairs.empty()) Pairs += ' ';
      Pairs += std::to_string(Position) + ' ' + std::to_string(Number);
    } else {
      Numbers.push_back(Number);
    }
  }
  if (!AContext.Sorted) {
    if (Numbers.empty()) return {};
    // The changes come in list order, for removals reversed, while a set is written from ascending
    // numbers.
    std::sort(Numbers.begin(), Numbers.end());
    return "(0 " + FormatImap4SequenceSet(Numbers) + ')';
  }
  return Pairs.empty() ? std::string() : '(' + Pairs + ')';
}

}  // namespace

// The pointer goes into the vector, so it holds only until a context is added or removed.
TqxImap4SearchContext* TqxImap4SearchContexts::Find(const std::string& ATag) noexcept {
  for (TqxImap4SearchContext& Context : FContexts)
    if (Context.Tag == ATag) return &Context;
  return nullptr;
}

bool TqxImap4SearchContexts::Remove(const std::string& ATag) {
  const auto It = std::find_if(FContexts.begin(), FContexts.end(),
                               [&](const TqxImap4SearchContext& AContext) { return AContext.Tag == ATag; });
  if (It == FContexts.end()) return false;
  // Erasing shifts the contexts behind it, so this must not run inside a loop over Items();
  // ReportSearchContextUpdates collects the tags first and removes them afterwards.
  FContexts.erase(It);
  return true;
}

std::string FormatImap4ContextUpdate(const TqxImap4SearchContext& AContext, const std::vector<uint32_t>& AOld,
                                     const std::vector<uint32_t>& ANew, const TqxImap4NumberOfUid& ANumberOf) {
  const TqxImap4SearchReturn& Return = AContext.Return;
  std::string Data;
  // First and last in the context's order, so for SORT these are the ends of the sorted list and
  // not the lowest and highest number.
  const auto Number = [&](const std::vector<uint32_t>& AResult, bool AFirst) {
    return AResult.empty() ? 0u : ANumberOf(AFirst ? AResult.front() : AResult.back());
  };
  // Compared by UID: a renumbering alone is the EXPUNGE's to tell.
  const auto Moved = [&](bool AFirst) {
    if (AOld.empty() || ANew.empty()) return AOld.empty() != ANew.empty();
    return (AFirst ? AOld.front() : AOld.back()) != (AFirst ? ANew.front() : ANew.back());
  };
  bool Extreme = false;
  if (Return.Min && Moved(true)) {
    Extreme = true;
    if (!ANew.empty()) Data += " MIN " + std::to_string(Number(ANew, true));
  }
  if (Return.Max && Moved(false)) {
    Extreme = true;
    if (!ANew.empty()) Data += " MAX " + std::to_string(Number(ANew, false));
  }
  // Only the size is compared: one message gone and another arrived leaves COUNT unsaid.
  if (Return.Count && AOld.size() != ANew.size()) Data += " COUNT " + std::to_string(ANew.size());

  // RETURN (UPDATE) alone follows the list, RETURN (UPDATE COUNT) only the number.
  if (Return.All || Return.Partial || !(Return.Min || Return.Max || Return.Count)) {
    const std::vector<uint32_t> OldPositions = FollowedPositions(AContext, AOld);
    const std::vector<uint32_t> NewPositions = FollowedPositions(AContext, ANew);
    std::vector<std::pair<uint32_t, uint32_t>> Removed = Leaving(AOld, OldPositions, ANew, NewPositions);
    // From {10, 20, 30, 40} to {10, 15, 30} the removals go out as 4 40, then 2 20: taking 40
    // first leaves 20 at position 2. The list is then {10, 30}, and adding 15 at position 2 gives
    // the new one.
    std::reverse(Removed.begin(), Removed.end());
    const std::string RemoveFrom = ContextChanges(AContext, Removed, ANumberOf);
    const std::string AddTo = ContextChanges(AContext, Leaving(ANew, NewPositions, AOld, OldPositions), ANumberOf);
    if (!RemoveFrom.empty()) Data += " REMOVEFROM " + RemoveFrom;
    if (!AddTo.empty()) Data += " ADDTO " + AddTo;
  }
  // A result that became empty has no MIN or MAX to send: the bare line
  // says so.
  if (Data.empty() && !Extreme) return {};
  std::string Line = "ESEARCH (TAG \"" + AContext.Tag + "\")";
  if (AContext.Uid) Line += " UID";
  return Line + Data;
}

}  // namespace qx
