#pragma once

#include <string_view>

#include "common/qxStream.h"
#include "mail/qxImapFetchList.h"
#include "mail/qxImapFetchMessage.h"

namespace qx {

using TqxImap4FetchRenderFunction = void (*)(const TqxImap4FetchItem& AItem, TqxImap4FetchMessage& AMessage,
                                             TqxStream& AStream);

// One entry of the table from fetch attribute to renderer.
struct TqxImap4FetchAttribute {
  // As the grammar spells it, upper case; "BODY[" and "BODY.PEEK[" are
  // the forms followed by a section.
  std::string_view Name;
  TqxImap4FetchKind Kind;
  // The section RFC822, RFC822.HEADER and RFC822.TEXT stand for.
  TqxImap4SectionText Text;
  bool SetsSeen;
  // Writes the item: its label, a blank and its value.
  TqxImap4FetchRenderFunction Render;
};

// FETCH responses (RFC 3501 7.4.2) from parsed items. Every renderer works
// on one TqxImap4FetchMessage, so a message is indexed and parsed once
// whatever the items. Raises nothing of its own; the stream's write errors
// and std::bad_alloc pass through. Any thread, on distinct data.
class TqxImap4FetchRenderer {
public:
  // The entry named AName (upper case), or null.
  static const TqxImap4FetchAttribute* Find(std::string_view AName);
  // The items in order, separated by blanks.
  static void RenderItems(const TqxImap4FetchList& AItems, TqxImap4FetchMessage& AMessage, TqxStream& AStream);
  // "* n FETCH (" the items ")" CR LF. AAddFlags, AAddUid and AAddModSeq
  // append FLAGS, UID and MODSEQ after them, for answers that owe them
  // without being asked.
  static void Render(const TqxImap4FetchList& AItems, TqxImap4FetchMessage& AMessage, TqxStream& AStream,
                     bool AAddFlags = false, bool AAddUid = false, bool AAddModSeq = false);
};

}  // namespace qx
