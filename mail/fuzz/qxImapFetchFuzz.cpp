#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/qxImapFetch.h"

// The first line of the bytes is a FETCH item list, the rest a message
// source split at LF (a CR before it dropped). Every item is rendered as the
// FETCH command would, and every literal must carry exactly the bytes its
// count promises: a short or long literal would desynchronise the client.
namespace {

void CheckLiteral(const std::string& AOut, size_t AStart) {
  const size_t Open = AOut.find(" {", AStart);
  if (Open == std::string::npos) return;  // NIL
  const size_t Close = AOut.find("}\r\n", Open);
  if (Close == std::string::npos) abort();
  const std::string Count = AOut.substr(Open + 2, Close - Open - 2);
  if (std::to_string(AOut.size() - Close - 3) != Count) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view Text(reinterpret_cast<const char*>(AData), ASize);
  const size_t FirstEnd = std::min(Text.find('\n'), Text.size());
  const std::string_view ItemText = Text.substr(0, FirstEnd);

  qx::TqxImap4FetchList Items;
  (void)Items.Parse(ItemText);
  for (const qx::TqxImap4FetchItem& Item : Items)
    if (Item.PartialStart < 0 || Item.PartialLength < 0) abort();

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

  qx::TqxMemoryStream Out;
  qx::TqxImap4FetchEnvelope::Build(Lines, Out);
  qx::TqxImap4FetchBodyStructure::Build(Lines, Out);
  // Enough items to reach every section form without letting one input
  // render the same message thousands of times.
  int Rendered = 0;
  for (const qx::TqxImap4FetchItem& Item : Items) {
    if (++Rendered > 8) break;
    if (Item.Name != "BODY" && Item.Name != "BODY.PEEK") continue;
    qx::TqxMemoryStream Stream;
    qx::TqxImap4FetchBody Body;
    const std::string Name = "BODY[" + Item.Section + "]";
    if (Item.PartialLength > 0)
      Body.BuildPartial(Lines, Name, Stream, Item.PartialLength, Item.PartialStart, Item.Section);
    else
      Body.Build(Lines, Name, Stream, Item.Section);
    // Field lists may hold the text " {" themselves; only the literal's
    // own count, right after the name, is checked.
    CheckLiteral(Stream.ToString(), Name.size() - 1);
  }
  return 0;
}
