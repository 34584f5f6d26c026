#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mail/qxMailMessage.h"

// The bytes split at LF (a CR before it dropped) so that NULs and lone CRs
// stay inside lines, as a store's lines might carry them; parsed once as the
// server does and once with an attachment sink, which runs every decoder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view Text(reinterpret_cast<const char*>(AData), ASize);
  qx::TqxStringList Lines;
  size_t Start = 0;
  while (Start <= Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos) End = Text.size();
    std::string_view Line = Text.substr(Start, End - Start);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    Lines.Add(std::string(Line));
    Start = End + 1;
  }

  qx::TqxMailMessage Message;
  Message.ParseMessage(Lines);

  qx::TqxMemoryStream Sink;
  qx::TqxMailMessage Decoding;
  Decoding.OnSaveAttachment = [&Sink](qx::TqxMailMessage*, qx::TqxAttachmentBody*, qx::TqxStream*& AStream) {
    Sink.Clear();
    AStream = &Sink;
  };
  Decoding.ParseMessage(Lines);
  return 0;
}
