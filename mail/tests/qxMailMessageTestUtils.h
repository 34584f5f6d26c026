#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/qxStream.h"
#include "common/qxStringList.h"
#include "mail/qxMailMessage.h"

namespace qx::test {

// Split at LF only, so that a test states every line of its source; a final
// LF adds no empty line.
inline TqxStringList Lines(std::string_view AText) {
  TqxStringList Result;
  size_t Start = 0;
  while (Start < AText.size()) {
    size_t End = AText.find('\n', Start);
    if (End == std::string_view::npos) End = AText.size();
    Result.Add(std::string(AText.substr(Start, End - Start)));
    Start = End + 1;
  }
  return Result;
}

// Which class the parser chose for a body.
inline std::string KindOf(const TqxMessageBody* ABody) {
  if (dynamic_cast<const TqxMultipartBody*>(ABody)) return "multipart";
  if (dynamic_cast<const TqxImageBody*>(ABody)) return "image";
  if (dynamic_cast<const TqxAttachmentBody*>(ABody)) return "attachment";
  if (dynamic_cast<const TqxTextBody*>(ABody)) return "text";
  return "?";
}

// Receives every attachment's decoded bytes, keyed by the body.
class TAttachmentSink {
public:
  explicit TAttachmentSink(TqxMailMessage& AMessage) {
    AMessage.OnSaveAttachment = [this](TqxMailMessage*, TqxAttachmentBody* ABody, TqxStream*& AData) {
      auto& Stream = FStreams[ABody];
      Stream = std::make_unique<TqxMemoryStream>();
      AData = Stream.get();
    };
  }
  bool Has(const TqxMessageBody* ABody) const { return FStreams.count(ABody) > 0; }
  std::string Data(const TqxMessageBody* ABody) const {
    auto It = FStreams.find(ABody);
    return It == FStreams.end() ? std::string() : It->second->ToString();
  }
  size_t Count() const { return FStreams.size(); }

private:
  std::map<const TqxMessageBody*, std::unique_ptr<TqxMemoryStream>> FStreams;
};

}  // namespace qx::test
