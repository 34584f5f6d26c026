#include "mail/qxMailMessage.h"

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"

namespace qx {

TqxMailMessage::TqxMailMessage() : FBodies(*this) { ResetProperties(false); }

const TqxStringList& TqxMailMessage::KnownFields() const {
  static const TqxStringList Fields{"Content-Type", "Content-Disposition", "Content-Transfer-Encoding",
                                    "From", "To", "Cc", "Bcc", "Subject", "Date", "Importance", "X-Priority",
                                    "X-MSMail-Priority", "X-MimeOLE", "X-Mailer", "Reply-To", "In-Reply-To",
                                    "Disposition-Notification-To", "Message-ID", "MIME-Version", "Newsgroups",
                                    "References"};
  return Fields;
}

TqxMailMessage::TqxMailMessage(TqxMailMessage* AParent) : TqxMailMessage() {
  FParent = AParent;
  FDepth = AParent->FDepth + 1;
  FCharSet = AParent->FCharSet;
  FCharsPerLine = AParent->FCharsPerLine;
  FAllowESC = AParent->FAllowESC;
  FUseHeaderEncodingExtensions = AParent->FUseHeaderEncodingExtensions;
  FErrorProcessing = AParent->FErrorProcessing;
  FHeaderEncoding = AParent->FHeaderEncoding;
}

TqxMailMessage::~TqxMailMessage() = default;

TqxMailMessage& TqxMailMessage::Root() {
  TqxMailMessage* Result = this;
  while (Result->FParent != nullptr) Result = Result->FParent;
  return *Result;
}

void TqxMailMessage::Changed() {
  if (FParent != nullptr) {
    FParent->Changed();
    return;
  }
  if (FUpdateCount == 0) DoChanged();
}

void TqxMailMessage::BeginUpdate() { ++FUpdateCount; }

void TqxMailMessage::EndUpdate() {
  if (FUpdateCount > 0) --FUpdateCount;
  if (FUpdateCount == 0) Changed();
}

void TqxMailMessage::DoChanged() {
  if (OnChanged) OnChanged(this);
}

void TqxMailMessage::DoSaveAttachment(TqxAttachmentBody* ABody, TqxStream*& AData) {
  if (OnSaveAttachment) OnSaveAttachment(this, ABody, AData);
}

void TqxMailMessage::DoLoadAttachment(TqxAttachmentBody* ABody, TqxStream*& AData) {
  if (OnLoadAttachment) OnLoadAttachment(this, ABody, AData);
}

void TqxMailMessage::DoAttachmentSaved(TqxAttachmentBody* ABody, TqxStream* AData) {
  if (OnAttachmentSaved) OnAttachmentSaved(this, ABody, AData);
}

void TqxMailMessage::DoDataAdded(TqxMessageBody* ABody, TqxStream* AData) {
  if (OnDataAdded) OnDataAdded(this, ABody, AData);
}

void TqxMailMessage::SetSubject(std::string AValue) {
  FSubject = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetPriority(TqxMessagePriority AValue) {
  FPriority = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetDate(TDateTime AValue) {
  FDate = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetContentType(std::string AValue) {
  FContentType = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetContentSubType(std::string AValue) {
  FContentSubType = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetContentDisposition(std::string AValue) {
  FContentDisposition = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetMessageFormat(TqxMessageFormat AValue) {
  FMessageFormat = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetEncoding(TqxEncodeMethod AValue) {
  FEncoding = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetHeaderEncoding(TqxEncodeMethod AValue) {
  FHeaderEncoding = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetMimeOLE(std::string AValue) {
  FMimeOLE = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetMailer(std::string AValue) {
  FMailer = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetReplyTo(std::string AValue) {
  FReplyTo = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetReadReceiptTo(std::string AValue) {
  FReadReceiptTo = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetListUnsubscribe(std::string AValue) {
  FListUnsubscribe = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetMessageID(std::string AValue) {
  FMessageID = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetInReplyTo(std::string AValue) {
  FInReplyTo = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetAllowESC(bool AValue) {
  FAllowESC = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetUseHeaderEncodingExtensions(bool AValue) {
  FUseHeaderEncodingExtensions = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetErrorProcessing(TqxMessageErrorProcessing AValue) {
  FErrorProcessing = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetBoundary(std::string AValue) {
  FBoundary = std::move(AValue);
  Changed();
}

void TqxMailMessage::SetFrom(const TqxEmailAddressItem& AValue) {
  FFrom.Assign(AValue);
  Changed();
}

void TqxMailMessage::SetCharSet(std::string AValue) {
  FCharSet = std::move(AValue);
  if (SameText(FCharSet, "iso-2022-jp")) {
    FEncoding = TqxEncodeMethod::cm8Bit;
    FAllowESC = true;
  }
  Changed();
}

void TqxMailMessage::SetReferences(const TqxStringList& AValue) {
  FReferences = AValue;
  Changed();
}

void TqxMailMessage::SetNewsGroups(const TqxStringList& AValue) {
  FNewsGroups = AValue;
  Changed();
}

void TqxMailMessage::SetExtraFields(const TqxStringList& AValue) {
  FExtraFields = AValue;
  Changed();
}

void TqxMailMessage::SetCharsPerLine(int AValue) {
  if (AValue < 1) return;
  FCharsPerLine = AValue;
  Changed();
}

bool TqxMailMessage::IsParse() const {
  for (const TqxMailMessage* M = this; M != nullptr; M = M->FParent)
    if (M->FParseCount > 0) return true;
  return false;
}

bool TqxMailMessage::IsMultipart() const { return FBodies.Count() > 1 || StartsText("multipart/", FContentType); }

void TqxMailMessage::ResetProperties(bool AKeepEncodings) {
  FBodies.Clear();
  FSubject.clear();
  FFrom.Clear();
  FToList.Clear();
  FCCList.Clear();
  FBCCList.Clear();
  FPriority = TqxMessagePriority::mpNormal;
  FDate = Now();
  if (!AKeepEncodings) {
    FCharSet = "iso-8859-1";
    FEncoding = TqxEncodeMethod::cmNone;
    FHeaderEncoding = TqxEncodeMethod::cmNone;
  }
  FContentType = "text/plain";
  FContentSubType.clear();
  FContentDisposition.clear();
  FMessageFormat = TqxMessageFormat::mfNone;
  FMimeOLE.clear();
  FMailer.clear();
  FReplyTo.clear();
  FReadReceiptTo.clear();
  FListUnsubscribe.clear();
  FMessageID.clear();
  FInReplyTo.clear();
  FReferences.Clear();
  FNewsGroups.Clear();
  FExtraFields.Clear();
  FBoundary.clear();
  FRawHeader.Clear();
  FBodyStart = 0;
}

void TqxMailMessage::Clear() {
  BeginUpdate();
  ResetProperties(false);
  EndUpdate();
}

std::string TqxMailMessage::GetSafeFileName(std::string_view AName) {
  if (AName.empty()) return {};
  std::string Result(AName);
  for (char& C : Result) {
    switch (C) {
      case '\0':
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|': C = '_'; break;
      default: break;
    }
  }
  if (Result.back() == ' ' || Result.back() == '.') Result.pop_back();
  if (Result.empty()) Result = "_";
  return Result;
}

}  // namespace qx
