#include "mail/qxEmailAddress.h"

#include "common/qxTextUtils.h"

namespace qx {

namespace {

bool IsAsciiText(std::string_view AText) {
  for (const char C : AText)
    if (static_cast<unsigned char>(C) >= 128) return false;
  return true;
}

}  // namespace

bool TqxEmailAddressItem::IsEmailChar(char C, bool AAsciiOnly) {
  if (!AAsciiOnly) return C != '<' && C != '>';
  if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?_{}~^.`|@\"").find(C) != std::string_view::npos;
}

std::string TqxEmailAddressItem::ExtractEmail(std::string_view AText) {
  constexpr size_t None = std::string_view::npos;
  const size_t N = AText.size();
  const bool Ascii = IsAsciiText(AText);
  bool InQuote = false, InComment = false, InAngle = false, HasAt = false, Found = false;
  size_t RunStart = None, AngleStart = 0;
  std::string_view Result;
  for (size_t I = 0; I < N; ++I) {
    const char C = AText[I];
    const bool Escaped = I > 0 && AText[I - 1] == '\\';
    if (C == '@' && !InQuote && !InComment && I > 0 && I + 1 < N && IsEmailChar(AText[I - 1], Ascii) &&
        IsEmailChar(AText[I + 1], Ascii))
      HasAt = true;
    if (C == '"' && !Escaped) InQuote = !InQuote;
    if (C == '<' && !Escaped) {
      InAngle = true;
      RunStart = None;
      AngleStart = I;
      continue;
    }
    if (C == '>' && !Escaped && InAngle) {
      Result = I == AngleStart + 1 ? AText : AText.substr(AngleStart + 1, I - AngleStart - 1);
      Found = true;
      RunStart = None;
      InAngle = false;
    }
    if (C == '(' && !Escaped && !InQuote)
      InComment = true;
    else if (C == ')' && !Escaped && InComment)
      InComment = false;
    if (InQuote || InAngle || IsEmailChar(C, Ascii)) {
      if (RunStart == None) RunStart = I;
    } else {
      if (HasAt && RunStart != None) {
        Result = AText.substr(RunStart, I - RunStart);
        Found = true;
      }
      RunStart = None;
      HasAt = false;
    }
  }
  if ((HasAt || InAngle) && RunStart != None && !Found) Result = AText.substr(RunStart);
  return std::string(Result);
}

std::string TqxEmailAddressItem::ExtractName(std::string_view AText, std::string_view AEmail) {
  std::string Text(AText);
  const std::string Bracketed = "<" + std::string(AEmail) + ">";
  // The address follows the name: a quoted name may itself hold the text
  // "<address>", and must come back as it was written.
  if (const std::vector<size_t> Found = FindAllText(Text, Bracketed); !Found.empty()) {
    Text.erase(Found.back(), Bracketed.size());
  } else if (!AEmail.empty()) {
    if (const size_t At = FindText(Text, AEmail); At != std::string::npos) Text.erase(At, AEmail.size());
  }
  std::string Plain;
  Plain.reserve(Text.size());
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    if (C == '\\') {
      if (I + 1 < Text.size()) Plain += Text[++I];
    } else {
      Plain += C == '"' ? ' ' : C;
    }
  }
  std::string Result = Trim(Plain);
  if (Result.size() > 1 && Result.front() == '\'' && Result.back() == '\'') Result = Result.substr(1, Result.size() - 2);
  if (Result.size() > 1 && Result.front() == '(' && Result.back() == ')') Result = Result.substr(1, Result.size() - 2);
  return Result;
}

std::string TqxEmailAddressItem::QuoteName(std::string_view AName) {
  constexpr std::string_view Escaped = "\"()\\";
  std::string Result;
  if (AName.find_first_of(Escaped) != std::string_view::npos) {
    Result.reserve(AName.size() + 8);
    Result += '"';
    for (const char C : AName) {
      if (Escaped.find(C) != std::string_view::npos) Result += '\\';
      Result += C;
    }
    Result += '"';
  } else {
    Result = AName;
  }
  if (Result.find(' ') != std::string::npos && Result.front() != '"' && Result.back() != '"')
    Result = '"' + Result + '"';
  return Result;
}

std::string TqxEmailAddressItem::FullAddress() const {
  if (FName.empty() || FName == FEmail) return FEmail;
  return QuoteName(FName) + FSeparator + "<" + FEmail + ">";
}

void TqxEmailAddressItem::SetFullAddress(std::string_view AValue) {
  FEmail = ExtractEmail(AValue);
  FName = ExtractName(AValue, FEmail);
}

void TqxEmailAddressItem::Assign(const TqxEmailAddressItem& AOther) {
  if (&AOther == this) return;
  FName = AOther.FName;
  FEmail = AOther.FEmail;
}

std::string TqxEmailAddressItem::GetDisplayName() const { return FName.empty() ? FEmail : FName; }

void TqxEmailAddressItem::InitDefaults() { FSeparator = " "; }

void TqxEmailAddressItem::Clear() {
  FName.clear();
  FEmail.clear();
}

TqxEmailAddressItem* TqxEmailAddressList::Add() {
  FItems.push_back(std::make_unique<TqxEmailAddressItem>());
  return FItems.back().get();
}

TqxEmailAddressItem* TqxEmailAddressList::Add(std::string_view AAddress) {
  TqxEmailAddressItem* Item = Add();
  Item->SetFullAddress(AAddress);
  return Item;
}

void TqxEmailAddressList::Delete(int AIndex) {
  if (AIndex >= 0 && AIndex < Count()) FItems.erase(FItems.begin() + AIndex);
}

void ParseAddress(std::string_view AText, std::string& AName, std::string& AEmail, bool& AHasName) {
  AEmail = TqxEmailAddressItem::ExtractEmail(AText);
  AName = TqxEmailAddressItem::ExtractName(AText, AEmail);
  AHasName = !AName.empty();
  if (!AHasName) AName = AEmail;
}

std::string FormatAddress(std::string_view AName, std::string_view AEmail) {
  TqxEmailAddressItem Item;
  Item.SetName(std::string(AName));
  Item.SetEmail(std::string(AEmail));
  return Item.FullAddress();
}

}  // namespace qx
