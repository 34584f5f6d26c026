#include "mail/qxImapFetchEnvelope.h"

#include "mail/qxImapAddressList.h"
#include "mail/qxImapString.h"

namespace qx {

namespace {

void AppendNString(std::string& AOut, const TqxHeaderIndex& AHeader, std::string_view AName) {
  if (const TqxHeaderIndex::TField* Field = AHeader.Find(AName))
    AppendImapString(AOut, AHeader.Value(*Field));
  else
    AOut += "NIL";
}

std::vector<TqxImap4Address> Addresses(const TqxHeaderIndex& AHeader, std::string_view AName) {
  const TqxHeaderIndex::TField* Field = AHeader.Find(AName);
  return Field ? TqxImap4AddressList::Parse(AHeader.Value(*Field)) : std::vector<TqxImap4Address>();
}

}  // namespace

void TqxImap4FetchEnvelope::Append(std::string& AOut, const TqxHeaderIndex& AHeader) {
  AOut += '(';
  AppendNString(AOut, AHeader, "Date");
  AOut += ' ';
  AppendNString(AOut, AHeader, "Subject");
  const std::vector<TqxImap4Address> From = Addresses(AHeader, "From");
  AOut += ' ';
  TqxImap4AddressList::Append(AOut, From);
  for (const char* Name : {"Sender", "Reply-To"}) {
    const std::vector<TqxImap4Address> List = Addresses(AHeader, Name);
    AOut += ' ';
    TqxImap4AddressList::Append(AOut, List.empty() ? From : List);
  }
  for (const char* Name : {"To", "Cc", "Bcc"}) {
    AOut += ' ';
    TqxImap4AddressList::Append(AOut, Addresses(AHeader, Name));
  }
  AOut += ' ';
  AppendNString(AOut, AHeader, "In-Reply-To");
  AOut += ' ';
  AppendNString(AOut, AHeader, "Message-ID");
  AOut += ')';
}

}  // namespace qx
