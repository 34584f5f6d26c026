#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/qxDateTime.h"
#include "imap/qxImap4Arguments.h"

// The sort criteria of SORT (RFC 5256 section 3) and what each message
// offers them. Any thread; nothing is shared.
namespace qx {

class TqxImap4SearchMessage;

enum class TqxImap4SortKeyKind : uint8_t {
  sqArrival,
  sqCc,
  sqDate,
  sqFrom,
  sqSize,
  sqSubject,
  sqTo,
  sqDisplayFrom,  // SORT=DISPLAY (RFC 5957)
  sqDisplayTo,
};

struct TqxImap4SortKey {
  TqxImap4SortKeyKind Kind = TqxImap4SortKeyKind::sqArrival;
  bool Reverse = false;
};

// Reads "(key ...)", each key perhaps after REVERSE; DISPLAYFROM and
// DISPLAYTO only with ADisplay. False with AError set for a missing or
// malformed list, an unknown key or a REVERSE with no key.
bool ParseImap4SortCriteria(TqxImap4Tokenizer& ATokenizer, bool ADisplay, std::vector<TqxImap4SortKey>& AKeys,
                            std::string& AError);

// What one message sorts by; only the values the keys ask for are read.
struct TqxImap4SortValues {
  uint32_t SequenceNumber = 0;
  TDateTime Arrival = 0;
  TDateTime Sent = 0;
  uint64_t Size = 0;
  // Folded for i;ascii-casemap: the base subject and the first address's
  // local part.
  std::string Subject;
  std::string From;
  std::string To;
  std::string Cc;
  // Display names folded as SEARCH folds text, for i;unicode-casemap.
  std::string DisplayFrom;
  std::string DisplayTo;
};

// The values of AMessage that AKeys compare; its header is parsed once.
TqxImap4SortValues ReadImap4SortValues(TqxImap4SearchMessage& AMessage, const std::vector<TqxImap4SortKey>& AKeys);

// Whether A goes before B: key by key, and the mailbox order (sequence
// number) when they all tie.
bool Imap4SortsBefore(const TqxImap4SortValues& A, const TqxImap4SortValues& B,
                      const std::vector<TqxImap4SortKey>& AKeys) noexcept;

}  // namespace qx
