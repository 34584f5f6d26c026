#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/qxEmailAddress.h"
#include "mail/qxImapAddressList.h"
#include "mail/qxMailHeader.h"

// The bytes are a header block, split at LF as a store's lines are. Every
// field is read the ways the server reads one: raw, decoded, as an address
// list (the message's and the envelope's) and by parameter, plain and
// RFC 2231. Positions the index reports must lie inside the lines.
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

  const qx::TqxStringList& Source = Lines;
  qx::TqxMailHeaderFieldList Header("utf-8", 76, qx::TqxEncodeMethod::cmNone);
  const int HeaderEnd = Header.Parse(0, Source);
  if (HeaderEnd < 0 || HeaderEnd > Source.Count()) abort();
  // Fields past the first few say nothing new and only slow the run.
  const int Fields = Header.FieldCount() < 32 ? Header.FieldCount() : 32;
  for (int I = 0; I < Fields; ++I) {
    if (Header.GetFieldStart(I) < 0 || Header.GetFieldEnd(I) >= Source.Count() ||
        Header.GetFieldStart(I) > Header.GetFieldEnd(I))
      abort();
    const std::string Value = Header.GetFieldValue(I);
    (void)Header.GetDecodedFieldValue(I);
    (void)Header.GetDecodedEmail(I);
    qx::TqxEmailAddressList Addresses;
    Header.GetEmailList(I, Addresses);
    for (int K = 0; K < Addresses.Count(); ++K) {
      // What is formatted again must read back as the same address.
      const std::string Full = Addresses[K]->FullAddress();
      qx::TqxEmailAddressItem Again(Full);
      if (Again.FullAddress() != qx::TqxEmailAddressItem(Again.FullAddress()).FullAddress()) abort();
    }
    (void)qx::TqxImap4AddressList::Parse(Value);
    (void)Header.GetFieldValueItem(Value, "");
    (void)Header.GetDecodedFieldItem(Value, "filename");
    (void)Header.GetDecodedFieldItem(Value, "filename*");
    (void)Header.GetDecodedFieldItem(Value, "name*");
  }
  std::string Name, Email;
  bool HasName = false;
  qx::ParseAddress(Text.substr(0, 4096), Name, Email, HasName);
  (void)qx::TqxMailHeaderFieldList::DecodeEncodedWords(Text.substr(0, 4096), "iso-8859-1");
  return 0;
}
