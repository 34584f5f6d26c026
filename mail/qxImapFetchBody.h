#pragma once

#include "common/qxStream.h"
#include "mail/qxImapFetchList.h"
#include "mail/qxImapFetchMessage.h"

namespace qx {

// Body sections (RFC 3501 6.4.5): BODY[section]<range>, BODY.PEEK and the
// RFC822 items. A section is found by its part path, numbered as the RFC
// numbers parts: the parts of a multipart, the parts of the message a
// message/rfc822 part encloses, and a non-multipart message or part as its
// own part 1. HEADER, TEXT and HEADER.FIELDS after a path read the message
// a message/rfc822 part encloses; MIME reads the part's own header.
class TqxImap4FetchBody {
public:
  // Writes the item's label, a blank and the section: a literal of exactly
  // the bytes it promises, or "" for a part number beyond the last part.
  static void Render(const TqxImap4FetchItem& AItem, TqxImap4FetchMessage& AMessage, TqxStream& AStream);
};

}  // namespace qx
