#include "mail/qxMailMessage.h"

#include <cstdio>
#include <random>

#include "common/qxTextUtils.h"
#include "common/qxTickCount.h"
#include "common/qxTranslator.h"
#include "common/qxUtils.h"

namespace qx {

namespace {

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

}  // namespace qx
