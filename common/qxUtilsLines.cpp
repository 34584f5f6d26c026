#include <algorithm>

#include "common/qxTextUtils.h"
#include "common/qxTranslator.h"
#include "common/qxUtils.h"

namespace qx {

namespace {

// The read-only operations work on a const list too, so the free forms
// need no helper object around a list they may not change.
int IndexOfIn(const TqxStringList& AList, std::string_view AText, bool AExact) {
  if (AExact) return AList.IndexOf(AText);
  // Like a position search, an empty needle is found nowhere.
  if (AText.empty()) return -1;
  const std::string Needle = UpperCase(AText);
  for (int I = 0; I < AList.Count(); ++I)
    if (UpperCase(AList[I]).find(Needle) != std::string::npos) return I;
  return -1;
}

int64_t TextSizeOf(const TqxStringList& AList) {
  int64_t Result = 0;
  for (const auto& Line : AList) Result += int64_t(Line.size()) + 2;
  return Result;
}

void SaveText(const TqxStringList& AList, std::string_view ACharSet, TqxStream& AStream) {
  if (AList.Empty()) return;
  const TBytes Bytes = TqxTranslator::GetBytes(AList.Text(), ACharSet);
  AStream.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
}

}  // namespace

int TqxStringsUtils::AddTextStr(std::string_view AText, bool AAppendToLast) {
  const size_t Len = AText.size();
  size_t Pos = 0;
  size_t LastLineStart = 0;
  bool First = true;
  while (Pos < Len && AText[Pos] != '\0') {
    const size_t Start = Pos;
    while (Pos < Len && AText[Pos] != '\r' && AText[Pos] != '\n' && AText[Pos] != '\0') ++Pos;
    const std::string_view Line = AText.substr(Start, Pos - Start);
    if (First && AAppendToLast && !FStrings.Empty())
      FStrings.Last().append(Line);
    else
      FStrings.Add(std::string(Line));
    First = false;
    LastLineStart = Start;
    if (Pos < Len && AText[Pos] == '\r') ++Pos;
    if (Pos < Len && AText[Pos] == '\n') ++Pos;
  }

  if (Len == 0) return 0;
  if (Len == 1) return AText[0] == '\n' ? 0 : 1;
  if (AText[Len - 1] == '\n' || AText[Len - 2] == '\r') return 0;
  return int(Len - LastLineStart);
}

int TqxStringsUtils::LoadFromStream(TqxStream& AStream, int64_t ALimit) {
  const int64_t Total = std::max<int64_t>(AStream.Remaining(), 0);
  int64_t PieceSize = Total;
  if (FBatchSize > 0 && FBatchSize < PieceSize) PieceSize = FBatchSize;

  std::vector<uint8_t> Buffer(static_cast<size_t>(PieceSize));
  int64_t Done = 0;
  int Result = 0;
  bool AppendToLast = false;
  for (;;) {
    int64_t Want = PieceSize;
    if (ALimit > 0) Want = std::min(Want, ALimit - Done);
    if (Want <= 0) break;
    const int64_t Got = AStream.Read(Buffer.data(), Want);
    if (Got <= 0) break;
    if (OnProgress) OnProgress(Done, Total);
    std::string Text = TqxTranslator::GetString(Buffer.data(), size_t(Got), FCharSet);
    std::replace(Text.begin(), Text.end(), '\0', ' ');
    Result = AddTextStr(Text, AppendToLast);
    AppendToLast = Result > 0;
    Done += Got;
  }
  return Result;
}

void TqxStringsUtils::LoadTextFromStream(TqxStream& AStream) {
  const std::string Bytes = AStream.ReadRest();
  FStrings.SetText(TqxTranslator::GetString(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size(), FCharSet));
}

void TqxStringsUtils::SaveTextToStream(TqxStream& AStream) { SaveText(FStrings, FCharSet, AStream); }

int TqxStringsUtils::IndexOf(std::string_view AText, bool AExact) const { return IndexOfIn(FStrings, AText, AExact); }

int64_t TqxStringsUtils::GetTextSize() const { return TextSizeOf(FStrings); }

int AddTextToList(TqxStringList& AList, std::string_view AText, bool AAppendToLast) {
  return TqxStringsUtils(AList).AddTextStr(AText, AAppendToLast);
}

int LoadLinesFromStream(TqxStringList& AList, TqxStream& AStream) {
  return TqxStringsUtils(AList).LoadFromStream(AStream);
}

int64_t GetStringsSize(const TqxStringList& AStrings) {
  return TextSizeOf(AStrings);
}

int IndexOfLine(const TqxStringList& AList, std::string_view AText, bool AExact) {
  return IndexOfIn(AList, AText, AExact);
}

void LoadStringsFromFile(const std::string& AFileName, TqxStringList& AStrings, std::string_view ACharSet) {
  TqxFileStream Stream(AFileName, TqxFileMode::fmOpenRead);
  TqxStringsUtils(AStrings, ACharSet).LoadTextFromStream(Stream);
}

void SaveStringsToFile(const TqxStringList& AStrings, const std::string& AFileName, std::string_view ACharSet) {
  TqxFileStream Stream(AFileName, TqxFileMode::fmCreate);
  SaveText(AStrings, ACharSet, Stream);
}

}  // namespace qx
