#include <string>

#include "common/qxEncoder.h"
#include "common/qxTranslator.h"
#include "imap/qxImapUtils.h"

namespace qx {

namespace {

bool IsDirect(char16_t C) { return C >= 0x20 && C <= 0x7E; }

void FlushRun(std::u16string& ARun, std::string& AOut) {
  if (ARun.empty()) return;
  TBytes Bytes;
  Bytes.reserve(ARun.size() * 2);
  for (char16_t C : ARun) {
    Bytes.push_back(uint8_t(C >> 8));
    Bytes.push_back(uint8_t(C & 0xFF));
  }
  std::string Base64 = TqxEncoder::EncodeBytes(Bytes, TqxEncodeMethod::cmBase64);
  while (!Base64.empty() && Base64.back() == '=') Base64.pop_back();
  for (char& C : Base64)
    if (C == '/') C = ',';
  AOut += '&';
  AOut += Base64;
  AOut += '-';
  ARun.clear();
}

bool IsBase64Char(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' || C == '/';
}

std::string DecodeRun(std::string_view ARun) {
  // The shared decoder refuses foreign characters, so they are taken out first.
  std::string Base64;
  Base64.reserve(ARun.size());
  for (char C : ARun) {
    if (C == ',') C = '/';
    if (IsBase64Char(C)) Base64 += C;
  }
  if (Base64.empty()) return {};
  const TBytes Bytes = TqxEncoder::DecodeBytes(Base64, TqxEncodeMethod::cmBase64);
  std::u16string Units;
  Units.reserve(Bytes.size() / 2);
  for (size_t I = 0; I + 1 < Bytes.size(); I += 2) {
    char16_t C = char16_t(Bytes[I] << 8 | Bytes[I + 1]);
    if (C == 0) C = u'?';
    Units += C;
  }
  return TqxTranslator::WideToString(Units, CP_ACP);
}

}  // namespace

std::string TqxImapUtf7Encoder::Encode(std::string_view AName) {
  const std::u16string Wide = TqxTranslator::StringToWide(AName, CP_ACP);
  std::string Result;
  Result.reserve(AName.size());
  std::u16string Run;
  for (char16_t C : Wide) {
    if (!IsDirect(C)) {
      Run += C;
      continue;
    }
    FlushRun(Run, Result);
    Result += char(C);
    if (C == u'&') Result += '-';
  }
  FlushRun(Run, Result);
  return Result;
}

std::string TqxImapUtf7Encoder::Decode(std::string_view AText) {
  std::string Result;
  Result.reserve(AText.size());
  size_t I = 0;
  while (I < AText.size()) {
    const size_t Amp = AText.find('&', I);
    if (Amp == std::string_view::npos) {
      Result += AText.substr(I);
      break;
    }
    Result += AText.substr(I, Amp - I);
    if (Amp + 1 < AText.size() && AText[Amp + 1] == '-') {
      Result += '&';
      I = Amp + 2;
      continue;
    }
    size_t Dash = AText.find('-', Amp + 1);
    if (Dash == std::string_view::npos) Dash = AText.size();
    Result += DecodeRun(AText.substr(Amp + 1, Dash - Amp - 1));
    I = Dash + 1;
  }
  return Result;
}

}  // namespace qx
