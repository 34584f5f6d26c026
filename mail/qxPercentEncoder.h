#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

using TBytes = std::vector<uint8_t>;

// "%XX" escapes over bytes. Decoding accepts any text and never fails.
class TqxPercentEncoder {
public:
  virtual ~TqxPercentEncoder() = default;

  // Extra characters to escape; while empty, nothing at all is escaped.
  const std::string& UnsafeChars() const { return FUnsafeChars; }
  void SetUnsafeChars(std::string AValue) { FUnsafeChars = std::move(AValue); }
  // Copy an existing "%" and two hex digits unchanged when encoding.
  bool KeepEscapes() const { return FKeepEscapes; }
  void SetKeepEscapes(bool AValue) { FKeepEscapes = AValue; }

  virtual bool IsUnsafeChar(uint8_t AByte) const;
  virtual uint8_t DecodeChar(uint8_t AByte) const { return AByte; }
  virtual uint8_t EncodeChar(uint8_t AByte) const { return AByte; }
  virtual TBytes DecodeBytes(std::string_view AText) const;
  virtual std::string EncodeBytes(const TBytes& ABytes) const;
  // Through the bytes of ACharSet.
  virtual std::string Encode(std::string_view AText, std::string_view ACharSet) const;
  virtual std::string Decode(std::string_view AText, std::string_view ACharSet) const;

private:
  std::string FUnsafeChars;
  bool FKeepEscapes = false;
};

// RFC 2231 extended values: charset'language'percent-encoded-text. Keeps
// the charset and language last built or parsed, so that later
// continuation segments can be decoded with them.
class TqxRfc2231HeaderEncoder : public TqxPercentEncoder {
public:
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(std::string AValue) { FCharSet = std::move(AValue); }
  const std::string& Language() const { return FLanguage; }
  void SetLanguage(std::string AValue) { FLanguage = std::move(AValue); }

  bool IsUnsafeChar(uint8_t AByte) const override;
  // False, with empty charset and language and the whole text as the value,
  // when the text has fewer than two single quotes.
  virtual bool ParseExtendedValue(std::string_view AText, std::string& ACharSet, std::string& AValue,
                                  std::string& ALanguage) const;
  virtual std::string BuildExtendedValue(std::string_view AValue, std::string_view ACharSet,
                                         std::string_view ALanguage) const;

  // An empty charset gives the value back unchanged.
  std::string EncodeExtendedValue(std::string_view AValue, std::string_view ACharSet, std::string_view ALanguage);
  // The text unchanged when it is not an extended value.
  std::string DecodeExtendedValue(std::string_view AText);

private:
  std::string FCharSet;
  std::string FLanguage;
};

}  // namespace qx
