#pragma once

#include <string>
#include <string_view>

#include "common/qxStream.h"
#include "mail/qxImapFetchList.h"
#include "mail/qxImapFetchMessage.h"
#include "mail/qxImapFetchRenderer.h"
#include "mail/tests/qxMailMessageTestUtils.h"

namespace qx::test {

// What FETCH answers for the item argument AItems on ASource, without the
// "* n FETCH (" frame; "BAD" when the argument does not parse.
inline std::string RenderFetch(const TqxStringList& ASource, std::string_view AItems) {
  TqxImap4FetchList Items;
  if (!Items.Parse(AItems)) return "BAD";
  TqxMemoryStream Stream;
  TqxImap4FetchMessage Message(ASource);
  TqxImap4FetchRenderer::RenderItems(Items, Message, Stream);
  return Stream.ToString();
}

inline std::string Literal(std::string_view AName, std::string_view ABytes) {
  return std::string(AName) + " {" + std::to_string(ABytes.size()) + "}\r\n" + std::string(ABytes);
}

}  // namespace qx::test
