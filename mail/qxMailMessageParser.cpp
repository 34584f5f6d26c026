#include "mail/qxMailMessage.h"

#include <algorithm>
#include <memory>

#include "common/qxTextUtils.h"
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

}  // namespace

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

void TqxMessageBody::ReadBodyHeader(TqxMailHeaderFieldList& AHeader, const TqxStringList&, int, int) {
  FContentType = AHeader.GetFieldValueItem(AHeader.GetFieldValue("Content-Type"), "");
  FEncoding = TransferEncodingOf(AHeader, Owner().Encoding());
  AHeader.SetHeaderEncoding(FEncoding);
  FContentDisposition = AHeader.GetFieldValueItem(AHeader.GetFieldValue("Content-Disposition"), "");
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

void TqxImageBody::ReadBodyHeader(TqxMailHeaderFieldList& AHeader, const TqxStringList& ASource, int AContentStart,
                                  int AContentEnd) {
  TqxAttachmentBody::ReadBodyHeader(AHeader, ASource, AContentStart, AContentEnd);
  const std::string Type = AHeader.GetFieldValue("Content-Type");
  FContentType = AHeader.GetFieldValueItem(Type, "");
  SetFileName(AHeader.GetDecodedFieldItem(Type, "name"));
  FContentID = StripAngles(AHeader.GetFieldValue("Content-ID"));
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

}  // namespace qx
