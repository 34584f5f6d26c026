#include "imap/qxImap4SearchMessage.h"

#include <cmath>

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

// The decoded value of field AIndex in UTF-8.
std::string DecodedValue(const TqxMailHeaderFieldList& AFields, int AIndex) {
  return SearchTextToUtf8(AFields.GetDecodedFieldValue(AIndex), EncodedWordsCharset(AFields.GetFieldValue(AIndex)));
}

}  // namespace

TqxImap4SearchMessage::TqxImap4SearchMessage(const TqxImap4MessageItem& AItem, TqxStringList& ASource,
                                             TqxSourceLoader ALoader, bool ALoaded)
    : FItem(AItem), FSource(ASource), FLoader(std::move(ALoader)), FLoaded(ALoaded) {}

TqxImap4SearchMessage::~TqxImap4SearchMessage() = default;

bool TqxImap4SearchMessage::LoadSource() {
  if (FLoaded) return true;
  if (FMissing) return false;
  FSource.Clear();
  if (FLoader && FLoader(FSource)) {
    FLoaded = true;
    return true;
  }
  FSource.Clear();
  FMissing = true;
  return false;
}

TqxMailHeaderFieldList* TqxImap4SearchMessage::Header() {
  if (!LoadSource()) return nullptr;
  if (!FHeader) {
    FHeader = std::make_unique<TqxMailHeaderFieldList>("utf-8", 0, TqxEncodeMethod::cmNone);
    FHeader->Parse(0, FSource);
  }
  return FHeader.get();
}

int32_t TqxImap4SearchMessage::InternalDay() const noexcept { return int32_t(std::floor(FItem.Date)); }

int32_t TqxImap4SearchMessage::SentDay() {
  TqxMailHeaderFieldList* Fields = Header();
  if (Fields == nullptr) return InternalDay();
  const int Index = Fields->FieldIndex("date");
  if (Index < 0) return InternalDay();
  TDateTime Local = 0, Zone = 0;
  try {
    ParseMailDateTime(Fields->GetFieldValue(Index), Local, Zone);
  } catch (const std::exception&) {
    return InternalDay();
  }
  if (Local == 0) return InternalDay();
  // The sender's wall clock: the moment in UTC moved by its own offset.
  return int32_t(std::floor(LocalToUtc(Local) + Zone));
}

int64_t TqxImap4SearchMessage::Size() {
  if (!LoadSource()) return 0;
  return GetStringsSize(FSource);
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
