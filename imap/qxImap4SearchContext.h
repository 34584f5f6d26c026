#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "imap/qxImap4ESearch.h"
#include "imap/qxImap4SortKeys.h"
#include "imap/qxImapUtils.h"

// CONTEXT=SEARCH and CONTEXT=SORT (RFC 5267 4): a SEARCH or SORT with
// RETURN (UPDATE) stays alive in its session, and the client is told how
// its result changes as messages arrive, change their flags or go. Any
// thread; a session's contexts are used only by its commands.
namespace qx {

// One live result: the command that made it, to be run again over the
// session's view whenever the mailbox changes, and what the client was
// last told it holds.
struct TqxImap4SearchContext {
  // The command's own tag, which every update carries.
  std::string Tag;
  // "SEARCH", "UID SORT", ...: what the search runs as.
  std::string Command;
  // The command's arguments and literals as they came, RETURN included,
  // and whether its strings were UTF-8.
  std::string Arguments;
  std::vector<std::string> Literals;
  bool Utf8 = false;
  bool Uid = false;
  bool Sorted = false;
  TqxImap4SearchReturn Return;
  // "$" as it stood when the context was made: later saves leave it alone.
  std::vector<uint32_t> Saved;
  // The result as the client knows it, by UID: ascending for SEARCH, in
  // the sort order for SORT.
  std::vector<uint32_t> Result;
  // What each message of a SORT context sorts by; a message's header does
  // not change, so it is read once.
  std::unordered_map<uint32_t, TqxImap4SortValues> SortValues;
  // The criteria answer for a message from its flags and its text alone
  // (no "*", which moves, and no host deciding): a message whose flags and
  // keywords are as at the last run keeps its answer and is not read again.
  bool Incremental = false;
  // The flags and keywords of each message of the view at the last run.
  struct TFlags {
    TqxMailMessageFlags Flags;
    TqxKeywordList Keywords;
    friend bool operator==(const TFlags&, const TFlags&) = default;
  };
  std::unordered_map<uint32_t, TFlags> Flags;
  // The view the result was worked out over, to tell when to look again.
  uint64_t Version = 0;
  uint32_t Count = 0;
};

// The contexts of one session; they end with its selected mailbox.
class TqxImap4SearchContexts {
public:
  // More than a client with a handful of live views needs; each costs a
  // search whenever the mailbox changes.
  static constexpr size_t cMaxContexts = 8;

  bool Empty() const noexcept { return FContexts.empty(); }
  bool Full() const noexcept { return FContexts.size() >= cMaxContexts; }
  std::vector<TqxImap4SearchContext>& Items() noexcept { return FContexts; }
  // The context of a command tag, or none.
  TqxImap4SearchContext* Find(const std::string& ATag) noexcept;
  void Add(TqxImap4SearchContext AContext) { FContexts.push_back(std::move(AContext)); }
  // Whether there was one.
  bool Remove(const std::string& ATag);
  void Clear() noexcept { FContexts.clear(); }

private:
  std::vector<TqxImap4SearchContext> FContexts;
};

// The number the client knows a UID by now: the UID itself, or for a
// context without UID its sequence number; 0 for a message it no longer
// knows.
using TqxImap4NumberOfUid = std::function<uint32_t(uint32_t AUid)>;

// The ESEARCH update (without "* ") that takes the client from AOld to
// ANew, both by UID in the context's order; "" when nothing it asked for
// changed. MIN, MAX and COUNT are sent again when they change; the result
// itself, for ALL, PARTIAL or UPDATE alone, as REMOVEFROM and ADDTO:
// position 0 and a set for SEARCH, for SORT one position and message per
// pair, removals from the last position down (positions in AOld), then
// additions from the first up (positions in ANew), so that each applies to
// the list the ones before it left. With PARTIAL only the page counts.
std::string FormatImap4ContextUpdate(const TqxImap4SearchContext& AContext, const std::vector<uint32_t>& AOld,
                                     const std::vector<uint32_t>& ANew, const TqxImap4NumberOfUid& ANumberOf);

}  // namespace qx
