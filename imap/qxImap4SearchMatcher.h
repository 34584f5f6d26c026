#pragma once

#include <cstdint>

#include "imap/qxImap4SearchKeys.h"

namespace qx {

class TqxImap4SearchMessage;

// Evaluates parsed search keys against one message at a time. Keys that
// need nothing but the session's view (flags, numbers, internal dates) are
// tried before those that need the header, and those before the body, so
// that a message ruled out by its flags is never read. Immutable after
// construction; any thread.
class TqxImap4SearchMatcher {
public:
  // ALastSequence and ALastUID resolve "*": the view's message count and
  // the UID of its last message.
  TqxImap4SearchMatcher(TqxImap4SearchKey AKey, uint32_t ALastSequence, uint32_t ALastUID);

  bool Matches(TqxImap4SearchMessage& AMessage) const;
  // Whether any message needs its text read.
  bool NeedsText() const noexcept { return FNeedsText; }
  const TqxImap4SearchKey& Key() const noexcept { return FKey; }

private:
  bool Evaluate(const TqxImap4SearchKey& AKey, TqxImap4SearchMessage& AMessage) const;
  bool InSet(const TqxImap4SearchKey& AKey, uint32_t ANumber, uint32_t ALast) const noexcept;

  TqxImap4SearchKey FKey;
  uint32_t FLastSequence;
  uint32_t FLastUID;
  bool FNeedsText;
};

}  // namespace qx
