#include "common/qxTranslator.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/qxCharsetTables.h"
#include "common/qxTextUtils.h"

namespace qx {

namespace {

bool IsUtf8Name(std::string_view ACharSet) { return SameText(ACharSet, "utf-8"); }

bool IsNativeUtf8(unsigned ACodePage) { return ACodePage == CP_ACP || ACodePage == CP_UTF8; }

const TqxCharsetTable* FindTable(std::string_view ACharSet) {
  for (const auto& Table : CharsetTables)
    if (SameText(ACharSet, Table.Name)) return &Table;
  return nullptr;
}

bool IsAscii(std::string_view AText) {
  return std::all_of(AText.begin(), AText.end(), [](char C) { return static_cast<unsigned char>(C) < 0x80; });
}

bool IsContinuation(uint8_t B) { return (B & 0xC0) == 0x80; }

constexpr char16_t ReplacementChar = 0xFFFD;

// Strict UTF-8 to UTF-16: what the platform's conversion gives for native
// text. Every malformed or overlong sequence becomes one U+FFFD.
std::u16string DecodeNativeUtf8(std::string_view AText) {
  std::u16string Result;
  Result.reserve(AText.size());
  const auto* P = reinterpret_cast<const uint8_t*>(AText.data());
  const size_t N = AText.size();
  size_t I = 0;
  while (I < N) {
    const uint8_t B = P[I];
    if (B < 0x80) {
      Result += char16_t(B);
      ++I;
      continue;
    }
    int Length = 0;
    uint32_t Min = 0, CodePoint = 0;
    if (B >= 0xC2 && B <= 0xDF) Length = 2, Min = 0x80, CodePoint = B & 0x1F;
    else if (B >= 0xE0 && B <= 0xEF) Length = 3, Min = 0x800, CodePoint = B & 0x0F;
    else if (B >= 0xF0 && B <= 0xF4) Length = 4, Min = 0x10000, CodePoint = B & 0x07;
    int Taken = 1;
    while (Length > 0 && Taken < Length && I + Taken < N && IsContinuation(P[I + Taken])) {
      CodePoint = (CodePoint << 6) | (P[I + Taken] & 0x3F);
      ++Taken;
    }
    const bool Valid = Length > 0 && Taken == Length && CodePoint >= Min && CodePoint <= 0x10FFFF &&
                       !(CodePoint >= 0xD800 && CodePoint <= 0xDFFF);
    if (!Valid) {
      Result += ReplacementChar;
      I += Taken;
      continue;
    }
    if (CodePoint >= 0x10000) {
      CodePoint -= 0x10000;
      Result += char16_t(0xD800 + (CodePoint >> 10));
      Result += char16_t(0xDC00 + (CodePoint & 0x3FF));
    } else {
      Result += char16_t(CodePoint);
    }
    I += Length;
  }
  return Result;
}

// UTF-16 to native UTF-8; a lone surrogate has no UTF-8 form and becomes the
// default character.
std::string EncodeNativeUtf8(std::u16string_view AText) {
  std::string Result;
  Result.reserve(AText.size());
  for (size_t I = 0; I < AText.size(); ++I) {
    uint32_t C = AText[I];
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < AText.size() && AText[I + 1] >= 0xDC00 && AText[I + 1] <= 0xDFFF) {
      C = 0x10000 + ((C - 0xD800) << 10) + (AText[I + 1] - 0xDC00);
      ++I;
    } else if (C >= 0xD800 && C <= 0xDFFF) {
      Result += '?';
      continue;
    }
    if (C < 0x80) {
      Result += char(C);
    } else if (C < 0x800) {
      Result += char(0xC0 | (C >> 6));
      Result += char(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Result += char(0xE0 | (C >> 12));
      Result += char(0x80 | ((C >> 6) & 0x3F));
      Result += char(0x80 | (C & 0x3F));
    } else {
      Result += char(0xF0 | (C >> 18));
      Result += char(0x80 | ((C >> 12) & 0x3F));
      Result += char(0x80 | ((C >> 6) & 0x3F));
      Result += char(0x80 | (C & 0x3F));
    }
  }
  return Result;
}

// The iconv name of a Windows code page number; empty when there is none.
std::string IconvName(unsigned ACodePage) {
  switch (ACodePage) {
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 20127: return "ASCII";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    case 10007: return "MAC-CYRILLIC";
    case 65000: return "UTF-7";
    default: break;
  }
  if (ACodePage >= 28591 && ACodePage <= 28606) return "ISO-8859-" + std::to_string(ACodePage - 28590);
  if (ACodePage >= 37 && ACodePage < 65000) return "CP" + std::to_string(ACodePage);
  return {};
}

// Runs iconv over the whole input. An input unit the target cannot hold is
// replaced by AReplacement (already in the target encoding) and skipped.
std::string IconvConvert(const std::string& AFrom, const std::string& ATo, std::string_view AInput, size_t AUnit,
                         std::string_view AReplacement, bool& AOk) {
  AOk = false;
  iconv_t Cd = iconv_open(ATo.c_str(), AFrom.c_str());
  if (Cd == iconv_t(-1)) return {};
  std::string Result;
  char Buffer[4096];
  char* In = const_cast<char*>(AInput.data());
  size_t InLeft = AInput.size();
  while (InLeft > 0) {
    char* Out = Buffer;
    size_t OutLeft = sizeof(Buffer);
    const size_t Rc = iconv(Cd, &In, &InLeft, &Out, &OutLeft);
    Result.append(Buffer, size_t(Out - Buffer));
    if (Rc == size_t(-1) && errno != E2BIG) {
      // EILSEQ or EINVAL (a truncated tail): one replacement per bad unit.
      const size_t Skip = std::min(AUnit, InLeft);
      In += Skip;
      InLeft -= Skip;
      Result.append(AReplacement);
    }
  }
  iconv_close(Cd);
  AOk = true;
  return Result;
}

}  // namespace

TBytes TqxTranslator::GetBytes(std::string_view AText) { return TBytes(AText.begin(), AText.end()); }

TBytes TqxTranslator::GetBytes(std::string_view AText, std::string_view ACharSet) {
  if (IsUtf8Name(ACharSet)) {
    // Native text is UTF-8 already; pure ASCII needs no round trip.
    if (IsAscii(AText)) return GetBytes(AText);
    return Utf8Encode(StringToWide(AText, CP_ACP));
  }
  const std::string Translated = TranslateToCharset(ACharSet, AText);
  return TBytes(Translated.begin(), Translated.end());
}

int TqxTranslator::GetByteCount(std::string_view AText, std::string_view ACharSet) {
  return int(GetBytes(AText, ACharSet).size());
}

int TqxTranslator::GetBytes(std::string_view AText, uint8_t* ABuffer, std::string_view ACharSet, int ACount) {
  if (ACount <= 0) return 0;
  const TBytes Bytes = GetBytes(AText, ACharSet);
  const int N = std::min<int>(ACount, int(Bytes.size()));
  std::copy_n(Bytes.begin(), N, ABuffer);
  return N;
}

std::string TqxTranslator::GetString(const uint8_t* AData, size_t ASize, std::string_view ACharSet) {
  if (ASize == 0) return {};
  if (IsUtf8Name(ACharSet)) return WideToString(Utf8Decode(AData, ASize), CP_ACP);
  return TranslateFromCharset(ACharSet, std::string_view(reinterpret_cast<const char*>(AData), ASize));
}

std::string TqxTranslator::GetString(const TBytes& ABytes, std::string_view ACharSet) {
  return GetString(ABytes.data(), ABytes.size(), ACharSet);
}

std::string TqxTranslator::GetString(const TBytes& ABytes, int AIndex, int ACount, std::string_view ACharSet) {
  if (ACount <= 0 || AIndex < 0 || size_t(AIndex) >= ABytes.size()) return {};
  const size_t Count = std::min(size_t(ACount), ABytes.size() - size_t(AIndex));
  return GetString(ABytes.data() + AIndex, Count, ACharSet);
}

std::u16string TqxTranslator::StringToWide(std::string_view AText, unsigned ACodePage) {
  if (AText.empty()) return {};
  if (IsNativeUtf8(ACodePage)) return DecodeNativeUtf8(AText);
  const std::string Name = IconvName(ACodePage);
  if (Name.empty()) return {};
  bool Ok = false;
  const std::u16string Replacement(1, ReplacementChar);
  const std::string Raw = IconvConvert(Name, "UTF-16LE", AText, 1,
                                       std::string_view(reinterpret_cast<const char*>(Replacement.data()), 2), Ok);
  std::u16string Result(Raw.size() / 2, u'\0');
  for (size_t I = 0; I < Result.size(); ++I)
    Result[I] = char16_t(uint8_t(Raw[2 * I]) | (uint8_t(Raw[2 * I + 1]) << 8));
  return Result;
}

std::string TqxTranslator::WideToString(std::u16string_view AText, unsigned ACodePage) {
  if (AText.empty()) return {};
  if (IsNativeUtf8(ACodePage)) return EncodeNativeUtf8(AText);
  const std::string Name = IconvName(ACodePage);
  if (Name.empty()) return {};
  std::string Raw(AText.size() * 2, '\0');
  for (size_t I = 0; I < AText.size(); ++I) {
    Raw[2 * I] = char(AText[I] & 0xFF);
    Raw[2 * I + 1] = char(AText[I] >> 8);
  }
  bool Ok = false;
  return IconvConvert("UTF-16LE", Name, Raw, 2, "?", Ok);
}

TBytes TqxTranslator::Utf8Encode(std::u16string_view AText) {
  TBytes Result;
  Result.reserve(AText.size() * 3);
  for (size_t I = 0; I < AText.size(); ++I) {
    const uint32_t C = AText[I];
    if (C < 0x80) {
      Result.push_back(uint8_t(C));
    } else if (C < 0x800) {
      Result.push_back(uint8_t(0xC0 | (C >> 6)));
      Result.push_back(uint8_t(0x80 | (C & 0x3F)));
    } else if (C >= 0xD800 && C <= 0xDBFF && I + 1 < AText.size() && AText[I + 1] >= 0xDC00 &&
               AText[I + 1] <= 0xDFFF) {
      const uint32_t Cp = 0x10000 + ((C - 0xD800) << 10) + (AText[++I] - 0xDC00);
      Result.push_back(uint8_t(0xF0 | (Cp >> 18)));
      Result.push_back(uint8_t(0x80 | ((Cp >> 12) & 0x3F)));
      Result.push_back(uint8_t(0x80 | ((Cp >> 6) & 0x3F)));
      Result.push_back(uint8_t(0x80 | (Cp & 0x3F)));
    } else {
      Result.push_back(uint8_t(0xE0 | (C >> 12)));
      Result.push_back(uint8_t(0x80 | ((C >> 6) & 0x3F)));
      Result.push_back(uint8_t(0x80 | (C & 0x3F)));
    }
  }
  return Result;
}

std::u16string TqxTranslator::Utf8Decode(const uint8_t* AData, size_t ASize) {
  std::u16string Result;
  Result.reserve(ASize);
  size_t I = 0;
  // A continuation byte where one is expected; otherwise the bad byte is
  // consumed and the whole unit becomes a blank (for a blank) or U+0080.
  auto Continuation = [&](uint32_t& AUnit, char16_t& ABad) {
    if (I >= ASize) {
      ABad = 0x80;
      return false;
    }
    const uint8_t B = AData[I++];
    if (!IsContinuation(B)) {
      ABad = B == ' ' ? u' ' : char16_t(0x80);
      return false;
    }
    AUnit = (AUnit << 6) | (B & 0x3F);
    return true;
  };
  while (I < ASize) {
    const uint8_t Lead = AData[I];
    if (Lead < 0x80) {
      Result += char16_t(Lead);
      ++I;
      continue;
    }
    // A well-formed 4-byte sequence becomes a surrogate pair.
    if (Lead >= 0xF0 && Lead <= 0xF4 && I + 3 < ASize && IsContinuation(AData[I + 1]) &&
        IsContinuation(AData[I + 2]) && IsContinuation(AData[I + 3])) {
      const uint32_t Cp = (uint32_t(Lead & 0x07) << 18) | (uint32_t(AData[I + 1] & 0x3F) << 12) |
                          (uint32_t(AData[I + 2] & 0x3F) << 6) | (AData[I + 3] & 0x3F);
      if (Cp >= 0x10000 && Cp <= 0x10FFFF) {
        Result += char16_t(0xD800 + ((Cp - 0x10000) >> 10));
        Result += char16_t(0xDC00 + ((Cp - 0x10000) & 0x3FF));
        I += 4;
        continue;
      }
    }
    ++I;
    char16_t Bad = 0;
    if ((Lead & 0x20) == 0) {
      uint32_t Unit = Lead & 0x3F;
      Result += Continuation(Unit, Bad) ? char16_t(Unit) : Bad;
    } else {
      uint32_t Unit = Lead & 0x0F;
      const bool Ok = Continuation(Unit, Bad) && Continuation(Unit, Bad);
      Result += Ok ? char16_t(Unit) : Bad;
    }
  }
  return Result;
}

std::string TqxTranslator::TranslateToCharset(std::string_view ACharSet, std::string_view AText) {
  std::string Result(AText);
  if (const TqxCharsetTable* Table = FindTable(ACharSet))
    for (char& C : Result) C = char(Table->FromNative[static_cast<unsigned char>(C)]);
  return Result;
}

std::string TqxTranslator::TranslateFromCharset(std::string_view ACharSet, std::string_view AText) {
  std::string Result(AText);
  if (const TqxCharsetTable* Table = FindTable(ACharSet))
    for (char& C : Result) C = char(Table->ToNative[static_cast<unsigned char>(C)]);
  return Result;
}

}  // namespace qx
