#include "imap/qxImap4Server.h"
#include "imap/qxRegex.h"

// UTF8=ACCEPT (RFC 6855): once a session enabled it, mailbox names travel
// as UTF-8 both ways instead of modified UTF-7. The store keeps the same
// native names either way, so nothing on disk changes.
namespace qx {

std::string TqxImap4Server::WireMailBoxName(const TqxImap4CommandParams& AParams, const std::string& AName) {
  return AParams.Utf8() ? AName : TqxImapUtf7Encoder::Encode(AName);
}

std::optional<std::string> TqxImap4Server::NativeMailBoxText(const std::string& AText, bool AUtf8) {
  if (AUtf8) {
    // RFC 6855 3: names are UTF-8; anything else names no mailbox.
    if (!TqxRegEx::IsValidUtf8(AText)) return std::nullopt;
    return AText;
  }
  // Raw 8-bit bytes would come back from LIST in another spelling than the
  // one created.
  for (const char C : AText)
    if (static_cast<unsigned char>(C) >= 0x80) return std::nullopt;
  return TqxImapUtf7Encoder::Decode(AText);
}

}  // namespace qx
