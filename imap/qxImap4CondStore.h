#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imap/qxImap4Arguments.h"

// The command parameters of CONDSTORE and QRESYNC (RFC 7162) as the engine
// reads them. Any thread; nothing is shared.
namespace qx {

// mod-sequence-value: 1 to 2^63 - 1 in digits; with AZero
// (mod-sequence-valzer) 0 as well.
bool ParseModSeq(std::string_view AText, uint64_t& AValue, bool AZero = false) noexcept;

// SELECT name (QRESYNC (uidvalidity modseq [known-uids [(seqs uids)]])).
struct TqxImap4QresyncParams {
  uint32_t UIDValidity = 0;
  uint64_t ModSeq = 0;
  // The UIDs the client knows; empty: all of them.
  std::string KnownUids;
  // Sequence numbers and the UIDs the client has for them, pairwise.
  std::string MatchSequences;
  std::string MatchUids;
};

// The QRESYNC list after the word; false when malformed.
bool ParseQresyncParams(const TqxImap4Argument& AList, TqxImap4QresyncParams& AParams);

struct TqxImap4SelectOptions {
  bool CondStore = false;
  std::optional<TqxImap4QresyncParams> Qresync;
};

// FETCH ... (CHANGEDSINCE n [VANISHED]).
struct TqxImap4FetchModifiers {
  std::optional<uint64_t> ChangedSince;
  bool Vanished = false;
};

// FETCH's text after the set: the items (a list, or one item, which may
// hold blanks inside its brackets) and what follows them, blanks trimmed.
// False when a list or bracket does not close.
bool SplitFetchItems(std::string_view AText, std::string_view& AItems, std::string_view& ARest) noexcept;

}  // namespace qx
