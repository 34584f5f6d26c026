#pragma once

#include <string>

#include "mail/qxHeaderIndex.h"

namespace qx {

// ENVELOPE (RFC 3501 7.4.2) of a message header: field values unfolded and
// undecoded, NIL for absent fields, sender and reply-to standing in with
// the from list when absent or empty, groups and routes as the RFC writes
// them.
class TqxImap4FetchEnvelope {
public:
  // Appends "(" the ten fields ")", without the item name.
  static void Append(std::string& AOut, const TqxHeaderIndex& AHeader);
};

}  // namespace qx
