#include "mail/qxHeaderFieldList.h"

#include <algorithm>
#include <utility>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"

namespace qx {

namespace {

bool Contains(std::string_view ASet, char C) { return ASet.find(C) != std::string_view::npos; }

bool IsContinuationLine(const std::string& ALine) {
  return !ALine.empty() && (ALine[0] == ' ' || ALine[0] == '\t');
}

}  // namespace

std::string_view TqxHeaderFieldList::GetQuoteSymbols() const { return "\"'"; }

std::string_view TqxHeaderFieldList::GetItemDelimiters() const { return ",;"; }

std::string_view TqxHeaderFieldList::GetSpecialSymbols() const { return "\"'(),;<>"; }

std::string_view TqxHeaderFieldList::GetSpaceSymbols() const { return "\t\n\r "; }

bool TqxHeaderFieldList::ValidFieldIndex(int AIndex) const {
  return FSource != nullptr && AIndex >= 0 && AIndex < FieldCount() && FFieldList[size_t(AIndex)].Line >= 0 &&
         FFieldList[size_t(AIndex)].Line < FSource->Count();
}

void TqxHeaderFieldList::ReplaceLines(int AFrom, int ATo, std::vector<std::string> ALines) {
  if (FEditable == nullptr) return;
  TqxStringList& Lines = *FEditable;
  AFrom = std::clamp(AFrom, 0, Lines.Count());
  ATo = std::clamp(ATo, AFrom, Lines.Count());
  // A vector insert in the middle moves the whole tail once per line; moving
  // the tail aside once keeps a long fold or a big body cheap.
  std::vector<std::string> Tail;
  Tail.reserve(size_t(Lines.Count() - ATo));
  while (Lines.Count() > ATo) {
    Tail.push_back(std::move(Lines.Last()));
    Lines.Delete(Lines.Count() - 1);
  }
  while (Lines.Count() > AFrom) Lines.Delete(Lines.Count() - 1);
  for (auto& Line : ALines) Lines.Add(std::move(Line));
  for (auto It = Tail.rbegin(); It != Tail.rend(); ++It) Lines.Add(std::move(*It));
}

int TqxHeaderFieldList::Parse(int AStart, TqxStringList& ALines) {
  const int End = Parse(AStart, std::as_const(ALines));
  FEditable = &ALines;
  return End;
}

int TqxHeaderFieldList::Parse(int AStart, const TqxStringList& ALines) {
  FFieldList.clear();
  FSource = &ALines;
  FEditable = nullptr;
  // A start outside the lines would index past them; it is pinned to them.
  const int Count = ALines.Count();
  FHeaderStart = std::clamp(AStart, 0, Count);
  int I = FHeaderStart;
  for (; I < Count; ++I) {
    const std::string& Line = ALines[I];
    if (Line.empty()) break;
    if (IsContinuationLine(Line)) continue;
    const size_t Colon = Line.find(':');
    if (Colon == std::string::npos) continue;
    FFieldList.push_back({LowerCase(std::string_view(Line).substr(0, Colon)), I});
  }
  FHeaderEnd = I;
  return FHeaderEnd;
}

int TqxHeaderFieldList::FieldIndex(std::string_view AName) const {
  const std::string Name = LowerCase(AName);
  for (size_t I = 0; I < FFieldList.size(); ++I)
    if (FFieldList[I].Name == Name) return int(I);
  return -1;
}

std::string TqxHeaderFieldList::GetFieldName(int AIndex) const {
  if (!ValidFieldIndex(AIndex)) return {};
  const TqxHeaderFieldEntry& Entry = FFieldList[size_t(AIndex)];
  return (*FSource)[Entry.Line].substr(0, Entry.Name.size());
}

int TqxHeaderFieldList::GetFieldStart(int AIndex) const {
  return ValidFieldIndex(AIndex) ? FFieldList[size_t(AIndex)].Line : -1;
}

int TqxHeaderFieldList::GetFieldEnd(int AIndex) const {
  if (!ValidFieldIndex(AIndex)) return -1;
  const TqxStringList& Lines = *FSource;
  const int Start = FFieldList[size_t(AIndex)].Line;
  int I = Start + 1;
  while (I < Lines.Count() && IsContinuationLine(Lines[I])) ++I;
  if (I >= Lines.Count()) return std::clamp(FHeaderEnd - 1, Start, Lines.Count() - 1);
  return I - 1;
}

void TqxHeaderFieldList::GetFieldLines(int AIndex, TqxStringList& AList) const {
  AList.Clear();
  const int Start = GetFieldStart(AIndex);
  if (Start < 0) return;
  const int End = GetFieldEnd(AIndex);
  for (int I = Start; I <= End; ++I) AList.Add((*FSource)[I]);
}

std::string TqxHeaderFieldList::UnfoldFieldValue(int AIndex, bool AAddressCommas) const {
  if (!ValidFieldIndex(AIndex)) return {};
  const TqxStringList& Lines = *FSource;
  const TqxHeaderFieldEntry& Entry = FFieldList[size_t(AIndex)];
  const std::string& First = Lines[Entry.Line];
  std::string Result = Entry.Name.size() + 1 <= First.size() ? First.substr(Entry.Name.size() + 1) : std::string();
  if (!Result.empty() && (Result[0] == ' ' || Result[0] == '\t')) Result.erase(0, 1);
  for (int I = Entry.Line + 1; I < Lines.Count() && IsContinuationLine(Lines[I]); ++I) {
    std::string_view Piece = Lines[I];
    if (Piece[0] == '\t') Piece.remove_prefix(1);
    if (AAddressCommas && !Result.empty() && Result.back() == '>') Result += ',';
    Result += Piece;
  }
  return Result;
}

std::string TqxHeaderFieldList::InternalGetFieldValue(int AIndex) const { return UnfoldFieldValue(AIndex, false); }

std::string TqxHeaderFieldList::GetFieldValue(int AIndex) const { return Trim(InternalGetFieldValue(AIndex)); }

std::string TqxHeaderFieldList::GetFieldValue(std::string_view AName) const {
  return GetFieldValue(FieldIndex(AName));
}

void TqxHeaderFieldList::FindItem(std::string_view ASource, std::string_view AItemName, int& AStart, int& ALength,
                                  std::string& AValue) const {
  AStart = 0;
  ALength = 0;
  AValue.clear();
  const size_t N = ASource.size();
  size_t NameStart = 0;
  size_t ValueStart = 0;
  if (AItemName.empty()) {
    if (ASource.empty()) return;
  } else {
    const std::string_view Spaces = GetSpaceSymbols();
    const size_t M = AItemName.size();
    bool Found = false;
    // The restart rule is deliberate: a partial match that fails resumes
    // after the failing character, so the scan never backs up and stays
    // linear on any input.
    size_t I = 0, J = 0;
    while (I < N) {
      if (LowCaseChar(ASource[I]) != LowCaseChar(AItemName[J])) {
        J = 0;
        ++I;
        continue;
      }
      ++I;
      if (++J < M) continue;
      size_t K = I;
      while (K < N && Contains(Spaces, ASource[K])) ++K;
      if (K < N && ASource[K] == '=') {
        NameStart = I - M;
        ValueStart = K + 1;
        Found = true;
        break;
      }
      J = 0;
      I = K;
    }
    if (!Found) return;
  }
  const size_t End = ItemValueEnd(ASource, ValueStart);
  AStart = int(NameStart) + 1;
  ALength = int(End - NameStart);
  AValue.assign(ASource.substr(ValueStart, End - ValueStart));
}

std::string TqxHeaderFieldList::GetFieldValueItem(std::string_view ASource, std::string_view AItemName) const {
  int Start = 0, Length = 0;
  std::string Value;
  FindItem(ASource, AItemName, Start, Length, Value);
  return TrimItemValue(Value);
}

size_t TqxHeaderFieldList::ItemValueEnd(std::string_view ASource, size_t AValueStart) const {
  const std::string_view Quotes = GetQuoteSymbols();
  const std::string_view Delimiters = GetItemDelimiters();
  char Quote = 0;
  for (size_t P = AValueStart; P < ASource.size(); ++P) {
    const char C = ASource[P];
    if (Quote != 0) {
      if (C == Quote) return P + 1;
    } else if (Contains(Quotes, C)) {
      Quote = C;
    } else if (Contains(Delimiters, C)) {
      return P;
    }
  }
  return ASource.size();
}

std::string TqxHeaderFieldList::TrimItemValue(std::string_view AValue) const {
  std::string Result = Trim(AValue);
  const std::string_view Quotes = GetQuoteSymbols();
  if (!Result.empty() && Contains(Quotes, Result.front()) && Contains(Quotes, Result.back()))
    return Result.size() >= 2 ? Result.substr(1, Result.size() - 2) : std::string();
  return Result;
}

void TqxHeaderFieldList::InsertWrappedText(int AIndex, std::string_view AText, std::string_view ANextPrefix,
                                           std::string_view AFirstPrefix) {
  if (FEditable == nullptr) return;
  int Index = std::clamp(AIndex, 0, FEditable->Count());
  const size_t Width = FCharsPerLine > 0 ? size_t(FCharsPerLine) : AText.size() + 1;
  // One place is kept for the item delimiter that may follow.
  const size_t L = AText.size() + 1;
  const size_t Count = L / Width + (L % Width > 0 ? 1 : 0);
  const size_t PieceSize = L / Count;
  const std::string_view Special = GetSpecialSymbols();
  std::vector<std::string> Pieces;
  for (size_t Pos = 0; Pos < AText.size(); Pos += PieceSize) {
    const std::string_view Piece = AText.substr(Pos, PieceSize);
    const int At = Index + int(Pieces.size());
    if (Piece.size() == 1 && Contains(Special, Piece[0]) && At > 1) {
      if (Pieces.empty())
        (*FEditable)[At - 1] += Piece;
      else
        Pieces.back() += Piece;
      continue;
    }
    std::string Line(Pos == 0 ? AFirstPrefix : ANextPrefix);
    Line += Piece;
    Pieces.push_back(std::move(Line));
  }
  const int Added = int(Pieces.size());
  ReplaceLines(Index, Index, std::move(Pieces));
  FHeaderEnd += Added;
}

int TqxHeaderFieldList::InsertFieldLine(int AIndex, const std::string& ALine, bool AWrap) {
  if (FEditable == nullptr) return FHeaderEnd;
  const int Index = std::clamp(AIndex, 0, std::min(FHeaderEnd, FEditable->Count()));
  if (ALine.empty()) return FHeaderEnd;
  if (AWrap && FCharsPerLine > 0) {
    InsertWrappedText(Index, ALine, "\t", "");
  } else {
    ReplaceLines(Index, Index, {ALine});
    ++FHeaderEnd;
  }
  return Reparse();
}

void TqxHeaderFieldList::InsertFieldItem(int AFieldIndex, std::string_view AItemName, bool ANewLine,
                                         std::string_view AItemValue) {
  if (FEditable == nullptr || !ValidFieldIndex(AFieldIndex)) return;
  const std::string Item = FormatItem(AItemName, Trim(AItemValue));
  const int Last = GetFieldEnd(AFieldIndex);
  std::string& Line = (*FEditable)[Last];
  const std::string Trimmed = Trim(Line);
  if (!Trimmed.empty() && Trimmed.back() != ':' && Trimmed.back() != FItemDelimiter) Line += FItemDelimiter;
  const bool StartsTabSpace = Line.size() >= 2 && Line[0] == '\t' && Line[1] == ' ';
  if (!ANewLine && (FCharsPerLine <= 0 ||
                    (int64_t(Line.size()) + int64_t(Item.size()) + 2 <= FCharsPerLine && !StartsTabSpace))) {
    Line += ' ';
    Line += Item;
    return;
  }
  if (FCharsPerLine <= 0) {
    ReplaceLines(Last + 1, Last + 1, {"\t" + Item});
    ++FHeaderEnd;
  } else {
    InsertWrappedText(Last + 1, Item, "\t ", "\t");
  }
}

std::string TqxHeaderFieldList::RemoveItem(std::string_view ASource, std::string_view AItemName) const {
  int Start = 0, Length = 0;
  std::string Value;
  FindItem(ASource, AItemName, Start, Length, Value);
  if (Start == 0) return std::string(ASource);
  const size_t N = ASource.size();
  size_t S = size_t(Start) - 1;
  size_t E = S + size_t(Length);
  if (E + 1 < N && ASource[E] == FItemDelimiter) ++E;
  const std::string_view Spaces = GetSpaceSymbols();
  const std::string_view Delimiters = GetItemDelimiters();
  bool OnlySpaceFollows = true;
  for (size_t I = E; I < N && OnlySpaceFollows; ++I) OnlySpaceFollows = Contains(Spaces, ASource[I]);
  while (S > 0 && (Contains(Spaces, ASource[S - 1]) || (OnlySpaceFollows && Contains(Delimiters, ASource[S - 1]))))
    --S;
  std::string Result(ASource.substr(0, S));
  Result += ASource.substr(E);
  return Result;
}

std::string TqxHeaderFieldList::ClearItemValue(std::string_view ASource, std::string_view AItemName) const {
  int Start = 0, Length = 0;
  std::string Value;
  FindItem(ASource, AItemName, Start, Length, Value);
  if (Start == 0) return std::string(ASource);
  const size_t ItemStart = size_t(Start) - 1;
  const size_t NamePart = size_t(Length) - Value.size();
  std::string Result(ASource.substr(0, ItemStart + NamePart));
  Result += ASource.substr(ItemStart + size_t(Length));
  return Result;
}

void TqxHeaderFieldList::InsertLines(int AIndex, const TqxStringList& ALines) {
  if (FEditable == nullptr || ALines.Empty()) return;
  ReplaceLines(AIndex, AIndex, ALines.Lines());
  FHeaderEnd += ALines.Count();
}

void TqxHeaderFieldList::DeleteFieldLines(int AFieldIndex) {
  if (!ValidFieldIndex(AFieldIndex)) return;
  const TqxStringList& Lines = *FSource;
  const int Start = FFieldList[size_t(AFieldIndex)].Line;
  int End = Start + 1;
  while (End < Lines.Count() && IsContinuationLine(Lines[End])) ++End;
  ReplaceLines(Start, End, {});
}

void TqxHeaderFieldList::AddField(std::string_view AName, std::string_view AValue) {
  if (!AValue.empty()) InsertFieldLine(FHeaderEnd, FormatField(AName, AValue), true);
}

void TqxHeaderFieldList::AddFields(const TqxStringList& ALines) {
  if (FEditable == nullptr) return;
  // Same lines as one InsertFieldLine per line, but indexed once at the end
  // instead of once per line.
  bool Inserted = false;
  for (const std::string& Line : ALines) {
    if (Line.empty()) continue;
    const int Index = std::clamp(FHeaderEnd, 0, FEditable->Count());
    if (FCharsPerLine > 0) {
      InsertWrappedText(Index, Line, "\t", "");
    } else {
      ReplaceLines(Index, Index, {Line});
      ++FHeaderEnd;
    }
    Inserted = true;
  }
  if (Inserted) Reparse();
}

void TqxHeaderFieldList::AddFieldItem(std::string_view AFieldName, std::string_view AItemName,
                                      std::string_view AItemValue) {
  if (Trim(AItemValue).empty()) return;
  InsertFieldItem(FieldIndex(AFieldName), AItemName, false, AItemValue);
}

void TqxHeaderFieldList::AddQuotedFieldItem(std::string_view AFieldName, std::string_view AItemName,
                                            std::string_view AItemValue) {
  AddFieldItem(AFieldName, AItemName, QuoteText(AItemValue));
}

void TqxHeaderFieldList::AddEndOfHeader() {
  if (FEditable == nullptr || FEditable->Empty() || FHeaderEnd < 0) return;
  if (FHeaderEnd < FEditable->Count()) {
    if (!(*FEditable)[FHeaderEnd].empty()) ReplaceLines(FHeaderEnd, FHeaderEnd, {std::string()});
  } else if (!FEditable->Last().empty()) {
    FEditable->Add(std::string());
  }
}

void TqxHeaderFieldList::RemoveFieldItem(std::string_view AFieldName, std::string_view AItemName) {
  const int Index = FieldIndex(AFieldName);
  const int Start = GetFieldStart(Index);
  if (FEditable == nullptr || Start < 0) return;
  const int End = GetFieldEnd(Index);
  std::string Joined;
  for (int I = Start; I <= End; ++I) {
    if (I > Start) Joined += "\r\n";
    Joined += (*FSource)[I];
  }
  const std::string Result = RemoveItem(Joined, AItemName);
  if (Result == Joined) return;
  // Only the breaks put in above split the result; an empty piece would end
  // the header early, so none is written back.
  std::vector<std::string> Pieces;
  size_t Pos = 0;
  while (Pos <= Result.size()) {
    size_t Break = Result.find("\r\n", Pos);
    if (Break == std::string::npos) Break = Result.size();
    if (Break > Pos) Pieces.push_back(Result.substr(Pos, Break - Pos));
    Pos = Break + 2;
  }
  ReplaceLines(Start, End + 1, std::move(Pieces));
  Reparse();
}

void TqxHeaderFieldList::AddEmptyField(std::string_view AName) {
  InsertFieldLine(FHeaderEnd, FormatField(AName, {}), false);
}

void TqxHeaderFieldList::InsertEmptyField(int AIndex, std::string_view AName) {
  InsertFieldLine(AIndex, FormatField(AName, {}), false);
}

std::string TqxHeaderFieldList::FormatField(std::string_view AName, std::string_view AValue) {
  std::string Result(AName);
  Result += ':';
  if (!AValue.empty()) {
    Result += ' ';
    Result += AValue;
  }
  return Result;
}

std::string TqxHeaderFieldList::FormatItem(std::string_view AName, std::string_view AValue) {
  std::string Result(AName);
  if (!AName.empty() && AName.back() != '=') Result += '=';
  Result += AValue;
  return Result;
}

}  // namespace qx
