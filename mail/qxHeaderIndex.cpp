#include "mail/qxHeaderIndex.h"

#include <algorithm>

#include "common/qxTextUtils.h"

namespace qx {

namespace {

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

std::string_view TrimBlanks(std::string_view AText) {
  while (!AText.empty() && IsBlank(AText.front())) AText.remove_prefix(1);
  while (!AText.empty() && IsBlank(AText.back())) AText.remove_suffix(1);
  return AText;
}

}  // namespace

TqxHeaderIndex::TqxHeaderIndex(const TqxStringList& ALines, int AFirst, int AEnd) : FLines(&ALines) {
  AEnd = std::clamp(AEnd, 0, ALines.Count());
  FFirst = std::clamp(AFirst, 0, AEnd);
  int I = FFirst;
  for (; I < AEnd; ++I) {
    const std::string& Line = ALines[I];
    if (Line.empty()) {
      FBlank = true;
      break;
    }
    if (IsBlank(Line.front())) {
      if (!FFields.empty() && FFields.back().End == I) FFields.back().End = I + 1;
      continue;
    }
    // A line without a colon (an mbox "From " line, garbage) is header
    // text but names no field.
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos) continue;
    std::string_view Name = TrimBlanks(std::string_view(Line).substr(0, Colon));
    if (Name.empty()) continue;
    FFields.push_back({Name, I, I + 1});
  }
  FEnd = I;
}

const TqxHeaderIndex::TField* TqxHeaderIndex::Find(std::string_view AName) const {
  for (const TField& Field : FFields)
    if (SameText(Field.Name, AName)) return &Field;
  return nullptr;
}

std::string TqxHeaderIndex::Value(const TField& AField) const {
  const std::string& First = Line(AField.First);
  std::string Result(std::string_view(First).substr(First.find(':') + 1));
  for (int I = AField.First + 1; I < AField.End; ++I) Result += Line(I);
  return std::string(TrimBlanks(Result));
}

std::string TqxHeaderIndex::Value(std::string_view AName) const {
  const TField* Field = Find(AName);
  return Field ? Value(*Field) : std::string();
}

}  // namespace qx
