#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/qxImapFetchList.h"
#include "mail/qxImapFetchMessage.h"
#include "mail/qxImapFetchRenderer.h"
#include "mail/tests/qxImapResponseCheck.h"

// The first line of the bytes is a FETCH item argument, the rest a message
// source split at LF (a CR before it dropped). The items are parsed and the
// response rendered by the server's own renderer; it must be one whole
// response a client can read: every literal exactly as long as it says.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view Text(reinterpret_cast<const char*>(AData), ASize);
  const size_t FirstEnd = std::min(Text.find('\n'), Text.size());

  qx::TqxImap4FetchList Items;
  // Text that is no item list still renders every kind of item.
  if (!Items.Parse(Text.substr(0, FirstEnd)) || Items.Count() > 16)
    (void)Items.Parse("(ENVELOPE BODYSTRUCTURE BODY BODY[] BODY[TEXT] BODY[1] BODY[1.MIME] BODY[2.HEADER] "
                      "BODY[HEADER.FIELDS (FROM)] BODY[1.1.TEXT]<1.5>)");

  qx::TqxStringList Lines;
  size_t Start = FirstEnd + 1;
  while (Start <= Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos) End = Text.size();
    std::string_view Line = Text.substr(Start, End - Start);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    Lines.Add(std::string(Line));
    Start = End + 1;
  }

  qx::TqxImap4FetchMessage Message(Lines, {1, 1, "\\Seen", "01-Jan-2022 00:00:00 +0000"});
  qx::TqxMemoryStream Out;
  qx::TqxImap4FetchRenderer::Render(Items, Message, Out, true, true);
  if (!qx::test::IsWholeFetchResponse(Out.ToString())) abort();
  return 0;
}
