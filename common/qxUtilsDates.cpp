#include <ctime>

#include "common/qxError.h"
#include "common/qxTextUtils.h"
#include "common/qxUtils.h"

namespace qx {

std::string GetTimeZoneText() {
  // Minutes to add to local time to get UTC, as the zone bias is counted.
  const long Bias = -LocalUtcOffset(int64_t(time(nullptr))) / 60;
  const long Abs = Bias < 0 ? -Bias : Bias;
  char Buffer[16];
  snprintf(Buffer, sizeof(Buffer), "%s%.2d%.2d", Bias <= 0 ? "+" : "-", int(Abs / 60), int(Abs % 60));
  return Buffer;
}

TDateTime TimeZoneToDateTime(std::string_view AText) {
  if (AText.size() < 5 || (AText[0] != '+' && AText[0] != '-')) return 0;
  const int Hours = StrToIntDef(AText.substr(1, 2), 0);
  const int Minutes = StrToIntDef(AText.substr(3, 2), 0);
  TDateTime Offset = 0;
  if (!TryEncodeTime(Hours, Minutes, 0, 0, Offset)) return 0;
  return AText[0] == '-' ? -Offset : Offset;
}

TDateTime ParseTimeText(std::string_view AText) {
  std::string Text = UpperCase(AText);
  size_t Found = Text.find("PM");
  const bool IsPM = Found != std::string::npos;
  if (IsPM) Text.erase(Found);
  Found = Text.find("AM");
  const bool IsAM = Found != std::string::npos;
  if (IsAM) Text.erase(Found);
  Text = Trim(Text);
  int Hours = StrToIntDef(ExtractWord(1, Text, ":"), 0);
  const int Minutes = StrToIntDef(ExtractWord(2, Text, ":"), 0);
  const int Seconds = StrToIntDef(ExtractWord(3, Text, ":"), 0);
  if (IsPM && Hours < 12) Hours += 12;
  if (IsAM && Hours == 12) Hours = 0;
  return EncodeTime(Hours, Minutes, Seconds, 0);
}

namespace {

// Cuts the text before the first blank off ARest; false (ARest untouched)
// when there is no blank.
bool TakeToken(std::string& ARest, std::string& AToken) {
  const size_t Blank = ARest.find(' ');
  if (Blank == std::string::npos) return false;
  AToken = ARest.substr(0, Blank);
  ARest = Trim(std::string_view(ARest).substr(Blank + 1));
  return true;
}

int MonthOf(std::string_view AName) {
  for (int Month = 1; Month <= 12; ++Month)
    if (SameText(MonthNames[Month], AName)) return Month;
  return 0;
}

}  // namespace

void ParseMailDateTime(std::string_view AText, TDateTime& ADateTime, TDateTime& AZone) {
  ADateTime = 0;
  AZone = 0;
  std::string Rest = Trim(AText);
  const size_t Comma = Rest.find(',');
  // The weekday and the character after its comma (normally a blank).
  if (Comma != std::string::npos) Rest = Trim(std::string_view(Rest).substr(std::min(Comma + 2, Rest.size())));

  std::string Token;
  int Day = 0, Month = 0, Year = 0;
  if (TakeToken(Rest, Token)) Day = StrToInt(Token);

  const size_t Blank = Rest.find(' ');
  if (Blank != std::string::npos) {
    Month = MonthOf(std::string_view(Rest).substr(0, Blank));
    if (Month != 0) {
      TakeToken(Rest, Token);
    } else {
      // Left in place so that the year step reads (and usually rejects) it.
      int Unused = 0;
      DecodeDate(Now(), Unused, Month, Unused);
    }
  }

  if (TakeToken(Rest, Token)) {
    Year = StrToInt(Token);
    if (Year < 100) Year += Year > 10 ? 1900 : 2000;
  }

  TDateTime Time = 0;
  if (TakeToken(Rest, Token)) Time = ParseTimeText(Token);

  if (Year == 0 || Month == 0 || Day == 0) return;
  const std::string Zone = Rest.substr(0, Rest.find(' '));
  AZone = TimeZoneToDateTime(Zone);
  ADateTime = UtcToLocalTime(EncodeDate(Year, Month, Day) + Time - AZone);
}

TDateTime ParseMailDate(std::string_view AText) {
  TDateTime Result = 0, Zone = 0;
  ParseMailDateTime(AText, Result, Zone);
  return Result;
}

TDateTime UtcToLocalTime(TDateTime ADateTime) { return UtcToLocal(ADateTime); }

TDateTime FileTimeToLocalDateTime(int64_t AFileTime) {
  // Beyond what a signed file time holds, as the platform conversion refuses.
  if (AFileTime < 0) return 0;
  const int64_t UnixUnits = AFileTime - FileTimeUnixDelta;
  // Whole milliseconds, cut rather than rounded like a system-time split.
  const int64_t Ms = UnixUnits >= 0 ? UnixUnits / 10000 : -((-UnixUnits + 9999) / 10000);
  return UtcToLocal(UnixMsToDateTime(Ms));
}

int64_t LocalDateTimeToFileTime(TDateTime ADateTime) {
  return DateTimeToUnixMs(LocalToUtc(ADateTime)) * 10000 + FileTimeUnixDelta;
}

}  // namespace qx
