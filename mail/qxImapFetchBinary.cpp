#include "mail/qxImapFetchBinary.h"

#include <algorithm>
#include <optional>
#include <string>

#include "mail/qxContentTransferDecoder.h"

namespace qx {

namespace {

// The decoded bytes of the item's section; none for a part beyond the last.
std::optional<std::string> DecodedSection(const TqxImap4FetchItem& AItem, TqxImap4FetchMessage& AMessage) {
  const TqxMessageText& Text = AMessage.Text();
  if (AItem.Part.empty()) return Text.Slice(0, Text.Size());
  const TqxImap4BodyPart* Part = AMessage.Structure().MessagePart(AItem.Part[0]);
  for (size_t I = 1; Part && I < AItem.Part.size(); ++I) Part = Part->SubPart(AItem.Part[I]);
  if (!Part) return std::nullopt;
  const std::string Body = Text.Slice(Part->BodyBegin(), Part->End());
  if (Part->IsMultipart() || Part->Message()) return Body;
  return TqxContentTransferDecoder::Decode(Part->Encoding(), Body);
}

}  // namespace

void TqxImap4FetchBinary::Render(const TqxImap4FetchItem& AItem, TqxImap4FetchMessage& AMessage, TqxStream& AStream) {
  const std::optional<std::string> Decoded = DecodedSection(AItem, AMessage);
  std::string Out = AItem.Label;
  if (!Decoded) {
    Out += " \"\"";
    AStream.WriteString(Out);
    return;
  }
  std::string_view Window(*Decoded);
  if (AItem.PartialLength != 0) {
    const size_t Begin = std::min<size_t>(AItem.PartialStart, Window.size());
    Window = Window.substr(Begin, AItem.PartialLength);
  }
  // A client that asked for BINARY takes a literal8; only NUL needs one
  // (RFC 3516 4.3), so text stays in the form every client reads.
  Out += Window.find('\0') == std::string_view::npos ? " {" : " ~{";
  Out += std::to_string(Window.size());
  Out += "}\r\n";
  AStream.WriteString(Out);
  AStream.WriteString(Window);
}

void TqxImap4FetchBinary::RenderSize(const TqxImap4FetchItem& AItem, TqxImap4FetchMessage& AMessage,
                                     TqxStream& AStream) {
  const std::optional<std::string> Decoded = DecodedSection(AItem, AMessage);
  AStream.WriteString(AItem.Label + " " + std::to_string(Decoded ? Decoded->size() : 0));
}

}  // namespace qx
