#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/qxEncoder.h"
#include "mail/qxEmailAddress.h"
#include "mail/qxHeaderFieldList.h"
#include "mail/qxPercentEncoder.h"

namespace qx {

// The header field list of every mail header (message and parts): decodes
// and writes RFC 2047 encoded words and RFC 2231 parameters, and reads
// address fields. Decoding never raises; an undecodable word stays as text.
// Encoding raises only what the encoder or translator raises.
class TqxMailHeaderFieldList : public TqxHeaderFieldList {
public:
  TqxMailHeaderFieldList() = default;
  TqxMailHeaderFieldList(std::string_view ACharSet, int ACharsPerLine, TqxEncodeMethod AHeaderEncoding);

  // Assumed for text that names none, and used for all that is encoded.
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(std::string AValue) { FCharSet = std::move(AValue); }
  // cmNone lets the encoder choose; cmUUEncode writes text unencoded.
  TqxEncodeMethod HeaderEncoding() const { return FHeaderEncoding; }
  void SetHeaderEncoding(TqxEncodeMethod AValue) { FHeaderEncoding = AValue; }
  // True only while an RFC 2231 item (name ending in "*") is being read.
  bool InExtendedItem() const { return FInExtendedItem; }

  std::string_view GetQuoteSymbols() const override;
  using TqxHeaderFieldList::GetFieldValue;
  // Subject untrimmed; every other field unfolded as an address field and trimmed.
  std::string GetFieldValue(int AIndex) const override;

  // Unfolding that keeps addresses folded without commas apart.
  std::string GetAddressFieldValue(int AIndex) const;

  std::string GetDecodedFieldValue(int AIndex) const;
  std::string GetDecodedFieldValue(std::string_view AName) const;
  std::string GetDecodedEmail(int AIndex) const;
  std::string GetDecodedEmail(std::string_view AName) const;
  // Clears AList and fills it with the field's addresses.
  void GetEmailList(int AIndex, TqxEmailAddressList& AList) const;
  void GetEmailList(std::string_view AName, TqxEmailAddressList& AList) const;
  // One parameter of ASource, decoded from RFC 2047 or RFC 2231 (an item
  // name ending in "*" reads the extended value or its continuations).
  std::string GetDecodedFieldItem(std::string_view ASource, std::string_view AItemName);
  // Appends an encoded parameter to a present field, always on new lines.
  void AddEncodedFieldItem(std::string_view AFieldName, std::string_view AItemName, std::string_view AValue);
  // AItemName ends with "*"; long values become continuations joined by ";" CR LF.
  std::string EncodeRfc2231Item(std::string_view AItemName, std::string_view AValue, int AMaxLength);

  static std::string DecodeEncodedWords(std::string_view AText, std::string_view ADefaultCharset);
  // AMethod cmNone is replaced by the encoder's choice for the bytes.
  static std::string EncodeWord(std::string_view AText, std::string_view ACharSet, TqxEncodeMethod& AMethod);
  // Encoded words of at most about AMaxLength characters, CR LF between them.
  static std::string EncodeHeaderText(std::string_view AText, std::string_view ACharSet, int AMaxLength,
                                      TqxEncodeMethod AMethod);
  static std::vector<std::string> SplitIntoPieces(std::string_view AText, int AEncodedLength, int AMaxLength);
  static std::string DecodeEmailAddress(std::string_view AText, std::string_view ACharSet);

private:
  // Continuations name*0, name*1*, ... of AItemName, located in one pass.
  std::string ReadContinuations(std::string_view ASource, std::string_view AItemName);

  std::string FCharSet;
  TqxEncodeMethod FHeaderEncoding = TqxEncodeMethod::cmNone;
  bool FInExtendedItem = false;
  TqxRfc2231HeaderEncoder FEncoder;
};

}  // namespace qx
