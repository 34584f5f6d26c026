#pragma once

#include <cstdint>
#include <vector>

#include "imap/qxImap4Records.h"

namespace qx {

// A store's answer to "what changed in the mailbox since version v": enough
// for a session to bring its view up to date without listing the whole
// mailbox again. Filled by the host in OnGetMessageChanges.
struct TqxImap4MessageChanges {
  // Preset false, meaning "not known, list the mailbox again": the store
  // keeps no such record, or not back to the version asked about.
  bool Known = false;
  // The version the answer brings the session to; preset to the version
  // the server has just read, to be replaced by the store when more
  // changes have come since.
  uint64_t Version = 0;
  // The messages that came or whose flags or keywords changed, each as
  // OnGetMessages would list it (with its UID), in any order. Owning.
  TqxImap4MessageList Changed{true};
  // The UIDs of the messages that went, in any order. A UID may be named
  // here that the session never knew (it came and went meanwhile).
  std::vector<uint32_t> Expunged;
};

}  // namespace qx
