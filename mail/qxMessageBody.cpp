#include "mail/qxMessageBody.h"

#include "mail/qxMailMessage.h"

// A body reads its header fields in qxMailMessageParser.cpp and writes its
// header and content in qxMailMessageBuilder.cpp, beside the message's own
// parse and build, which drive them.
namespace qx {

TqxMessageBody::TqxMessageBody(TqxMessageBodies& ACollection) : FCollection(ACollection) {}

// Shared rather than per body: a hostile message may hold very many bodies.
const TqxStringList& TqxMessageBody::KnownFields() const {
  static const TqxStringList Fields{"Content-Type", "Content-Transfer-Encoding", "Content-Disposition"};
  return Fields;
}

TqxMailMessage& TqxMessageBody::Owner() const { return FCollection.Owner(); }

void TqxMessageBody::Changed() { Owner().Changed(); }

void TqxMessageBody::SetContentType(std::string AValue) {
  FContentType = std::move(AValue);
  Changed();
}

void TqxMessageBody::SetEncoding(TqxEncodeMethod AValue) {
  FEncoding = AValue;
  Changed();
}

void TqxMessageBody::SetContentDisposition(std::string AValue) {
  FContentDisposition = std::move(AValue);
  Changed();
}

void TqxMessageBody::SetExtraFields(const TqxStringList& AValue) {
  FExtraFields = AValue;
  Changed();
}

TqxEncodeMethod TqxMessageBody::GetEncoding() const {
  const TqxMailMessage& Message = Owner();
  if (Message.MessageFormat() == TqxMessageFormat::mfUUencode && dynamic_cast<const TqxAttachmentBody*>(this))
    return TqxEncodeMethod::cmUUEncode;
  if (!Message.IsMultipart() && Message.Encoding() != TqxEncodeMethod::cmNone) return Message.Encoding();
  return FEncoding;
}

void TqxMessageBody::Clear() {
  FContentType.clear();
  FEncoding = TqxEncodeMethod::cmNone;
  FContentDisposition.clear();
  FExtraFields.Clear();
  FRawHeader.Clear();
  FEncodedSize = 0;
  FEncodedLines = 0;
  FEncodedStart = 0;
  FHeaderStart = 0;
  ReleaseContentData();
}

TqxTextBody::TqxTextBody(TqxMessageBodies& ACollection) : TqxMessageBody(ACollection) {}

void TqxTextBody::SetStrings(const TqxStringList& AValue) {
  FStrings = AValue;
  Changed();
}

void TqxTextBody::SetCharSet(std::string AValue) {
  FCharSet = std::move(AValue);
  Changed();
}

std::string TqxTextBody::GetCharSet() const { return Owner().IsMultipart() ? FCharSet : Owner().CharSet(); }

void TqxTextBody::Clear() {
  TqxMessageBody::Clear();
  FStrings.Clear();
  FCharSet.clear();
}

TqxAttachmentBody::TqxAttachmentBody(TqxMessageBodies& ACollection) : TqxMessageBody(ACollection) {}

const TqxStringList& TqxAttachmentBody::KnownFields() const {
  static const TqxStringList Fields{"Content-Type", "Content-Transfer-Encoding", "Content-Disposition",
                                    "Content-Description", "Content-ID"};
  return Fields;
}

void TqxAttachmentBody::SetFileName(std::string AValue) {
  FFileName = std::move(AValue);
  Changed();
}

void TqxAttachmentBody::SetContentID(std::string AValue) {
  FContentID = std::move(AValue);
  Changed();
}

void TqxAttachmentBody::Clear() {
  TqxMessageBody::Clear();
  FFileName.clear();
  FContentID.clear();
}

TqxImageBody::TqxImageBody(TqxMessageBodies& ACollection) : TqxAttachmentBody(ACollection) {}

void TqxImageBody::SetFileName(std::string AValue) {
  FFileName = std::move(AValue);
  if (FContentType.empty() && !FFileName.empty()) {
    const size_t Dot = FFileName.rfind('.');
    if (Dot != std::string::npos && Dot + 1 < FFileName.size()) FContentType = "image/" + FFileName.substr(Dot + 1);
  }
  Changed();
}

TqxMultipartBody::TqxMultipartBody(TqxMessageBodies& ACollection)
    : TqxMessageBody(ACollection), FNested(new TqxMailMessage(&ACollection.Owner())) {}

TqxMultipartBody::~TqxMultipartBody() = default;

TqxMessageBodies& TqxMultipartBody::Bodies() const { return FNested->Bodies(); }

const std::string& TqxMultipartBody::Boundary() const { return FNested->Boundary(); }

void TqxMultipartBody::SetBoundary(std::string AValue) { FNested->SetBoundary(std::move(AValue)); }

void TqxMultipartBody::SetContentSubType(std::string AValue) {
  FContentSubType = std::move(AValue);
  Changed();
}

void TqxMultipartBody::Clear() {
  TqxMessageBody::Clear();
  FContentSubType.clear();
  FNested->Clear();
}

void TqxMessageBodies::Delete(int AIndex) {
  if (AIndex < 0 || AIndex >= Count()) return;
  FItems.erase(FItems.begin() + AIndex);
}

void TqxMessageBodies::Clear() { FItems.clear(); }

}  // namespace qx
