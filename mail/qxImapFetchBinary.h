#pragma once

#include "common/qxStream.h"
#include "mail/qxImapFetchList.h"
#include "mail/qxImapFetchMessage.h"

namespace qx {

// BINARY[part]<range>, BINARY.PEEK and BINARY.SIZE (RFC 3516): a part
// with its content transfer encoding undone, found by its part path as
// BODY[part] finds it. A multipart or an enclosed message is sent as it
// is stored (it has no encoding of its own to undo), and so is the whole
// message for an empty path. The range counts decoded bytes. Raises
// EqxUnknownTransferEncoding for a part in an encoding not known here.
class TqxImap4FetchBinary {
public:
  // The label and the decoded bytes: a literal8 ("~{n}") when they hold a
  // NUL, an ordinary literal otherwise; "" for a part number beyond the
  // last part.
  static void Render(const TqxImap4FetchItem& AItem, TqxImap4FetchMessage& AMessage, TqxStream& AStream);
  // The label and the number of decoded bytes; 0 for a part beyond the last.
  static void RenderSize(const TqxImap4FetchItem& AItem, TqxImap4FetchMessage& AMessage, TqxStream& AStream);
};

}  // namespace qx
