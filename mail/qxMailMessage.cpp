#include "mail/qxMailMessage.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "common/qxTextUtils.h"
#include "common/qxTickCount.h"
#include "common/qxTranslator.h"
#include "common/qxUtils.h"

namespace qx {

namespace {

constexpr std::string_view CRLF = "\r\n";

enum class TLineKind { lkText, lkDelimiter, lkClose };

// Whole-line, exact comparison against "--" boundary and "--" boundary "--".
class TBoundaryLines {
public:
  explicit TBoundaryLines(std::string_view ABoundary) : FDelimiter("--") {
    FDelimiter += ABoundary;
    FClose = FDelimiter + "--";
  }
  TLineKind Kind(const std::string& ALine) const {
    if (ALine == FDelimiter) return TLineKind::lkDelimiter;
    if (ALine == FClose) return TLineKind::lkClose;
    return TLineKind::lkText;
  }

private:
  std::string FDelimiter;
  std::string FClose;
};

enum class TBodyClass { bcText, bcAttachment, bcImage, bcMultipart };

bool StartsWithAny(std::string_view AText, std::initializer_list<std::string_view> APrefixes) {
  for (std::string_view Prefix : APrefixes)
    if (StartsText(Prefix, AText)) return true;
  return false;
}

TBodyClass ChoosePartClass(std::string_view AType, std::string_view ADisposition) {
  const bool Attachment = SameText(ADisposition, "attachment");
  if (StartsText("multipart/", AType)) return TBodyClass::bcMultipart;
  if (StartsText("image/", AType) && !Attachment) return TBodyClass::bcImage;
  if (!Attachment && !StartsWithAny(AType, {"application/", "message/", "audio/", "video/", "image/"}))
    return StartsText("text/", AType) ? TBodyClass::bcText : TBodyClass::bcAttachment;
  return TBodyClass::bcAttachment;
}

TBodyClass ChooseSingleClass(std::string_view AType, std::string_view ADisposition) {
  if (SameText(ADisposition, "attachment") || StartsWithAny(AType, {"application/", "message/", "audio/", "video/"}))
    return TBodyClass::bcAttachment;
  return TBodyClass::bcText;
}

TqxMessageBody* CreateBody(TqxMessageBodies& ABodies, TBodyClass AClass) {
  switch (AClass) {
    case TBodyClass::bcMultipart: return ABodies.Add<TqxMultipartBody>();
    case TBodyClass::bcImage: return ABodies.Add<TqxImageBody>();
    case TBodyClass::bcAttachment: return ABodies.Add<TqxAttachmentBody>();
    case TBodyClass::bcText: break;
  }
  return ABodies.Add<TqxTextBody>();
}

TqxEncodeMethod TransferEncodingOf(const TqxHeaderFieldList& AHeader, TqxEncodeMethod ADefault) {
  const std::string Value = LowerCase(AHeader.GetFieldValue("Content-Transfer-Encoding"));
  if (Value == "quoted-printable") return TqxEncodeMethod::cmQuotedPrintable;
  if (Value == "base64") return TqxEncodeMethod::cmBase64;
  return ADefault;
}

// "Name: value" of every field of AHeader not named in AKnown.
void CollectExtraFields(const TqxHeaderFieldList& AHeader, const TqxStringList& AKnown, TqxStringList& AExtra) {
  AExtra.Clear();
  for (int I = 0; I < AHeader.FieldCount(); ++I) {
    const std::string Name = AHeader.GetFieldName(I);
    if (AKnown.IndexOf(Name) < 0) AExtra.Add(Name + ": " + AHeader.GetFieldValue(I));
  }
}

int64_t LinesSize(const TqxStringList& ASource, int AFirst, int ACount) {
  int64_t Result = 0;
  for (int I = AFirst; I < AFirst + ACount; ++I) Result += int64_t(ASource[I].size()) + 2;
  return Result;
}

std::string JoinLines(const TqxStringList& ASource, int AFirst, int ACount) {
  std::string Result;
  Result.reserve(size_t(LinesSize(ASource, AFirst, ACount)));
  for (int I = AFirst; I < AFirst + ACount; ++I) {
    Result += ASource[I];
    Result += CRLF;
  }
  return Result;
}

// "begin <mode> <file name>": the mode is only checked for digits, so no
// number of them can overflow anything.
bool IsUUEBeginLine(const std::string& ALine, std::string& AFileName) {
  if (!StartsText("begin", ALine)) return false;
  const size_t Space = ALine.find(' ');
  if (Space == std::string::npos) return false;
  const std::string Rest = TrimLeft(std::string_view(ALine).substr(Space + 1));
  size_t K = 0;
  while (K < Rest.size() && Rest[K] >= '0' && Rest[K] <= '9') ++K;
  if (K == 0 || K >= Rest.size() || Rest[K] != ' ') return false;
  AFileName = Rest.substr(K + 1);
  return !AFileName.empty();
}

std::string StripAngles(std::string AValue) {
  if (AValue.size() >= 2 && AValue.front() == '<' && AValue.back() == '>') return AValue.substr(1, AValue.size() - 2);
  return AValue;
}

// Trim of the joined text would leave nothing.
bool IsBlankText(const TqxStringList& ALines) {
  for (const std::string& Line : ALines)
    for (const char C : Line)
      if (static_cast<unsigned char>(C) > 32) return false;
  return true;
}

bool IsPlainAscii(std::string_view AText) {
  for (const char C : AText)
    if (static_cast<unsigned char>(C) >= 127 || (static_cast<unsigned char>(C) < 32 && C != '\t')) return false;
  return true;
}

std::string WordsOnOneLine(std::string AEncoded) {
  std::string Result;
  Result.reserve(AEncoded.size());
  for (size_t I = 0; I < AEncoded.size(); ++I) {
    if (AEncoded[I] == '\r' || AEncoded[I] == '\n') {
      if (!Result.empty() && Result.back() != ' ') Result += ' ';
      continue;
    }
    Result += AEncoded[I];
  }
  return Result;
}

std::string FormatMailDate(TDateTime ADate) {
  static constexpr const char* DayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  int Year = 0, Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0, MSec = 0;
  DecodeDate(ADate, Year, Month, Day);
  DecodeTime(ADate, Hour, Min, Sec, MSec);
  if (Month < 1 || Month > 12) return {};
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%s, %d %s %04d %02d:%02d:%02d ", DayNames[(DayOfWeek(ADate) + 6) % 7], Day,
                std::string(MonthNames[Month]).c_str(), Year, Hour, Min, Sec);
  return Buffer + GetTimeZoneText();
}

const char* TransferEncodingName(TqxEncodeMethod AMethod) {
  switch (AMethod) {
    case TqxEncodeMethod::cmQuotedPrintable: return "quoted-printable";
    case TqxEncodeMethod::cmBase64: return "base64";
    case TqxEncodeMethod::cm8Bit: return "8bit";
    case TqxEncodeMethod::cmNone: return "7bit";
    case TqxEncodeMethod::cmUUEncode: break;
  }
  return nullptr;
}

// The encoded form of AData as lines appended to ALines.
void AddEncodedLines(const TBytes& AData, TqxEncodeMethod AMethod, int ACharsPerLine, TqxStringList& ALines) {
  std::string Text;
  if (AMethod == TqxEncodeMethod::cmNone || AMethod == TqxEncodeMethod::cm8Bit) {
    Text.assign(AData.begin(), AData.end());
  } else {
    TqxEncoder Encoder;
    Encoder.SetEncodeMethod(AMethod);
    Encoder.SetCharsPerLine(ACharsPerLine);
    Text = Encoder.EncodeBytes(AData);
  }
  TqxStringList Lines;
  Lines.SetText(Text);
  ALines.AddStrings(Lines);
}

// Begins a header index over AHeader (empty) for a body or message being built.
void AddHeaderLines(TqxStringList& AHeader, const TqxStringList& AFrom) {
  for (const std::string& Line : AFrom)
    if (!Line.empty()) AHeader.Add(Line);
}

}  // namespace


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

void TqxMessageBody::ReadBodyHeader(TqxMailHeaderFieldList& AHeader, const TqxStringList&, int, int) {
  FContentType = AHeader.GetFieldValueItem(AHeader.GetFieldValue("Content-Type"), "");
  FEncoding = TransferEncodingOf(AHeader, Owner().Encoding());
  AHeader.SetHeaderEncoding(FEncoding);
  FContentDisposition = AHeader.GetFieldValueItem(AHeader.GetFieldValue("Content-Disposition"), "");
}

const TBytes& TqxMessageBody::ContentData() {
  if (!FContentLoaded) {
    FContentData = GetSourceData();
    FContentLoaded = true;
    if (FEncoding == TqxEncodeMethod::cmNone && !Owner().IsParse() &&
        Owner().MessageFormat() != TqxMessageFormat::mfUUencode) {
      TqxMemoryStream Stream;
      if (!FContentData.empty()) Stream.WriteBuffer(FContentData.data(), int64_t(FContentData.size()));
      Stream.SetPosition(0);
      TqxEncoder Encoder;
      Encoder.SetCharsPerLine(Owner().CharsPerLine());
      Encoder.SetAllowESC(Owner().AllowESC());
      FEncoding = Encoder.GetPreferredEncoding(Stream);
    }
  }
  return FContentData;
}

void TqxMessageBody::ReleaseContentData() {
  FContentData.clear();
  FContentLoaded = false;
}

void TqxMessageBody::BuildHeader(TqxStringList& AHeader) {
  TqxStringList Lines;
  TqxMailHeaderFieldList Header(Owner().CharSet(), Owner().CharsPerLine(), Owner().HeaderEncoding());
  Header.Parse(0, Lines);
  Header.AddField("Content-Type", FContentType);
  if (const char* Name = TransferEncodingName(GetEncoding())) Header.AddField("Content-Transfer-Encoding", Name);
  Header.AddField("Content-Disposition", FContentDisposition);
  Header.AddFields(FExtraFields);
  AddHeaderLines(AHeader, Lines);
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

void TqxTextBody::ReadBodyHeader(TqxMailHeaderFieldList& AHeader, const TqxStringList& ASource, int AContentStart,
                                 int AContentEnd) {
  TqxMessageBody::ReadBodyHeader(AHeader, ASource, AContentStart, AContentEnd);
  FCharSet = AHeader.GetFieldValueItem(AHeader.GetFieldValue("Content-Type"), "charset");
  AHeader.SetCharSet(GetCharSet());
}

TqxStream* TqxTextBody::GetDataTarget() {
  FData.Clear();
  return &FData;
}

void TqxTextBody::DataDecoded(TqxStream& ATarget) {
  const std::string Text = TqxTranslator::GetString(FData.Memory(), size_t(FData.Size()), GetCharSet());
  AddTextToList(FStrings, Text, false);
  ATarget.SetPosition(0);
  Owner().Root().DoDataAdded(this, &ATarget);
  FData.Clear();
}

TBytes TqxTextBody::GetSourceData() {
  // Every line with its line break, the inverse of how decoded text is split
  // into lines, so that a final empty line survives.
  return TqxTranslator::GetBytes(FStrings.Text(), GetCharSet());
}

void TqxTextBody::BuildHeader(TqxStringList& AHeader) {
  ContentData();
  TqxStringList Lines;
  TqxMailHeaderFieldList Header(Owner().CharSet(), Owner().CharsPerLine(), Owner().HeaderEncoding());
  Header.Parse(0, Lines);
  Header.AddField("Content-Type", FContentType.empty() ? std::string("text/plain") : FContentType);
  Header.AddFieldItem("Content-Type", "charset", GetCharSet());
  Header.Parse(0, Lines);
  if (const char* Name = TransferEncodingName(GetEncoding())) Header.AddField("Content-Transfer-Encoding", Name);
  Header.AddField("Content-Disposition", FContentDisposition);
  Header.AddFields(FExtraFields);
  AddHeaderLines(AHeader, Lines);
}

void TqxTextBody::BuildContent(TqxStringList& AContent) {
  const TBytes& Data = ContentData();
  const TqxEncodeMethod Method = GetEncoding();
  if (Method == TqxEncodeMethod::cmNone || Method == TqxEncodeMethod::cm8Bit ||
      Method == TqxEncodeMethod::cmUUEncode || Owner().MessageFormat() == TqxMessageFormat::mfUUencode) {
    AContent.AddStrings(FStrings);
  } else {
    AddEncodedLines(Data, Method, Owner().CharsPerLine(), AContent);
  }
  ReleaseContentData();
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

void TqxAttachmentBody::ReadBodyHeader(TqxMailHeaderFieldList& AHeader, const TqxStringList& ASource,
                                       int AContentStart, int AContentEnd) {
  TqxMessageBody::ReadBodyHeader(AHeader, ASource, AContentStart, AContentEnd);
  const std::string Type = AHeader.GetFieldValue("Content-Type");
  const std::string Disposition = AHeader.GetFieldValue("Content-Disposition");
  std::string Name = AHeader.GetDecodedFieldItem(Disposition, "filename*");
  if (Name.empty()) Name = AHeader.GetDecodedFieldItem(Disposition, "filename");
  if (Name.empty()) Name = AHeader.GetDecodedFieldItem(Type, "filename");
  if (Name.empty()) {
    std::string Description = AHeader.GetDecodedFieldValue("Content-Description");
    if (Description.size() > 3 && Description[Description.size() - 4] != '.') Description += ".dat";
    Name = TqxMailMessage::GetSafeFileName(Description);
  }
  if (Name.empty()) Name = TqxMailMessage::GetSafeFileName(AHeader.GetDecodedFieldItem(Type, "name*"));
  if (Name.empty()) Name = TqxMailMessage::GetSafeFileName(AHeader.GetDecodedFieldItem(Type, "name"));
  if (Name.empty() && SameText(FContentType, "message/rfc822")) {
    // The enclosed header ends at its blank line or with this part's content.
    const int First = std::max(AContentStart, 0);
    int Last = First;
    while (Last < AContentEnd && Last < ASource.Count() && !ASource[Last].empty()) ++Last;
    TqxStringList Enclosed;
    for (int I = First; I < Last; ++I) Enclosed.Add(ASource[I]);
    TqxHeaderFieldList EnclosedHeader;
    EnclosedHeader.Parse(0, Enclosed);
    Name = TqxMailMessage::GetSafeFileName(EnclosedHeader.GetFieldValue("Subject") + ".eml");
  }
  FFileName = Name;
  FContentID = StripAngles(AHeader.GetFieldValue("Content-ID"));
}

TqxStream* TqxAttachmentBody::GetDataTarget() {
  FTarget = nullptr;
  Owner().Root().DoSaveAttachment(this, FTarget);
  return FTarget;
}

void TqxAttachmentBody::DataDecoded(TqxStream& ATarget) {
  FTarget = nullptr;
  TqxMailMessage& Root = Owner().Root();
  Root.DoDataAdded(this, &ATarget);
  Root.DoAttachmentSaved(this, &ATarget);
}

TBytes TqxAttachmentBody::GetSourceData() {
  TqxStream* Stream = nullptr;
  Owner().Root().DoLoadAttachment(this, Stream);
  if (Stream == nullptr) return {};
  const std::string Rest = Stream->ReadRest();
  return TBytes(Rest.begin(), Rest.end());
}

void TqxAttachmentBody::BuildHeader(TqxStringList& AHeader) {
  ContentData();
  TqxStringList Lines;
  TqxMailHeaderFieldList Header(Owner().CharSet(), Owner().CharsPerLine(), Owner().HeaderEncoding());
  Header.Parse(0, Lines);
  const bool Extensions = Owner().UseHeaderEncodingExtensions();
  Header.AddField("Content-Type", FContentType.empty() ? std::string("application/octet-stream") : FContentType);
  Header.AddEncodedFieldItem("Content-Type", "name", FFileName);
  if (Extensions) Header.AddEncodedFieldItem("Content-Type", "name*", FFileName);
  if (const char* Name = TransferEncodingName(GetEncoding())) Header.AddField("Content-Transfer-Encoding", Name);
  Header.AddField("Content-Disposition", FContentDisposition.empty() ? DefaultDisposition() : FContentDisposition);
  Header.AddEncodedFieldItem("Content-Disposition", "filename", FFileName);
  if (Extensions) Header.AddEncodedFieldItem("Content-Disposition", "filename*", FFileName);
  if (!FContentID.empty()) Header.AddField("Content-ID", "<" + FContentID + ">");
  Header.AddFields(FExtraFields);
  AddHeaderLines(AHeader, Lines);
}

void TqxAttachmentBody::BuildContent(TqxStringList& AContent) {
  const TBytes& Data = ContentData();
  const TqxEncodeMethod Method = GetEncoding();
  if (Method == TqxEncodeMethod::cmUUEncode) {
    AContent.Add("begin 644 " + FFileName);
    AddEncodedLines(Data, Method, Owner().CharsPerLine(), AContent);
    AContent.Add("end");
  } else {
    AddEncodedLines(Data, Method, Owner().CharsPerLine(), AContent);
  }
  ReleaseContentData();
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

void TqxImageBody::ReadBodyHeader(TqxMailHeaderFieldList& AHeader, const TqxStringList& ASource, int AContentStart,
                                  int AContentEnd) {
  TqxAttachmentBody::ReadBodyHeader(AHeader, ASource, AContentStart, AContentEnd);
  const std::string Type = AHeader.GetFieldValue("Content-Type");
  FContentType = AHeader.GetFieldValueItem(Type, "");
  SetFileName(AHeader.GetDecodedFieldItem(Type, "name"));
  FContentID = StripAngles(AHeader.GetFieldValue("Content-ID"));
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

void TqxMultipartBody::ReadBodyHeader(TqxMailHeaderFieldList& AHeader, const TqxStringList& ASource,
                                      int AContentStart, int AContentEnd) {
  TqxMessageBody::ReadBodyHeader(AHeader, ASource, AContentStart, AContentEnd);
  const std::string Type = AHeader.GetFieldValue("Content-Type");
  FNested->FBoundary = AHeader.GetFieldValueItem(Type, "boundary");
  FContentSubType = AHeader.GetFieldValueItem(Type, "type");
  FNested->FContentType = FContentType;
  FNested->FContentSubType = FContentSubType;
  FEncoding = TqxEncodeMethod::cmNone;
}

void TqxMultipartBody::BuildHeader(TqxStringList& AHeader) {
  FNested->EnsureBoundary();
  TqxStringList Lines;
  TqxMailHeaderFieldList Header(Owner().CharSet(), Owner().CharsPerLine(), Owner().HeaderEncoding());
  Header.Parse(0, Lines);
  Header.AddField("Content-Type", StartsText("multipart/", FContentType) ? FContentType : "multipart/mixed");
  Header.AddQuotedFieldItem("Content-Type", "boundary", Boundary());
  Header.Parse(0, Lines);
  if (!FContentSubType.empty()) Header.AddQuotedFieldItem("Content-Type", "type", FContentSubType);
  Header.Parse(0, Lines);
  Header.AddFields(FExtraFields);
  AddHeaderLines(AHeader, Lines);
}

void TqxMultipartBody::BuildContent(TqxStringList& AContent) { FNested->BuildBodies(AContent); }

void TqxMessageBodies::Delete(int AIndex) {
  if (AIndex < 0 || AIndex >= Count()) return;
  FItems.erase(FItems.begin() + AIndex);
}

void TqxMessageBodies::Clear() { FItems.clear(); }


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

#define QX_SETTER(Name, Field, Type)          \
  void TqxMailMessage::Set##Name(Type AValue) { \
    Field = std::move(AValue);                \
    Changed();                                \
  }

QX_SETTER(Subject, FSubject, std::string)
QX_SETTER(Priority, FPriority, TqxMessagePriority)
QX_SETTER(Date, FDate, TDateTime)
QX_SETTER(ContentType, FContentType, std::string)
QX_SETTER(ContentSubType, FContentSubType, std::string)
QX_SETTER(ContentDisposition, FContentDisposition, std::string)
QX_SETTER(MessageFormat, FMessageFormat, TqxMessageFormat)
QX_SETTER(Encoding, FEncoding, TqxEncodeMethod)
QX_SETTER(HeaderEncoding, FHeaderEncoding, TqxEncodeMethod)
QX_SETTER(MimeOLE, FMimeOLE, std::string)
QX_SETTER(Mailer, FMailer, std::string)
QX_SETTER(ReplyTo, FReplyTo, std::string)
QX_SETTER(ReadReceiptTo, FReadReceiptTo, std::string)
QX_SETTER(ListUnsubscribe, FListUnsubscribe, std::string)
QX_SETTER(MessageID, FMessageID, std::string)
QX_SETTER(InReplyTo, FInReplyTo, std::string)
QX_SETTER(AllowESC, FAllowESC, bool)
QX_SETTER(UseHeaderEncodingExtensions, FUseHeaderEncodingExtensions, bool)
QX_SETTER(ErrorProcessing, FErrorProcessing, TqxMessageErrorProcessing)
QX_SETTER(Boundary, FBoundary, std::string)

#undef QX_SETTER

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

TqxMailHeaderFieldList TqxMailMessage::MakeHeaderList() const {
  return TqxMailHeaderFieldList(FCharSet, FCharsPerLine,
                                FHeaderEncoding != TqxEncodeMethod::cmNone ? FHeaderEncoding : FEncoding);
}

void TqxMailMessage::ParseMessage(const TqxStringList& ASource) {
  BeginUpdate();
  ++FParseCount;
  try {
    ResetProperties(true);
    ParseHeader(ASource);
    ParseBodies(ASource);
    if (FDkim != nullptr) FDkim->Verify(*this, ASource);
  } catch (...) {
    --FParseCount;
    EndUpdate();
    throw;
  }
  --FParseCount;
  EndUpdate();
}

void TqxMailMessage::ParseHeader(const TqxStringList& ASource) {
  const int Count = ASource.Count();
  int Blank = 0;
  while (Blank < Count && !ASource[Blank].empty()) ++Blank;
  for (int I = 0; I < Blank; ++I) FRawHeader.Add(ASource[I]);
  FBodyStart = Blank < Count ? Blank + 1 : Count;

  TqxMailHeaderFieldList Header = MakeHeaderList();
  Header.Parse(0, FRawHeader);

  const std::string Type = Header.GetFieldValue("Content-Type");
  FMessageFormat = !Type.empty() || Header.FieldIndex("MIME-Version") >= 0 ? TqxMessageFormat::mfMIME
                                                                            : TqxMessageFormat::mfUUencode;
  FContentType = Header.GetFieldValueItem(Type, "");
  FContentSubType = Header.GetFieldValueItem(Type, "type");
  FBoundary = Header.GetFieldValueItem(Type, "boundary");
  const std::string CharSet = Header.GetFieldValueItem(Type, "charset");
  if (!CharSet.empty()) {
    SetCharSet(CharSet);
    Header.SetCharSet(CharSet);
  }
  FContentDisposition = Header.GetFieldValueItem(Header.GetFieldValue("Content-Disposition"), "");
  FEncoding = TransferEncodingOf(Header, TqxEncodeMethod::cmNone);
  Header.SetHeaderEncoding(FHeaderEncoding != TqxEncodeMethod::cmNone ? FHeaderEncoding : FEncoding);

  FFrom.SetFullAddress(Header.GetDecodedEmail("From"));
  Header.GetEmailList("To", FToList);
  Header.GetEmailList("Cc", FCCList);
  Header.GetEmailList("Bcc", FBCCList);
  FSubject = Header.GetDecodedFieldValue("Subject");

  std::string DateText;
  if (Header.FieldIndex("Date") >= 0) {
    DateText = Header.GetFieldValue("Date");
  } else {
    const std::string Received = Header.GetFieldValue("Received");
    DateText = Trim(std::string_view(Received).substr(Received.rfind(';') + 1));
  }
  // An empty or unreadable date keeps the current time rather than day 0.
  if (!DateText.empty()) {
    try {
      const TDateTime Parsed = ParseMailDate(DateText);
      if (Parsed != 0) FDate = Parsed;
    } catch (const EqxError&) {
    }
  }

  static constexpr struct {
    std::string_view Field, Low, High;
  } PriorityFields[] = {{"Importance", "Low", "High"}, {"X-Priority", "5", "1"}, {"X-MSMail-Priority", "Low", "High"}};
  for (const auto& Field : PriorityFields) {
    if (FPriority != TqxMessagePriority::mpNormal) break;
    const std::string Value = Header.GetFieldValue(Field.Field);
    if (Value.empty()) continue;
    if (SameText(Value, Field.Low))
      FPriority = TqxMessagePriority::mpLow;
    else if (SameText(Value, Field.High))
      FPriority = TqxMessagePriority::mpHigh;
  }

  FReplyTo = Header.GetDecodedEmail("Reply-To");
  FReadReceiptTo = Header.GetDecodedEmail("Disposition-Notification-To");
  FListUnsubscribe = Header.GetDecodedEmail("List-Unsubscribe");
  FMessageID = Header.GetFieldValue("Message-ID");
  FInReplyTo = Header.GetFieldValue("In-Reply-To");
  FMimeOLE = Header.GetFieldValue("X-MimeOLE");
  FMailer = Header.GetFieldValue("X-Mailer");
  const std::string NewsGroups = Header.GetFieldValue("Newsgroups");
  if (!NewsGroups.empty()) SplitText(NewsGroups, FNewsGroups, ',');
  const std::string References = Header.GetFieldValue("References");
  if (!References.empty()) SplitText(References, FReferences, ' ');

  CollectExtraFields(Header, KnownFields(), FExtraFields);
}

void TqxMailMessage::ParseBodies(const TqxStringList& ASource) {
  if (IsMultipart()) SplitAtBoundary(ASource, FBodyStart, ASource.Count());
  if (FBodies.Count() > 0) return;
  ParseSinglePart(ASource);
  for (int I = FBodies.Count() - 1; I >= 0; --I) {
    const auto* Text = dynamic_cast<const TqxTextBody*>(FBodies[I]);
    if (Text != nullptr && IsBlankText(Text->Strings())) FBodies.Delete(I);
  }
}

void TqxMailMessage::SplitAtBoundary(const TqxStringList& ASource, int AFirst, int AEnd) {
  // An empty boundary would make every "--" line a delimiter; such a message
  // is read as a single part instead.
  if (FBoundary.empty()) return;
  AEnd = std::min(AEnd, ASource.Count());
  const TBoundaryLines Boundary(FBoundary);
  TqxMessageBody* Open = nullptr;
  std::unique_ptr<TqxMailHeaderFieldList> OpenHeader;
  for (int I = std::max(AFirst, 0); I < AEnd; ++I) {
    const TLineKind Kind = Boundary.Kind(ASource[I]);
    if (Kind == TLineKind::lkText) continue;
    if (Open != nullptr) {
      FinishPart(*Open, *OpenHeader, ASource, I);
      Open = nullptr;
    }
    if (Kind == TLineKind::lkClose) break;

    // The part header ends at its blank line; a header that runs into the
    // next delimiter ends there, so that one unterminated header does not
    // swallow (and rescan) every later part.
    int End = I + 1;
    while (End < AEnd && !ASource[End].empty() && Boundary.Kind(ASource[End]) == TLineKind::lkText) ++End;
    int Blank = End;
    if (End >= AEnd) Blank = AEnd - 1;
    else if (!ASource[End].empty()) Blank = End - 1;
    TqxStringList RawHeader;
    for (int K = I + 1; K < End; ++K) RawHeader.Add(ASource[K]);

    TqxMailHeaderFieldList Header = MakeHeaderList();
    Header.Parse(0, RawHeader);
    const TBodyClass Class =
        ChoosePartClass(Header.GetFieldValueItem(Header.GetFieldValue("Content-Type"), ""),
                        Header.GetFieldValueItem(Header.GetFieldValue("Content-Disposition"), ""));
    Open = CreateBody(FBodies, Class);
    Open->FRawHeader = std::move(RawHeader);
    OpenHeader = std::make_unique<TqxMailHeaderFieldList>(FCharSet, FCharsPerLine,
                                                          FHeaderEncoding != TqxEncodeMethod::cmNone ? FHeaderEncoding
                                                                                                     : FEncoding);
    OpenHeader->Parse(0, Open->FRawHeader);
    CollectExtraFields(*OpenHeader, Open->KnownFields(), Open->FExtraFields);
    Open->FHeaderStart = I + 1;
    Open->FEncodedStart = Blank == AEnd - 1 ? AEnd - 1 : Blank + 1;
    // Lines up to the header's end are known not to be delimiters.
    I = std::max(I, Open->FEncodedStart - 1);
  }
  if (Open != nullptr) FinishPart(*Open, *OpenHeader, ASource, AEnd);
}

void TqxMailMessage::FinishPart(TqxMessageBody& ABody, TqxMailHeaderFieldList& AHeader, const TqxStringList& ASource,
                                int AEnd) {
  const int Start = ABody.FEncodedStart;
  const int Lines = std::max(AEnd - Start, 0);
  ABody.ReadBodyHeader(AHeader, ASource, Start, Start + Lines);
  if (auto* Multipart = dynamic_cast<TqxMultipartBody*>(&ABody)) {
    // The nested parts are read in place from the outer lines, so their
    // positions need no offset and no line is copied per level. The line
    // count is that of the content without its final line break.
    int Count = Lines;
    if (Count > 0 && ASource[Start + Count - 1].empty()) --Count;
    Multipart->FEncodedLines = Count;
    TqxMailMessage& Nested = Multipart->NestedMessage();
    if (Nested.FDepth <= MaxMultipartDepth) Nested.SplitAtBoundary(ASource, Start, Start + Count);
    return;
  }
  if (Lines > 0) {
    ABody.FEncodedSize = LinesSize(ASource, Start, Lines);
    ABody.FEncodedLines = Lines;
  }
  TqxStream* Target = ABody.GetDataTarget();
  if (Target == nullptr) return;
  std::string Content = JoinLines(ASource, Start, Lines);
  if (Content.size() >= 2) Content.resize(Content.size() - 2);
  DecodeContent(ABody, Content, *Target);
  ABody.DataDecoded(*Target);
}

void TqxMailMessage::FinishBody(TqxMessageBody& ABody, std::string& ABuffer, int ALines) {
  if (ABody.RecordsSize() && !ABuffer.empty() && ALines > 0) {
    ABody.FEncodedSize = int64_t(ABuffer.size());
    ABody.FEncodedLines = ALines;
  }
  if (ABuffer.size() >= 2 && ABuffer.compare(ABuffer.size() - 2, 2, CRLF) == 0) ABuffer.resize(ABuffer.size() - 2);
  if (TqxStream* Target = ABody.GetDataTarget()) {
    DecodeContent(ABody, ABuffer, *Target);
    ABody.DataDecoded(*Target);
  }
  ABuffer.clear();
}

void TqxMailMessage::DecodeContent(TqxMessageBody& ABody, std::string_view AContent, TqxStream& ATarget) {
  const TqxEncodeMethod Method = ABody.GetEncoding();
  if ((Method == TqxEncodeMethod::cmNone || Method == TqxEncodeMethod::cm8Bit) && !Root().OnEncodingProgress) {
    // The identity needs neither the encoder nor a copy into its stream.
    if (FErrorProcessing == TqxMessageErrorProcessing::meStop) {
      ATarget.WriteString(AContent);
    } else {
      try {
        ATarget.WriteString(AContent);
      } catch (const EqxError&) {
      }
    }
    return;
  }
  TqxEncoder Encoder;
  Encoder.SetEncodeMethod(Method);
  Encoder.SetCharsPerLine(FCharsPerLine);
  if (Root().OnEncodingProgress) {
    TqxMailMessage* Sender = &Root();
    Encoder.OnProgress = [Sender](TqxComponent*, int64_t ADone, int64_t ATotal) {
      Sender->OnEncodingProgress(Sender, ADone, ATotal);
    };
  }
  TqxMemoryStream Source(AContent);
  Source.SetPosition(0);
  switch (FErrorProcessing) {
    case TqxMessageErrorProcessing::meExtractMaximumData:
      Encoder.SetErrorProcessing(TqxEncodeErrorProcessing::epContinue);
      try {
        Encoder.Decode(Source, ATarget);
      } catch (const EqxError&) {
      }
      break;
    case TqxMessageErrorProcessing::meIgnore: {
      Encoder.SetErrorProcessing(TqxEncodeErrorProcessing::epStop);
      TqxMemoryStream Decoded;
      try {
        Encoder.Decode(Source, Decoded);
      } catch (const EqxError&) {
        ATarget.WriteString(AContent);
        break;
      }
      ATarget.WriteString(Decoded.View());
      break;
    }
    case TqxMessageErrorProcessing::meStop:
      Encoder.SetErrorProcessing(TqxEncodeErrorProcessing::epStop);
      Encoder.Decode(Source, ATarget);
      break;
  }
}

void TqxMailMessage::ParseSinglePart(const TqxStringList& ASource) {
  const int Count = ASource.Count();
  const int Blank = FRawHeader.Count();
  if (Blank >= Count) return;

  TqxMessageBody* Body = CreateBody(FBodies, ChooseSingleClass(FContentType, FContentDisposition));
  Body->FRawHeader = FRawHeader;
  TqxMailHeaderFieldList Header = MakeHeaderList();
  Header.Parse(0, Body->FRawHeader);
  CollectExtraFields(Header, Body->KnownFields(), Body->FExtraFields);
  Body->FHeaderStart = 0;
  Body->FEncodedStart = Blank + 1;
  Body->ReadBodyHeader(Header, ASource, Blank + 1, Count);

  std::string Buffer;
  TqxAttachmentBody* Pending = nullptr;
  std::string FileName;
  for (int I = Blank + 1; I < Count; ++I) {
    const std::string& Line = ASource[I];
    if (IsUUEBeginLine(Line, FileName)) {
      FMessageFormat = TqxMessageFormat::mfUUencode;
      FinishBody(Pending != nullptr ? *Pending : *Body, Buffer, 0);
      Pending = FBodies.Add<TqxAttachmentBody>();
      Pending->SetFileName(FileName);
      Pending->FEncoding = TqxEncodeMethod::cmUUEncode;
      Pending->FHeaderStart = I;
      Pending->FEncodedStart = I + 1;
    } else if (Pending != nullptr && SameText(Trim(Line), "end")) {
      FinishBody(*Pending, Buffer, 0);
      Pending = nullptr;
    } else {
      Buffer += Line;
      Buffer += CRLF;
    }
  }
  if (Pending != nullptr) {
    // An attachment that never saw its "end" ends with the message; its
    // lines are not the text body's.
    FinishBody(*Pending, Buffer, 0);
    return;
  }
  const int Lines = Count - Blank - 1;
  FinishBody(*Body, Buffer, Lines);
  // The text between UUE blocks is collected apart from them, but the
  // content lines of the body are all lines after the blank one: its size
  // is theirs, so that size and line count describe the same lines.
  if (Body->RecordsSize() && Lines > 0) {
    Body->FEncodedSize = LinesSize(ASource, Blank + 1, Lines);
    Body->FEncodedLines = Lines;
  }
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

std::string TqxMailMessage::GenerateBoundary() {
  static thread_local std::mt19937 Random{std::random_device{}()};
  const uint32_t Tick = GetTickCount();
  return "Mark=_" + std::to_string(Tick) + std::to_string(Tick / 2) +
         std::to_string(std::uniform_int_distribution<int>(0, 999)(Random));
}

void TqxMailMessage::EnsureBoundary() {
  if (!FBoundary.empty()) return;
  // Generated boundaries of nested parts made in the same millisecond would
  // differ only by chance.
  for (;;) {
    std::string Candidate = GenerateBoundary();
    bool Taken = false;
    for (TqxMailMessage* M = FParent; M != nullptr; M = M->FParent)
      if (M->FBoundary == Candidate) Taken = true;
    if (!Taken) {
      FBoundary = std::move(Candidate);
      return;
    }
  }
}

void TqxMailMessage::BuildBodies(TqxStringList& ALines) {
  EnsureBoundary();
  for (int I = 0; I < FBodies.Count(); ++I) {
    TqxMessageBody* Body = FBodies[I];
    ALines.Add("--" + FBoundary);
    Body->BuildHeader(ALines);
    ALines.Add(std::string());
    Body->BuildContent(ALines);
    ALines.Add(std::string());
  }
  ALines.Add("--" + FBoundary + "--");
}

void TqxMailMessage::BuildMessage(TqxStringList& ASource) {
  ASource.Clear();
  TqxMailHeaderFieldList Header(FCharSet, FCharsPerLine, FHeaderEncoding);
  Header.Parse(0, ASource);
  const auto Text = [this](const std::string& AValue) {
    if (IsPlainAscii(AValue)) return AValue;
    return WordsOnOneLine(
        TqxMailHeaderFieldList::EncodeHeaderText(AValue, FCharSet, FCharsPerLine, FHeaderEncoding));
  };
  const auto Address = [&](const TqxEmailAddressItem& AItem) {
    if (AItem.Name().empty() || IsPlainAscii(AItem.Name())) return AItem.FullAddress();
    return Text(AItem.Name()) + " <" + AItem.Email() + ">";
  };
  const auto AddressList = [&](const TqxEmailAddressList& AList) {
    std::string Result;
    for (int I = 0; I < AList.Count(); ++I) {
      if (I > 0) Result += ", ";
      Result += Address(*AList[I]);
    }
    return Result;
  };
  const auto Joined = [](const TqxStringList& AList, std::string_view ASeparator) {
    std::string Result;
    for (int I = 0; I < AList.Count(); ++I) {
      if (I > 0) Result += ASeparator;
      Result += AList[I];
    }
    return Result;
  };

  if (!FFrom.Email().empty() || !FFrom.Name().empty()) Header.AddField("From", Address(FFrom));
  Header.AddField("To", AddressList(FToList));
  Header.AddField("Cc", AddressList(FCCList));
  Header.AddField("Bcc", AddressList(FBCCList));
  Header.AddField("Subject", Text(FSubject));
  Header.AddField("Date", FormatMailDate(FDate));
  Header.AddField("Message-ID", FMessageID);
  Header.AddField("In-Reply-To", FInReplyTo);
  Header.AddField("References", Joined(FReferences, " "));
  Header.AddField("Newsgroups", Joined(FNewsGroups, ","));
  Header.AddField("Reply-To", FReplyTo);
  Header.AddField("Disposition-Notification-To", FReadReceiptTo);
  Header.AddField("List-Unsubscribe", FListUnsubscribe);
  Header.AddField("X-Mailer", FMailer);
  Header.AddField("X-MimeOLE", FMimeOLE);
  if (FPriority == TqxMessagePriority::mpHigh) {
    Header.AddField("Importance", "High");
    Header.AddField("X-Priority", "1");
  } else if (FPriority == TqxMessagePriority::mpLow) {
    Header.AddField("Importance", "Low");
    Header.AddField("X-Priority", "5");
  }

  const bool Uue = FMessageFormat == TqxMessageFormat::mfUUencode;
  const bool Multipart = !Uue && IsMultipart();
  TqxStringList Content;
  if (Uue) {
    for (int I = 0; I < FBodies.Count(); ++I) FBodies[I]->BuildContent(Content);
  } else if (Multipart) {
    Header.AddField("MIME-Version", "1.0");
    Header.AddField("Content-Type", StartsText("multipart/", FContentType) ? FContentType : "multipart/mixed");
    EnsureBoundary();
    Header.AddQuotedFieldItem("Content-Type", "boundary", FBoundary);
    Header.Parse(0, ASource);
    if (!FContentSubType.empty()) Header.AddQuotedFieldItem("Content-Type", "type", FContentSubType);
    Header.Parse(0, ASource);
    BuildBodies(Content);
  } else {
    Header.AddField("MIME-Version", "1.0");
    if (FBodies.Count() == 1) {
      TqxStringList BodyHeader;
      FBodies[0]->BuildHeader(BodyHeader);
      Header.AddFields(BodyHeader);
      FBodies[0]->BuildContent(Content);
    } else {
      Header.AddField("Content-Type", FContentType.empty() ? std::string("text/plain") : FContentType);
      Header.AddFieldItem("Content-Type", "charset", FCharSet);
      Header.Parse(0, ASource);
    }
  }
  Header.AddFields(FExtraFields);
  ASource.Add(std::string());
  ASource.AddStrings(Content);
}

}  // namespace qx
