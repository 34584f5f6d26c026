#include "imap/qxImap4SearchMessage.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"
#include "imap/qxImap4SearchText.h"
#include "mail/qxEmailAddress.h"
#include "mail/qxMailHeader.h"
#include "mail/qxMailMessage.h"

namespace qx {
namespace {

void AppendBodyText(const TqxMessageBodies& ABodies, std::string& AFolded) {
  for (int I = 0; I < ABodies.Count(); ++I) {
    const TqxMessageBody* Body = ABodies[I];
    if (const auto* Text = dynamic_cast<const TqxTextBody*>(Body)) {
      const std::string CharSet = Text->GetCharSet();
      for (int L = 0; L < Text->Strings().Count(); ++L) {
        AppendFoldedSearchText(AFolded, SearchTextToUtf8(Text->Strings()[L], CharSet));
        AFolded += '\n';
      }
    } else if (const auto* Multipart = dynamic_cast<const TqxMultipartBody*>(Body)) {
      AppendBodyText(Multipart->Bodies(), AFolded);
    }
  }
}

// A display name without its comments ("Sales (Head office)" is "Sales");
// a name that is nothing but a comment, the old "addr (Full Name)" form,
// stays the name.
std::string NameWithoutComments(std::string_view AName) {
  std::string Result;
  int Depth = 0;
  for (const char C : AName) {
    if (C == '(') {
      ++Depth;
    } else if (C == ')' && Depth > 0) {
      --Depth;
    } else if (Depth == 0) {
      Result += C;
    }
  }
  if (Result.find_first_not_of(" \t") == std::string::npos) return std::string(AName);
  return Result;
}

bool Holds(std::string_view AFolded, std::string_view ANeedle) {
  return AFolded.find(ANeedle) != std::string_view::npos;
}

bool IsParameterNameChar(char C) noexcept {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' || C == '_' ||
         C == '.';
}

// The RFC 2231 parameters of a raw value (name*=, name*0=, name*0*=), each
// as "; name=" and its decoded value, so that a file name given that way is
// found as the user reads it.
std::string ExtendedParameters(TqxMailHeaderFieldList& AFields, std::string_view ARaw) {
  std::string Result;
  std::vector<std::string> Seen;
  for (size_t Star = ARaw.find('*'); Star != std::string_view::npos; Star = ARaw.find('*', Star + 1)) {
    size_t Start = Star;
    while (Start > 0 && IsParameterNameChar(ARaw[Start - 1])) --Start;
    size_t K = Star + 1;
    while (K < ARaw.size() && ARaw[K] >= '0' && ARaw[K] <= '9') ++K;
    const bool Extended = K < ARaw.size() && ARaw[K] == '*';
    if (Extended) ++K;
    // The second star of "name*0*=" starts no name.
    if (Start == Star || (Start > 0 && ARaw[Start - 1] == '*') || K >= ARaw.size() || ARaw[K] != '=') continue;
    const std::string Name(ARaw.substr(Start, Star - Start));
    if (std::find(Seen.begin(), Seen.end(), Name) != Seen.end()) continue;
    Seen.push_back(Name);
    // The charset leads the first extended segment: charset'language'text.
    std::string CharSet;
    if (K + 1 < ARaw.size() && (Extended || K == Star + 1)) {
      const std::string_view Value = ARaw.substr(K + 1);
      const size_t Quote = Value.find('\'');
      if (Quote != std::string_view::npos && Value.substr(0, Quote).find_first_of("; \"") == std::string_view::npos)
        CharSet = Value.substr(0, Quote);
    }
    Result += "; " + Name + "=" + SearchTextToUtf8(AFields.GetDecodedFieldItem(ARaw, Name + "*"), CharSet);
  }
  return Result;
}

// The decoded value of field AIndex in UTF-8.
std::string DecodedValue(TqxMailHeaderFieldList& AFields, int AIndex) {
  const std::string Raw = AFields.GetFieldValue(AIndex);
  std::string Value = SearchTextToUtf8(AFields.GetDecodedFieldValue(AIndex), EncodedWordsCharset(Raw));
  if (Raw.find("*=") != std::string::npos || Raw.find("*0") != std::string::npos)
    Value += ExtendedParameters(AFields, Raw);
  return Value;
}

}  // namespace

TqxImap4SearchMessage::TqxImap4SearchMessage(const TqxImap4MessageItem& AItem, TqxStringList& ASource,
                                             TqxSourceLoader ALoader, bool ALoaded, TqxSourceLoader AHeaderLoader)
    : FItem(AItem),
      FSource(ASource),
      FLoader(std::move(ALoader)),
      FHeaderLoader(std::move(AHeaderLoader)),
      FLoaded(ALoaded) {}

TqxImap4SearchMessage::~TqxImap4SearchMessage() = default;

bool TqxImap4SearchMessage::LoadSource() {
  if (FLoaded) return true;
  if (FMissing) return false;
  FSource.Clear();
  // The index points into the lines replaced here.
  FHeader.reset();
  if (FLoader && FLoader(FSource)) {
    FLoaded = true;
    return true;
  }
  FSource.Clear();
  FMissing = true;
  return false;
}

bool TqxImap4SearchMessage::LoadHeader() {
  if (FLoaded || FHeaderLoaded) return true;
  if (!FHeaderLoader) return LoadSource();
  if (FMissing) return false;
  FSource.Clear();
  if (FHeaderLoader(FSource)) {
    FHeaderLoaded = true;
    return true;
  }
  FSource.Clear();
  FMissing = true;
  return false;
}

TqxMailHeaderFieldList* TqxImap4SearchMessage::Header() {
  if (!LoadHeader()) return nullptr;
  if (!FHeader) {
    FHeader = std::make_unique<TqxMailHeaderFieldList>("utf-8", 0, TqxEncodeMethod::cmNone);
    FHeader->Parse(0, FSource);
  }
  return FHeader.get();
}

int32_t TqxImap4SearchMessage::InternalDay() const noexcept { return int32_t(std::floor(FItem.Date)); }

bool TqxImap4SearchMessage::ReadDate(TDateTime& ALocal, TDateTime& AZone) {
  TqxMailHeaderFieldList* Fields = Header();
  if (Fields == nullptr) return false;
  const int Index = Fields->FieldIndex("date");
  if (Index < 0) return false;
  ALocal = 0;
  AZone = 0;
  try {
    ParseMailDateTime(Fields->GetFieldValue(Index), ALocal, AZone);
  } catch (const std::exception&) {
    return false;
  }
  return ALocal != 0;
}

int32_t TqxImap4SearchMessage::SentDay() {
  TDateTime Local = 0, Zone = 0;
  if (!ReadDate(Local, Zone)) return InternalDay();
  // The sender's wall clock: the moment in UTC moved by its own offset.
  return int32_t(std::floor(LocalToUtc(Local) + Zone));
}

TDateTime TqxImap4SearchMessage::SentMoment() {
  TDateTime Local = 0, Zone = 0;
  return ReadDate(Local, Zone) ? Local : FItem.Date;
}

std::string TqxImap4SearchMessage::RawHeaderValue(std::string_view AField) {
  TqxMailHeaderFieldList* Fields = Header();
  if (Fields == nullptr) return {};
  const int Index = Fields->FieldIndex(AField);
  return Index < 0 ? std::string() : Fields->GetFieldValue(Index);
}

std::string TqxImap4SearchMessage::FirstMailbox(std::string_view AField) {
  TqxMailHeaderFieldList* Fields = Header();
  if (Fields == nullptr) return {};
  const int Index = Fields->FieldIndex(AField);
  if (Index < 0) return {};
  TqxEmailAddressList Addresses;
  Fields->GetEmailList(Index, Addresses);
  for (int A = 0; A < Addresses.Count(); ++A) {
    const std::string& Email = Addresses[A]->Email();
    if (Email.empty()) continue;
    return Email.substr(0, std::min(Email.rfind('@'), Email.size()));
  }
  return {};
}

int64_t TqxImap4SearchMessage::Size() {
  if (!LoadSource()) return 0;
  return GetStringsSize(FSource);
}

std::string TqxImap4SearchMessage::FirstDisplayName(std::string_view AField) {
  TqxMailHeaderFieldList* Fields = Header();
  if (Fields == nullptr) return {};
  const int Index = Fields->FieldIndex(AField);
  if (Index < 0) return {};
  TqxEmailAddressList Addresses;
  Fields->GetEmailList(Index, Addresses);
  for (int A = 0; A < Addresses.Count(); ++A) {
    const TqxEmailAddressItem& Address = *Addresses[A];
    if (Address.Email().empty()) continue;
    const std::string Name = Trim(SearchTextToUtf8(NameWithoutComments(Address.Name()),
                                                   EncodedWordsCharset(Fields->GetFieldValue(Index))));
    return Name.empty() ? Address.Email() : Name;
  }
  return {};
}

bool TqxImap4SearchMessage::HeaderContains(std::string_view AField, std::string_view ANeedle) {
  TqxMailHeaderFieldList* Fields = Header();
  if (Fields == nullptr) return false;
  for (int I = 0; I < Fields->FieldCount(); ++I) {
    if (Fields->FieldList()[size_t(I)].Name != AField) continue;
    if (ANeedle.empty() || Holds(FoldSearchText(DecodedValue(*Fields, I)), ANeedle)) return true;
  }
  return false;
}

bool TqxImap4SearchMessage::AddressContains(std::string_view AField, std::string_view ANeedle) {
  TqxMailHeaderFieldList* Fields = Header();
  if (Fields == nullptr) return false;
  if (ANeedle.empty()) return true;
  TqxEmailAddressList Addresses;
  for (int I = 0; I < Fields->FieldCount(); ++I) {
    if (Fields->FieldList()[size_t(I)].Name != AField) continue;
    Fields->GetEmailList(I, Addresses);
    const std::string CharSet = EncodedWordsCharset(Fields->GetFieldValue(I));
    for (int A = 0; A < Addresses.Count(); ++A) {
      const TqxEmailAddressItem& Address = *Addresses[A];
      // What follows an address in parentheses is its comment, not another address.
      if (Address.Email().empty() && A > 0) continue;
      if (Holds(FoldSearchText(SearchTextToUtf8(NameWithoutComments(Address.Name()), CharSet)), ANeedle) || Holds(FoldSearchText(Address.Email()), ANeedle))
        return true;
    }
  }
  return false;
}

bool TqxImap4SearchMessage::BodyContains(std::string_view ANeedle) {
  if (!LoadSource()) return false;
  if (!FFoldedBody) {
    FFoldedBody.emplace();
    try {
      TqxMailMessage Message;
      Message.ParseMessage(FSource);
      AppendBodyText(Message.Bodies(), *FFoldedBody);
    } catch (const std::exception&) {
      // What was decoded before the failure still counts.
    }
  }
  return Holds(*FFoldedBody, ANeedle);
}

bool TqxImap4SearchMessage::TextContains(std::string_view ANeedle) {
  TqxMailHeaderFieldList* Fields = Header();
  if (Fields == nullptr) return false;
  if (!FFoldedHeader) {
    FFoldedHeader.emplace();
    for (int I = 0; I < Fields->FieldCount(); ++I) {
      AppendFoldedSearchText(*FFoldedHeader, Fields->GetFieldName(I));
      *FFoldedHeader += ": ";
      AppendFoldedSearchText(*FFoldedHeader, DecodedValue(*Fields, I));
      *FFoldedHeader += '\n';
    }
  }
  return Holds(*FFoldedHeader, ANeedle) || BodyContains(ANeedle);
}

}  // namespace qx
