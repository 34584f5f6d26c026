#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

using TBytes = std::vector<uint8_t>;

// Code page numbers as the conversions take them. Native text is UTF-8 on
// this platform, so CP_ACP and CP_UTF8 name the same conversion.
constexpr unsigned CP_ACP = 0;
constexpr unsigned CP_UTF8 = 65001;

// Converts between native text and the bytes of a named character set.
// "utf-8" (any case) goes through the Unicode conversion; twelve single-byte
// sets go through built-in tables; every other name, the empty one included,
// passes bytes through unchanged. Stateless and safe from any thread.
class TqxTranslator {
public:
  static int GetByteCount(std::string_view AText, std::string_view ACharSet);
  static TBytes GetBytes(std::string_view AText, std::string_view ACharSet);
  static TBytes GetBytes(std::string_view AText);
  // Writes at most ACount bytes of the conversion into ABuffer; returns how many it wrote.
  static int GetBytes(std::string_view AText, uint8_t* ABuffer, std::string_view ACharSet, int ACount);

  static std::string GetString(const TBytes& ABytes, std::string_view ACharSet);
  // Empty text when ACount is 0 or less; the range is cut to the bytes there are.
  static std::string GetString(const TBytes& ABytes, int AIndex, int ACount, std::string_view ACharSet);
  // The same over a caller's buffer.
  static std::string GetString(const uint8_t* AData, size_t ASize, std::string_view ACharSet);

  // Native text (in code page ACodePage) to UTF-16 and back. Valid UTF-8 is
  // converted losslessly; malformed input becomes U+FFFD, and characters the
  // code page lacks become its default character.
  static std::u16string StringToWide(std::string_view AText, unsigned ACodePage);
  static std::string WideToString(std::u16string_view AText, unsigned ACodePage);

  // The system's own UTF-8 codec. A surrogate pair is written as one 4-byte
  // sequence and a 4-byte sequence is read back as a pair, so characters
  // beyond the Basic Multilingual Plane survive; everything else follows the
  // 1-3 byte rules, and malformed input never fails.
  static TBytes Utf8Encode(std::u16string_view AText);
  static std::u16string Utf8Decode(const uint8_t* AData, size_t ASize);
  static std::u16string Utf8Decode(const TBytes& ABytes) { return Utf8Decode(ABytes.data(), ABytes.size()); }

  // Byte-wise through the built-in table of ACharSet; unchanged when the name is not there.
  static std::string TranslateToCharset(std::string_view ACharSet, std::string_view AText);
  static std::string TranslateFromCharset(std::string_view ACharSet, std::string_view AText);
};

}  // namespace qx
