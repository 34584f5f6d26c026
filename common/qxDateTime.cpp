#include "common/qxDateTime.h"

#include <cmath>

#include "common/qxError.h"

namespace qx {

namespace {

constexpr int64_t MSecsPerDayInt = 86400000;
// Days from 0001-01-01 to 1899-12-30.
constexpr int64_t DateDelta = 693594;

constexpr int CumulativeDays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

int64_t FloorDiv(int64_t A, int64_t B) noexcept {
  const int64_t Q = A / B;
  return (A % B != 0 && ((A < 0) != (B < 0))) ? Q - 1 : Q;
}

// Whole days and milliseconds of the day, rounded to the millisecond first.
// Like the OLE form, a negative value keeps its fraction as a positive time.
void SplitDateTime(TDateTime ADateTime, int64_t& ADays, int64_t& AMSecs) noexcept {
  const int64_t Total = std::llround(ADateTime * MSecsPerDay);
  ADays = Total / MSecsPerDayInt;
  AMSecs = (Total < 0 ? -Total : Total) % MSecsPerDayInt;
}

}  // namespace

bool IsLeapYear(int AYear) noexcept {
  return AYear % 4 == 0 && (AYear % 100 != 0 || AYear % 400 == 0);
}

int DaysInMonth(int AYear, int AMonth) noexcept {
  if (AMonth < 1 || AMonth > 12) return 0;
  const auto& Table = CumulativeDays[IsLeapYear(AYear) ? 1 : 0];
  return Table[AMonth] - Table[AMonth - 1];
}

bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& ADate) noexcept {
  if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12) return false;
  if (ADay < 1 || ADay > DaysInMonth(AYear, AMonth)) return false;
  const int64_t Y = AYear - 1;
  const int64_t Days = Y * 365 + Y / 4 - Y / 100 + Y / 400 +
                       CumulativeDays[IsLeapYear(AYear) ? 1 : 0][AMonth - 1] + ADay - DateDelta;
  ADate = TDateTime(Days);
  return true;
}

TDateTime EncodeDate(int AYear, int AMonth, int ADay) {
  TDateTime Result = 0;
  if (!TryEncodeDate(AYear, AMonth, ADay, Result)) throw EqxConvertError("Invalid argument to date encode");
  return Result;
}

bool TryEncodeTime(int AHour, int AMin, int ASec, int AMSec, TDateTime& ATime) noexcept {
  if (AHour < 0 || AHour >= 24 || AMin < 0 || AMin >= 60 || ASec < 0 || ASec >= 60 || AMSec < 0 || AMSec >= 1000)
    return false;
  ATime = double(((int64_t(AHour) * 60 + AMin) * 60 + ASec) * 1000 + AMSec) / MSecsPerDay;
  return true;
}

TDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec) {
  TDateTime Result = 0;
  if (!TryEncodeTime(AHour, AMin, ASec, AMSec, Result)) throw EqxConvertError("Invalid argument to time encode");
  return Result;
}

void DecodeDate(TDateTime ADateTime, int& AYear, int& AMonth, int& ADay) noexcept {
  int64_t Days = 0, MSecs = 0;
  SplitDateTime(ADateTime, Days, MSecs);
  // Civil-from-days over 400-year eras, counted from 0000-03-01.
  const int64_t Z = Days - int64_t(UnixDateDelta) + 719468;
  const int64_t Era = FloorDiv(Z, 146097);
  const int64_t Doe = Z - Era * 146097;
  const int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const int64_t Mp = (5 * Doy + 2) / 153;
  ADay = int(Doy - (153 * Mp + 2) / 5 + 1);
  AMonth = int(Mp < 10 ? Mp + 3 : Mp - 9);
  AYear = int(Yoe + Era * 400 + (AMonth <= 2 ? 1 : 0));
}

void DecodeTime(TDateTime ADateTime, int& AHour, int& AMin, int& ASec, int& AMSec) noexcept {
  int64_t Days = 0, MSecs = 0;
  SplitDateTime(ADateTime, Days, MSecs);
  AMSec = int(MSecs % 1000);
  ASec = int(MSecs / 1000 % 60);
  AMin = int(MSecs / 60000 % 60);
  AHour = int(MSecs / 3600000);
}

int DayOfWeek(TDateTime ADateTime) noexcept {
  int64_t Days = 0, MSecs = 0;
  SplitDateTime(ADateTime, Days, MSecs);
  return int(((Days + DateDelta) % 7 + 7) % 7) + 1;
}

namespace {
int64_t RealtimeMs() noexcept {
  struct timespec Ts {};
  clock_gettime(CLOCK_REALTIME, &Ts);
  return int64_t(Ts.tv_sec) * 1000 + Ts.tv_nsec / 1000000;
}
}  // namespace

TDateTime Now() { return UtcToLocal(NowUtc()); }

TDateTime NowUtc() { return UnixMsToDateTime(RealtimeMs()); }

TDateTime UnixToDateTime(int64_t AUnixSeconds) noexcept { return double(AUnixSeconds) / SecsPerDay + UnixDateDelta; }

TDateTime UnixMsToDateTime(int64_t AUnixMs) noexcept { return double(AUnixMs) / MSecsPerDay + UnixDateDelta; }

int64_t DateTimeToUnix(TDateTime ADateTime) noexcept { return std::llround((ADateTime - UnixDateDelta) * SecsPerDay); }

int64_t DateTimeToUnixMs(TDateTime ADateTime) noexcept {
  return std::llround((ADateTime - UnixDateDelta) * MSecsPerDay);
}

int64_t TimespecToFileTime(const struct timespec& ATime) noexcept {
  return int64_t(ATime.tv_sec) * 10000000 + ATime.tv_nsec / 100 + FileTimeUnixDelta;
}

struct timespec FileTimeToTimespec(int64_t AFileTime) noexcept {
  const int64_t Units = AFileTime - FileTimeUnixDelta;
  const int64_t Seconds = FloorDiv(Units, 10000000);
  struct timespec Result {};
  Result.tv_sec = time_t(Seconds);
  Result.tv_nsec = long((Units - Seconds * 10000000) * 100);
  return Result;
}

long LocalUtcOffset(int64_t AUnixSeconds) noexcept {
  const time_t T = time_t(AUnixSeconds);
  struct tm Parts {};
  if (localtime_r(&T, &Parts) == nullptr) return 0;
  return Parts.tm_gmtoff;
}

TDateTime LinearToDateTime(double ADays) noexcept {
  if (ADays >= 0) return ADays;
  const double Day = std::floor(ADays);
  return Day - (ADays - Day);
}

TDateTime UtcToLocal(TDateTime AUtc) noexcept {
  const int64_t Ms = DateTimeToUnixMs(AUtc);
  return UnixMsToDateTime(Ms + int64_t(LocalUtcOffset(FloorDiv(Ms, 1000))) * 1000);
}

TDateTime LocalToUtc(TDateTime ALocal) noexcept {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Min = 0, Sec = 0, MSec = 0;
  DecodeDate(ALocal, Year, Month, Day);
  DecodeTime(ALocal, Hour, Min, Sec, MSec);
  struct tm Parts {};
  Parts.tm_year = Year - 1900;
  Parts.tm_mon = Month - 1;
  Parts.tm_mday = Day;
  Parts.tm_hour = Hour;
  Parts.tm_min = Min;
  Parts.tm_sec = Sec;
  Parts.tm_isdst = -1;
  // mktime leaves the fields alone when it fails, and -1 is also a valid
  // answer (one second before 1970), so the weekday tells the two apart.
  Parts.tm_wday = -1;
  const time_t T = mktime(&Parts);
  if (T == time_t(-1) && Parts.tm_wday == -1) return ALocal;
  return UnixMsToDateTime(int64_t(T) * 1000 + MSec);
}

}  // namespace qx
