#include "mail/qxPercentEncoder.h"

#include "common/qxTranslator.h"

namespace qx {

namespace {

int HexValue(uint8_t C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

}  // namespace

bool TqxPercentEncoder::IsUnsafeChar(uint8_t AByte) const {
  if (FUnsafeChars.empty()) return false;
  return AByte < 32 || AByte > 126 || FUnsafeChars.find(char(AByte)) != std::string::npos;
}

std::string TqxPercentEncoder::EncodeBytes(const TBytes& ABytes) const {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string Result;
  Result.reserve(ABytes.size());
  const size_t N = ABytes.size();
  for (size_t I = 0; I < N; ++I) {
    const uint8_t B = ABytes[I];
    if (FKeepEscapes && B == '%' && I + 2 < N && HexValue(ABytes[I + 1]) >= 0 && HexValue(ABytes[I + 2]) >= 0) {
      Result.append(reinterpret_cast<const char*>(&ABytes[I]), 3);
      I += 2;
    } else if (IsUnsafeChar(B)) {
      Result += '%';
      Result += Digits[B >> 4];
      Result += Digits[B & 0x0F];
    } else {
      Result += char(EncodeChar(B));
    }
  }
  return Result;
}

TBytes TqxPercentEncoder::DecodeBytes(std::string_view AText) const {
  TBytes Result;
  Result.reserve(AText.size());
  const size_t N = AText.size();
  for (size_t I = 0; I < N; ++I) {
    const auto C = static_cast<uint8_t>(AText[I]);
    if (C != '%') {
      Result.push_back(DecodeChar(C));
      continue;
    }
    // Up to two hex digits; a non-digit gives "%" and itself, dropping a
    // digit read before it.
    int Value = 0;
    int Digits = 0;
    while (Digits < 2 && I + 1 < N) {
      const auto Next = static_cast<uint8_t>(AText[++I]);
      const int Hex = HexValue(Next);
      if (Hex < 0) {
        Result.push_back('%');
        Result.push_back(Next);
        Digits = -1;
        break;
      }
      Value = Value * 16 + Hex;
      ++Digits;
    }
    if (Digits == 2) Result.push_back(uint8_t(Value));
  }
  return Result;
}

std::string TqxPercentEncoder::Encode(std::string_view AText, std::string_view ACharSet) const {
  const TBytes Bytes = TqxTranslator::GetBytes(AText, ACharSet);
  if (Bytes.empty()) return {};
  return EncodeBytes(Bytes);
}

std::string TqxPercentEncoder::Decode(std::string_view AText, std::string_view ACharSet) const {
  return TqxTranslator::GetString(DecodeBytes(AText), ACharSet);
}

bool TqxRfc2231HeaderEncoder::IsUnsafeChar(uint8_t AByte) const {
  // "%" itself must be escaped, or a literal "%41" would read back as "A";
  // '"' and "," would end the parameter for the item reader.
  if (AByte == '%' || AByte == '"' || AByte == ',') return true;
  const bool Safe = (AByte >= 0x21 && AByte <= 0x3A) || AByte == '<' || (AByte >= 0x3E && AByte <= 0x7E);
  return !Safe;
}

bool TqxRfc2231HeaderEncoder::ParseExtendedValue(std::string_view AText, std::string& ACharSet, std::string& AValue,
                                                 std::string& ALanguage) const {
  const size_t First = AText.find('\'');
  const size_t Second = First == std::string_view::npos ? First : AText.find('\'', First + 1);
  if (Second == std::string_view::npos) {
    ACharSet.clear();
    ALanguage.clear();
    AValue.assign(AText);
    return false;
  }
  ACharSet.assign(AText.substr(0, First));
  ALanguage.assign(AText.substr(First + 1, Second - First - 1));
  AValue.assign(AText.substr(Second + 1));
  return true;
}

std::string TqxRfc2231HeaderEncoder::BuildExtendedValue(std::string_view AValue, std::string_view ACharSet,
                                                        std::string_view ALanguage) const {
  std::string Result(ACharSet);
  Result += '\'';
  Result += ALanguage;
  Result += '\'';
  Result += AValue;
  return Result;
}

std::string TqxRfc2231HeaderEncoder::EncodeExtendedValue(std::string_view AValue, std::string_view ACharSet,
                                                         std::string_view ALanguage) {
  FCharSet.assign(ACharSet);
  FLanguage.assign(ALanguage);
  if (ACharSet.empty()) {
    FLanguage.clear();
    return std::string(AValue);
  }
  return BuildExtendedValue(Encode(AValue, ACharSet), ACharSet, ALanguage);
}

std::string TqxRfc2231HeaderEncoder::DecodeExtendedValue(std::string_view AText) {
  std::string CharSet, Value, Language;
  if (!ParseExtendedValue(AText, CharSet, Value, Language)) return std::string(AText);
  FCharSet = CharSet;
  FLanguage = Language;
  return Decode(Value, CharSet);
}

}  // namespace qx
