#include "imap/qxImapUtils.h"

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
