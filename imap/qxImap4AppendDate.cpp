#include "imap/qxImap4AppendDate.h"

#include <exception>
#include <string>

#include "common/qxTextUtils.h"
#include "common/qxUtils.h"

namespace qx {

namespace {

bool TakeDigits(std::string_view& AText, size_t ACount, int& AValue) {
  if (AText.size() < ACount) return false;
  AValue = 0;
  for (size_t I = 0; I < ACount; ++I) {
    if (AText[I] < '0' || AText[I] > '9') return false;
    AValue = AValue * 10 + (AText[I] - '0');
  }
  AText.remove_prefix(ACount);
  return true;
}

bool TakeChar(std::string_view& AText, char AChar) {
  if (AText.empty() || AText.front() != AChar) return false;
  AText.remove_prefix(1);
  return true;
}

}  // namespace

bool ParseImapDateTime(std::string_view AText, TDateTime& ADate) {
  static constexpr const char* Months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                           "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  std::string_view Rest = AText;
  int Day = 0, Month = 0, Year = 0, Hour = 0, Minute = 0, Second = 0, ZoneHours = 0, ZoneMinutes = 0;
  if (TakeChar(Rest, ' ')) {
    if (!TakeDigits(Rest, 1, Day)) return false;
  } else if (!TakeDigits(Rest, 2, Day) && !TakeDigits(Rest, 1, Day)) {
    return false;
  }
  if (!TakeChar(Rest, '-') || Rest.size() < 3) return false;
  const std::string Name = UpperCase(Rest.substr(0, 3));
  for (int I = 0; I < 12; ++I)
    if (Name == Months[I]) Month = I + 1;
  Rest.remove_prefix(3);
  if (Month == 0 || !TakeChar(Rest, '-') || !TakeDigits(Rest, 4, Year) || !TakeChar(Rest, ' ') ||
      !TakeDigits(Rest, 2, Hour) || !TakeChar(Rest, ':') || !TakeDigits(Rest, 2, Minute) || !TakeChar(Rest, ':') ||
      !TakeDigits(Rest, 2, Second) || !TakeChar(Rest, ' ') || Rest.empty())
    return false;
  const char Sign = Rest.front();
  Rest.remove_prefix(1);
  if ((Sign != '+' && Sign != '-') || !TakeDigits(Rest, 2, ZoneHours) || !TakeDigits(Rest, 2, ZoneMinutes) ||
      !Rest.empty() || ZoneMinutes >= 60)
    return false;
  TDateTime Date = 0, Time = 0;
  if (!TryEncodeDate(Year, Month, Day, Date) || !TryEncodeTime(Hour, Minute, Second, 0, Time)) return false;
  const TDateTime Zone = (Sign == '-' ? -1 : 1) * (ZoneHours * 60 + ZoneMinutes) / (24.0 * 60);
  // The sum counts on a straight line, which the OLE form leaves before 1900.
  const TDateTime Moment = LinearToDateTime(UtcToLocal(Date + Time - Zone));
  // A zone may move the moment out of the years FETCH can write back.
  int LocalYear = 0, LocalMonth = 0, LocalDay = 0;
  DecodeDate(Moment, LocalYear, LocalMonth, LocalDay);
  if (LocalYear < 1 || LocalYear > 9999) return false;
  ADate = Moment;
  return true;
}

void ReadAppendDate(std::string_view AText, TDateTime& ADate) {
  if (ParseImapDateTime(AText, ADate)) return;
  try {
    const TDateTime Parsed = ParseMailDate(AText);
    if (Parsed != 0) ADate = Parsed;
  } catch (const std::exception&) {
  }
}


}  // namespace qx
