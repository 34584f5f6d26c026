#include "mail/qxMailHeader.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "common/qxStream.h"
#include "common/qxTextUtils.h"
#include "common/qxTranslator.h"
#include "common/qxUtils.h"

namespace qx {

namespace {

constexpr size_t None = std::string_view::npos;

bool IsBase64Text(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '+' || C == '/' ||
         C == '=' || C == '\r' || C == '\n' || C == ' ';
}

bool IsUtf8Continuation(char C) { return (static_cast<unsigned char>(C) & 0xC0) == 0x80; }

TBytes BytesOf(std::string_view AText) { return TBytes(AText.begin(), AText.end()); }

// "First X at or after From" for queries whose From never decreases: a
// text of many broken words would otherwise rescan the same long tail for
// every one of them.
class TForwardSearch {
public:
  template <typename Find>
  size_t At(size_t AFrom, Find AFind) {
    if (FValid && AFrom >= FFrom && (FFound == None || AFrom <= FFound)) return FFound;
    FValid = true;
    FFrom = AFrom;
    FFound = AFind(AFrom);
    return FFound;
  }

private:
  bool FValid = false;
  size_t FFrom = 0;
  size_t FFound = None;
};

}  // namespace

TqxMailHeaderFieldList::TqxMailHeaderFieldList(std::string_view ACharSet, int ACharsPerLine,
                                               TqxEncodeMethod AHeaderEncoding)
    : FCharSet(ACharSet), FHeaderEncoding(AHeaderEncoding) {
  SetCharsPerLine(ACharsPerLine);
}

std::string_view TqxMailHeaderFieldList::GetQuoteSymbols() const {
  // Extended values carry single quotes of their own (charset'lang'value).
  return FInExtendedItem ? std::string_view("\"") : TqxHeaderFieldList::GetQuoteSymbols();
}

std::string TqxMailHeaderFieldList::GetAddressFieldValue(int AIndex) const { return UnfoldFieldValue(AIndex, true); }

std::string TqxMailHeaderFieldList::GetFieldValue(int AIndex) const {
  if (!ValidFieldIndex(AIndex)) return {};
  if (FFieldList[size_t(AIndex)].Name == "subject") return InternalGetFieldValue(AIndex);
  return Trim(GetAddressFieldValue(AIndex));
}

std::string TqxMailHeaderFieldList::GetDecodedFieldValue(int AIndex) const {
  return DecodeEncodedWords(GetFieldValue(AIndex), FCharSet);
}

std::string TqxMailHeaderFieldList::GetDecodedFieldValue(std::string_view AName) const {
  return GetDecodedFieldValue(FieldIndex(AName));
}

std::string TqxMailHeaderFieldList::GetDecodedEmail(int AIndex) const {
  return DecodeEmailAddress(GetFieldValue(AIndex), FCharSet);
}

std::string TqxMailHeaderFieldList::GetDecodedEmail(std::string_view AName) const {
  return GetDecodedEmail(FieldIndex(AName));
}

void TqxMailHeaderFieldList::GetEmailList(int AIndex, TqxEmailAddressList& AList) const {
  AList.Clear();
  TqxStringList Pieces;
  SplitQuoted(GetFieldValue(AIndex), Pieces, ',', "\"(", "\")", true);
  for (const std::string& Piece : Pieces) {
    const std::string Address = Trim(Piece);
    if (!Address.empty()) AList.Add(DecodeEmailAddress(Address, FCharSet));
  }
}

void TqxMailHeaderFieldList::GetEmailList(std::string_view AName, TqxEmailAddressList& AList) const {
  GetEmailList(FieldIndex(AName), AList);
}

std::string TqxMailHeaderFieldList::DecodeEmailAddress(std::string_view AText, std::string_view ACharSet) {
  const std::string Email = TqxEmailAddressItem::ExtractEmail(AText);
  const std::string Name = TqxEmailAddressItem::ExtractName(AText, Email);
  if (Name.empty() || Email.empty()) return std::string(AText);
  return FormatAddress(DecodeEncodedWords(Name, ACharSet), Email);
}

std::string TqxMailHeaderFieldList::DecodeEncodedWords(std::string_view AText, std::string_view ADefaultCharset) {
  const size_t N = AText.size();
  std::string Result;
  Result.reserve(N);
  bool Decoded = false;
  TForwardSearch WordEnd, BadBase64;
  size_t Pos = 0;
  while (Pos < N) {
    const size_t P = AText.find("=?", Pos);
    if (P == None) {
      Result.append(AText.substr(Pos));
      break;
    }
    Result.append(AText.substr(Pos, P - Pos));
    const size_t Q = AText.find('?', P + 2);
    size_t E = None;
    if (Q != None && Q + 2 < N && AText[Q + 2] == '?')
      E = WordEnd.At(Q + 3, [&](size_t From) { return AText.find("?=", From); });
    if (E == None) {
      Result.append(AText.substr(P));
      break;
    }
    const std::string_view CharSet = AText.substr(P + 2, Q - P - 2);
    const char Letter = UpCaseChar(AText[Q + 1]);
    const std::string_view Encoded = AText.substr(Q + 3, E - Q - 3);
    bool Ok = true;
    std::string Word;
    if (Letter == 'B' && BadBase64.At(Q + 3, [&](size_t From) {
          while (From < N && IsBase64Text(AText[From])) ++From;
          return From < N ? From : None;
        }) < E) {
      // The decoder would refuse it; known without running it over the text.
      Ok = false;
    } else {
      try {
        TBytes Bytes;
        if (Letter == 'B') {
          Bytes = TqxEncoder::DecodeBytes(Encoded, TqxEncodeMethod::cmBase64);
        } else if (Letter == 'Q') {
          std::string Text(Encoded);
          std::replace(Text.begin(), Text.end(), '_', ' ');
          Bytes = TqxEncoder::DecodeBytes(Text, TqxEncodeMethod::cmQuotedPrintable);
        } else {
          Bytes = BytesOf(Encoded);
        }
        Word = TqxTranslator::GetString(Bytes, CharSet);
      } catch (const std::exception&) {
        Ok = false;
      }
    }
    if (!Ok) {
      Result += "=?";
      Pos = P + 2;
      continue;
    }
    Result += Word;
    Decoded = true;
    Pos = E + 2;
    size_t W = Pos;
    while (W < N && static_cast<unsigned char>(AText[W]) <= 32) ++W;
    if (AText.substr(W, 2) == "=?")
      Pos = W;
    else if (Pos < N && AText[Pos] == '\t')
      ++Pos;
  }
  if (!Decoded) return TqxTranslator::GetString(BytesOf(AText), ADefaultCharset);
  return Result;
}

std::string TqxMailHeaderFieldList::EncodeWord(std::string_view AText, std::string_view ACharSet,
                                               TqxEncodeMethod& AMethod) {
  const TBytes Bytes = TqxTranslator::GetBytes(AText, ACharSet);
  if (AMethod == TqxEncodeMethod::cmNone) {
    TqxMemoryStream Stream(std::string_view(reinterpret_cast<const char*>(Bytes.data()), Bytes.size()));
    TqxEncoder Encoder;
    AMethod = Encoder.GetPreferredEncoding(Stream);
  }
  std::string Encoded = TqxEncoder::EncodeBytes(Bytes, AMethod);
  char Letter = 0;
  if (AMethod == TqxEncodeMethod::cmQuotedPrintable) {
    Letter = 'Q';
    std::string Text;
    Text.reserve(Encoded.size() + Encoded.size() / 4);
    for (const char C : Encoded) {
      if (C == '_')
        Text += "=5F";
      else if (C == '?')
        Text += "=3F";
      else if (C == ' ')
        Text += '_';
      else
        Text += C;
    }
    Encoded = std::move(Text);
  } else if (AMethod == TqxEncodeMethod::cmBase64) {
    Letter = 'B';
  }
  if (Letter == 0) return Encoded;
  std::string Result = "=?";
  Result += ACharSet;
  Result += '?';
  Result += Letter;
  Result += '?';
  Result += Encoded;
  Result += "?=";
  return Result;
}

std::vector<std::string> TqxMailHeaderFieldList::SplitIntoPieces(std::string_view AText, int AEncodedLength,
                                                                 int AMaxLength) {
  std::vector<std::string> Result;
  if (AText.empty()) return Result;
  // A width of 0 or less cannot be split by; the text stays whole.
  if (AMaxLength <= 0) {
    Result.emplace_back(AText);
    return Result;
  }
  int64_t Count = AEncodedLength / AMaxLength + (AEncodedLength % AMaxLength > 0 ? 1 : 0);
  Count = std::max<int64_t>(Count, 1);
  // At least one character per piece, or a short text with a long encoding
  // would never advance.
  const size_t PieceSize = std::max<size_t>(1, AText.size() / size_t(Count));
  const size_t Len = AText.size();
  size_t Pos = 0;
  while (Pos < Len) {
    size_t Cut = std::min(Pos + PieceSize, Len);
    // Native text is UTF-8: a character cut in two would turn into two
    // replacement characters when each piece is decoded on its own.
    if (Cut < Len && IsUtf8Continuation(AText[Cut])) {
      size_t Back = Cut;
      for (int Step = 0; Step < 3 && Back > Pos && IsUtf8Continuation(AText[Back]); ++Step) --Back;
      if (Back > Pos && !IsUtf8Continuation(AText[Back])) {
        Cut = Back;
      } else {
        for (int Step = 0; Step < 3 && Cut < Len && IsUtf8Continuation(AText[Cut]); ++Step) ++Cut;
      }
    }
    Result.emplace_back(AText.substr(Pos, Cut - Pos));
    Pos = Cut;
  }
  return Result;
}

std::string TqxMailHeaderFieldList::EncodeHeaderText(std::string_view AText, std::string_view ACharSet,
                                                     int AMaxLength, TqxEncodeMethod AMethod) {
  if (AText.empty() || AMethod == TqxEncodeMethod::cmUUEncode) return std::string(AText);
  TqxEncodeMethod Method = AMethod;
  std::string Whole = EncodeWord(AText, ACharSet, Method);
  std::vector<std::string> Pieces = SplitIntoPieces(AText, int(std::min<size_t>(Whole.size(), INT32_MAX)), AMaxLength);
  if (Method == TqxEncodeMethod::cmNone && Pieces.size() > 1) {
    // Plain text is never split unencoded.
    Method = TqxEncodeMethod::cmQuotedPrintable;
    Whole = EncodeWord(AText, ACharSet, Method);
    Pieces = SplitIntoPieces(AText, int(std::min<size_t>(Whole.size(), INT32_MAX)), AMaxLength);
  }
  std::string Result;
  for (const std::string& Piece : Pieces) {
    TqxEncodeMethod PieceMethod = Method;
    Result += EncodeWord(Piece, ACharSet, PieceMethod);
    Result += "\r\n";
  }
  Result = Trim(Result);
  return Result.empty() ? std::string(AText) : Result;
}

std::string TqxMailHeaderFieldList::EncodeRfc2231Item(std::string_view AItemName, std::string_view AValue,
                                                      int AMaxLength) {
  const std::string Whole = FEncoder.EncodeExtendedValue(AValue, FCharSet, {});
  const std::vector<std::string> Pieces =
      SplitIntoPieces(AValue, int(std::min<size_t>(Whole.size(), INT32_MAX)), AMaxLength);
  if (Pieces.size() <= 1) return FormatItem(AItemName, Whole);
  std::string Result;
  for (size_t K = 0; K < Pieces.size(); ++K) {
    if (K > 0) Result += ";\r\n";
    if (K == 0)
      Result += FormatItem(std::string(AItemName) + "0*", FEncoder.EncodeExtendedValue(Pieces[0], FCharSet, {}));
    else
      Result += FormatItem(std::string(AItemName) + std::to_string(K) + "*", FEncoder.Encode(Pieces[K], FCharSet));
  }
  return Trim(Result);
}

void TqxMailHeaderFieldList::AddEncodedFieldItem(std::string_view AFieldName, std::string_view AItemName,
                                                 std::string_view AValue) {
  const int Field = FieldIndex(AFieldName);
  if (FEditable == nullptr || !ValidFieldIndex(Field) || Trim(AValue).empty()) return;
  const int NameLength = int(std::min<size_t>(AItemName.size(), 1 << 20));
  std::string Text;
  if (!AItemName.empty() && AItemName.back() == '*')
    Text = EncodeRfc2231Item(AItemName, AValue, FCharsPerLine - NameLength - 8);
  else
    Text = FormatItem(AItemName,
                      QuoteText(EncodeHeaderText(AValue, FCharSet, FCharsPerLine - NameLength - 4, FHeaderEncoding)));
  const int Last = GetFieldEnd(Field);
  std::string& Line = (*FEditable)[Last];
  const std::string Trimmed = Trim(Line);
  if (!Trimmed.empty() && Trimmed.back() != ':' && Trimmed.back() != ';') Line += ';';
  TqxStringList Split;
  Split.SetText(Text);
  std::vector<std::string> Lines;
  // A line break of the caller's own must not end the header with a blank line.
  for (const std::string& Piece : Split)
    if (!Piece.empty()) Lines.push_back("\t" + Piece);
  const int Added = int(Lines.size());
  ReplaceLines(Last + 1, Last + 1, std::move(Lines));
  FHeaderEnd += Added;
  // Later fields moved down; the index follows them.
  Reparse();
}

std::string TqxMailHeaderFieldList::GetDecodedFieldItem(std::string_view ASource, std::string_view AItemName) {
  struct TResetExtended {
    bool& Flag;
    ~TResetExtended() { Flag = false; }
  } Reset{FInExtendedItem};
  FInExtendedItem = !AItemName.empty() && AItemName.back() == '*';
  const std::string Value = GetFieldValueItem(ASource, AItemName);
  if (!FInExtendedItem) return DecodeEncodedWords(Value, FCharSet);
  // A charset left over from another parameter must not decode this one.
  FEncoder.SetCharSet({});
  FEncoder.SetLanguage({});
  if (!Value.empty()) return FEncoder.DecodeExtendedValue(Value);
  return ReadContinuations(ASource, AItemName);
}

std::string TqxMailHeaderFieldList::ReadContinuations(std::string_view ASource, std::string_view AItemName) {
  // One pass finds every name*<n>= and name*<n>*= instead of one scan of the
  // whole source per segment number. Numbers the segment counter can never
  // reach (non-canonical, or too long to count to) are left out.
  const std::string_view Spaces = GetSpaceSymbols();
  std::unordered_map<int, size_t> Plain, Extended;
  const size_t N = ASource.size();
  for (const size_t At : FindAllText(ASource, AItemName)) {
    size_t K = At + AItemName.size();
    const size_t DigitsStart = K;
    while (K < N && ASource[K] >= '0' && ASource[K] <= '9') ++K;
    const size_t Digits = K - DigitsStart;
    if (Digits == 0 || Digits > 9 || (Digits > 1 && ASource[DigitsStart] == '0')) continue;
    const int Number = StrToIntDef(ASource.substr(DigitsStart, Digits), -1);
    const bool Star = K < N && ASource[K] == '*';
    if (Star) ++K;
    while (K < N && Spaces.find(ASource[K]) != std::string_view::npos) ++K;
    if (K >= N || ASource[K] != '=' || Number < 0) continue;
    (Star ? Extended : Plain).emplace(Number, K + 1);
  }
  auto ValueAt = [&](size_t AValueStart) {
    return TrimItemValue(ASource.substr(AValueStart, ItemValueEnd(ASource, AValueStart) - AValueStart));
  };
  // Percent-decoded bytes of consecutive extended segments are converted
  // together: a sender may cut a multi-byte character between segments.
  std::string Result;
  TBytes Pending;
  auto Flush = [&] {
    if (Pending.empty()) return;
    Result += TqxTranslator::GetString(Pending, FEncoder.CharSet());
    Pending.clear();
  };
  for (int Segment = 0;; ++Segment) {
    if (const auto It = Plain.find(Segment); It != Plain.end()) {
      Flush();
      Result += DecodeEncodedWords(ValueAt(It->second), FCharSet);
    } else if (const auto Ext = Extended.find(Segment); Ext != Extended.end()) {
      const std::string Value = ValueAt(Ext->second);
      if (Segment > 0 && !FEncoder.CharSet().empty()) {
        const TBytes Bytes = FEncoder.DecodeBytes(Value);
        Pending.insert(Pending.end(), Bytes.begin(), Bytes.end());
        continue;
      }
      Flush();
      std::string CharSet, Text, Language;
      if (FEncoder.ParseExtendedValue(Value, CharSet, Text, Language)) {
        FEncoder.SetCharSet(CharSet);
        FEncoder.SetLanguage(Language);
        Pending = FEncoder.DecodeBytes(Text);
      } else {
        Result += Value;
      }
    } else {
      break;
    }
  }
  Flush();
  return Result;
}

}  // namespace qx
