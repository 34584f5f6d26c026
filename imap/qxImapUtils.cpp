#include "imap/qxImapUtils.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"

namespace qx {

namespace {

template <typename TEnum, int N>
std::string NamesOf(TqxByteSet<TEnum, N> ASet, const std::string_view (&ANames)[N]) {
  std::string Result;
  for (int I = 0; I < N; ++I) {
    if (!ASet.Contains(TEnum(I))) continue;
    if (!Result.empty()) Result += ' ';
    Result += ANames[I];
  }
  return Result;
}

}  // namespace

std::string FlagsToString(TqxMailMessageFlags AFlags) { return NamesOf(AFlags, MailMessageFlagNames); }

std::string AttributesToString(TqxImap4MailBoxAttributes AAttributes) {
  return NamesOf(AAttributes, MailBoxAttributeNames);
}

TqxMailMessageFlags StringToFlags(std::string_view AText) {
  const std::string Text = UpperCase(AText);
  TqxMailMessageFlags Result;
  for (size_t I = 0; I < std::size(MailMessageFlagNames); ++I)
    if (Text.find(UpperCase(MailMessageFlagNames[I])) != std::string::npos) Result.Include(TqxMailMessageFlag(I));
  return Result;
}

bool HasKeyword(const TqxKeywordList& AKeywords, std::string_view AKeyword) noexcept {
  return std::any_of(AKeywords.begin(), AKeywords.end(),
                     [AKeyword](const std::string& K) { return SameText(K, AKeyword); });
}

void AddKeyword(TqxKeywordList& AKeywords, std::string_view AKeyword) {
  if (!HasKeyword(AKeywords, AKeyword)) AKeywords.emplace_back(AKeyword);
}

void RemoveKeyword(TqxKeywordList& AKeywords, std::string_view AKeyword) {
  std::erase_if(AKeywords, [AKeyword](const std::string& K) { return SameText(K, AKeyword); });
}

bool IsKeyword(std::string_view AWord) noexcept {
  if (AWord.empty()) return false;
  for (const char C : AWord) {
    const auto U = static_cast<unsigned char>(C);
    if (U <= 0x20 || U >= 0x7F) return false;
    if (std::string_view("(){%*\"\\]").find(C) != std::string_view::npos) return false;
  }
  return true;
}

std::string FlagListToString(TqxMailMessageFlags AFlags, const TqxKeywordList& AKeywords) {
  std::string Result = FlagsToString(AFlags);
  for (const std::string& Keyword : AKeywords) {
    if (!Result.empty()) Result += ' ';
    Result += Keyword;
  }
  return Result;
}

bool ParseFlagList(std::string_view AText, TqxMailMessageFlags& AFlags, TqxKeywordList& AKeywords) {
  std::string_view Text = AText;
  while (!Text.empty() && Text.front() == ' ') Text.remove_prefix(1);
  while (!Text.empty() && Text.back() == ' ') Text.remove_suffix(1);
  if (Text.size() >= 2 && Text.front() == '(' && Text.back() == ')') Text = Text.substr(1, Text.size() - 2);
  bool Valid = true;
  size_t Start = 0;
  while (Start <= Text.size()) {
    size_t End = Text.find(' ', Start);
    if (End == std::string_view::npos) End = Text.size();
    const std::string_view Word = Text.substr(Start, End - Start);
    Start = End + 1;
    if (Word.empty()) continue;
    if (Word.front() == '\\') {
      const auto Found = std::find_if(std::begin(MailMessageFlagNames), std::end(MailMessageFlagNames),
                                      [Word](std::string_view N) { return SameText(N, Word); });
      // A flag extension (RFC 3501 9) this server does not know is passed
      // over, as it always was; it is not a keyword either.
      if (Found != std::end(MailMessageFlagNames))
        AFlags.Include(TqxMailMessageFlag(Found - std::begin(MailMessageFlagNames)));
      else if (!IsKeyword(Word.substr(1)))
        Valid = false;
    } else if (IsKeyword(Word)) {
      AddKeyword(AKeywords, Word);
    } else {
      Valid = false;
    }
  }
  return Valid;
}

std::string DateTimeToImapDate(TDateTime ADate) {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0, MSec = 0;
  DecodeDate(ADate, Year, Month, Day);
  DecodeTime(ADate, Hour, Min, Sec, MSec);
  // LocalUtcOffset answers 0 when the zone cannot be told.
  const long Offset = LocalUtcOffset(DateTimeToUnix(LocalToUtc(ADate))) / 60;
  const long AbsOffset = Offset < 0 ? -Offset : Offset;
  char Buffer[64];
  snprintf(Buffer, sizeof(Buffer), "%.2d-%.3s-%.4d %.2d:%.2d:%.2d %c%.2ld%.2ld", Day, MonthNames[Month].data(), Year,
           Hour, Min, Sec, Offset < 0 ? '-' : '+', AbsOffset / 60, AbsOffset % 60);
  return Buffer;
}

void TqxImap4MailBoxInfo::Clear() { *this = TqxImap4MailBoxInfo(); }

void TqxImap4MailBoxInfo::Assign(const TqxImap4MailBoxInfo& ASource) {
  if (&ASource != this) TqxImap4MailBoxInfo::operator=(ASource);
}

}  // namespace qx
