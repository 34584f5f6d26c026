/*
 * Keeps lines in one vector and offers them as text or as name=value pairs. Text and SetText
 * convert between the lines and a single string. Lookups scan from the front, so the first match
 * wins, and SetValue uses the same lookup as Values, so it changes the line a read would find.
 * Indexes are not checked; callers must pass valid ones.
 */
#include "common/qxStringList.h"

#include "common/qxTextUtils.h"

namespace qx {

int TqxStringList::Add(std::string ALine) {
  FItems.push_back(std::move(ALine));
  return Count() - 1;
}

void TqxStringList::Insert(int AIndex, std::string ALine) {
  FItems.insert(FItems.begin() + AIndex, std::move(ALine));
}

void TqxStringList::Delete(int AIndex) { FItems.erase(FItems.begin() + AIndex); }

void TqxStringList::AddStrings(const TqxStringList& AOther) {
  FItems.insert(FItems.end(), AOther.FItems.begin(), AOther.FItems.end());
}

std::string TqxStringList::Text() const {
  size_t Size = 0;
  for (const auto& Line : FItems) Size += Line.size() + 2;
  std::string Result;
  Result.reserve(Size);
  for (const auto& Line : FItems) {
    Result += Line;
    Result += "\r\n";
  }
  return Result;
}

// The old lines are destroyed first, so AText must not point into them. "a\r\n\r\nb" gives "a", an
// empty line and "b".
void TqxStringList::SetText(std::string_view AText) {
  FItems.clear();
  size_t I = 0;
  while (I < AText.size()) {
    size_t E = I;
    while (E < AText.size() && AText[E] != '\r' && AText[E] != '\n') ++E;
    FItems.emplace_back(AText.substr(I, E - I));
    I = E;
    // Taking an optional CR and then an optional LF makes CR LF one break, while LF CR counts as
    // two.
    if (I < AText.size() && AText[I] == '\r') ++I;
    if (I < AText.size() && AText[I] == '\n') ++I;
  }
}

int TqxStringList::IndexOf(std::string_view AText) const {
  for (int I = 0; I < Count(); ++I)
    if (SameText(FItems[size_t(I)], AText)) return I;
  return -1;
}

std::string TqxStringList::Names(int AIndex) const {
  const std::string& Line = FItems[size_t(AIndex)];
  const size_t Eq = Line.find('=');
  return Eq == std::string::npos ? std::string() : Line.substr(0, Eq);
}

std::string TqxStringList::ValueFromIndex(int AIndex) const {
  const std::string& Line = FItems[size_t(AIndex)];
  const size_t Eq = Line.find('=');
  return Eq == std::string::npos ? std::string() : Line.substr(Eq + 1);
}

int TqxStringList::IndexOfName(std::string_view AName) const {
  for (int I = 0; I < Count(); ++I) {
    const std::string& Line = FItems[size_t(I)];
    const size_t Eq = Line.find('=');
    // Lines without "=" are passed over, even when their whole text equals AName.
    if (Eq != std::string::npos && SameText(std::string_view(Line).substr(0, Eq), AName)) return I;
  }
  return -1;
}

std::string TqxStringList::Values(std::string_view AName) const {
  const int I = IndexOfName(AName);
  return I < 0 ? std::string() : ValueFromIndex(I);
}

void TqxStringList::SetValue(std::string_view AName, std::string_view AValue) {
  const int I = IndexOfName(AName);
  if (AValue.empty()) {
    // Removes only the first match; a later line with the same name then becomes the one found.
    if (I >= 0) Delete(I);
    return;
  }
  std::string Line = std::string(AName) + "=" + std::string(AValue);
  if (I < 0)
    Add(std::move(Line));
  else
    FItems[size_t(I)] = std::move(Line);
}

}  // namespace qx
