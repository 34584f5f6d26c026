#include "imap/qxImap4SearchText.h"

#include <cstdint>

#include "common/qxTextUtils.h"
#include "common/qxTranslator.h"

namespace qx {
namespace {

char32_t FoldCodePoint(char32_t C) noexcept {
  if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return C + 0x20;
  // Latin Extended-A pairs capital and small letters, mostly capital even.
  if (C >= 0x100 && C <= 0x137) return C | 1;
  if (C >= 0x139 && C <= 0x148) return (C & 1) ? C + 1 : C;
  if (C >= 0x14A && C <= 0x177) return C | 1;
  if (C == 0x178) return 0xFF;
  if (C >= 0x179 && C <= 0x17E) return (C & 1) ? C + 1 : C;
  if (C >= 0x391 && C <= 0x3AB && C != 0x3A2) return C + 0x20;
  if (C >= 0x410 && C <= 0x42F) return C + 0x20;
  if (C >= 0x400 && C <= 0x40F) return C + 0x50;
  return C;
}

void AppendUtf8(std::string& AOut, char32_t C) {
  if (C < 0x800) {
    AOut += char(0xC0 | (C >> 6));
    AOut += char(0x80 | (C & 0x3F));
  } else {
    AOut += char(0xE0 | (C >> 12));
    AOut += char(0x80 | ((C >> 6) & 0x3F));
    AOut += char(0x80 | (C & 0x3F));
  }
}

bool IsValidUtf8(std::string_view AText) noexcept {
  const auto* P = reinterpret_cast<const uint8_t*>(AText.data());
  const size_t N = AText.size();
  for (size_t I = 0; I < N;) {
    const uint8_t B = P[I];
    size_t More = 0;
    if (B < 0x80) {
      More = 0;
    } else if ((B & 0xE0) == 0xC0 && B >= 0xC2) {
      More = 1;
    } else if ((B & 0xF0) == 0xE0) {
      More = 2;
    } else if ((B & 0xF8) == 0xF0 && B <= 0xF4) {
      More = 3;
    } else {
      return false;
    }
    for (size_t K = 1; K <= More; ++K)
      if (I + K >= N || (P[I + K] & 0xC0) != 0x80) return false;
    I += More + 1;
  }
  return true;
}

bool IsAscii(std::string_view AText) noexcept {
  for (const char C : AText)
    if (static_cast<unsigned char>(C) >= 0x80) return false;
  return true;
}

// The code page whose bytes the translator leaves for ACharSet: its
// built-in tables turn single-byte sets into a Windows code page, and
// names it does not know pass the bytes of the set itself.
unsigned NativeCodePage(std::string_view ACharSet) {
  const std::string Name = UpperCase(ACharSet);
  if (Name == "ISO-8859-1" || Name == "LATIN1") return 28591;
  if (Name == "ISO-8859-2" || Name == "WINDOWS-1250") return 1250;
  if (Name == "IBM866" || Name == "ISO-8859-5" || Name == "KOI8-R" || Name == "KOI8-U" || Name == "KOI8-WIN" ||
      Name == "WINDOWS-1251" || Name == "X-MAC-CYRILLIC")
    return 1251;
  if (Name == "WIN-KOI8") return 20866;
  if (Name.rfind("ISO-8859-", 0) == 0 && Name.size() <= 11) {
    const std::string Part = Name.substr(9);
    if (!Part.empty() && Part.find_first_not_of("0123456789") == std::string::npos) return 28590 + std::stoul(Part);
  }
  if (Name.rfind("WINDOWS-125", 0) == 0 && Name.size() == 12 && Name[11] >= '0' && Name[11] <= '8')
    return 1250 + unsigned(Name[11] - '0');
  return 0;
}

}  // namespace

std::string SearchTextToUtf8(std::string_view AText, std::string_view ACharSet) {
  if (IsAscii(AText)) return std::string(AText);
  unsigned CodePage = NativeCodePage(ACharSet);
  if (CodePage == 0) {
    if (IsValidUtf8(AText)) return std::string(AText);
    CodePage = 1252;
  }
  const TBytes Bytes = TqxTranslator::Utf8Encode(TqxTranslator::StringToWide(AText, CodePage));
  return std::string(Bytes.begin(), Bytes.end());
}

std::string EncodedWordsCharset(std::string_view ARawValue) {
  std::string Found;
  size_t Pos = 0;
  while ((Pos = ARawValue.find("=?", Pos)) != std::string_view::npos) {
    const size_t End = ARawValue.find('?', Pos + 2);
    if (End == std::string_view::npos) break;
    std::string_view Name = ARawValue.substr(Pos + 2, End - Pos - 2);
    // RFC 2231 language suffix.
    Name = Name.substr(0, Name.find('*'));
    if (!Found.empty() && !SameText(Found, Name)) return {};
    Found = Name;
    Pos = End + 1;
  }
  return Found;
}

void AppendFoldedSearchText(std::string& AFolded, std::string_view AText) {
  AFolded.reserve(AFolded.size() + AText.size());
  const auto* P = reinterpret_cast<const uint8_t*>(AText.data());
  const size_t N = AText.size();
  size_t I = 0;
  while (I < N) {
    const uint8_t B = P[I];
    if (B < 0x80) {
      AFolded += (B >= 'A' && B <= 'Z') ? char(B + 32) : char(B);
      ++I;
      continue;
    }
    // Only two- and three-byte sequences hold letters that fold here.
    if ((B & 0xE0) == 0xC0 && I + 1 < N && (P[I + 1] & 0xC0) == 0x80) {
      const char32_t C = char32_t((B & 0x1F) << 6 | (P[I + 1] & 0x3F));
      if (C >= 0x80) {
        AppendUtf8(AFolded, FoldCodePoint(C));
        I += 2;
        continue;
      }
    }
    AFolded += char(B);
    ++I;
  }
}

std::string FoldSearchText(std::string_view AText) {
  std::string Folded;
  AppendFoldedSearchText(Folded, AText);
  return Folded;
}

}  // namespace qx
