#pragma once

#include <ctime>
#include <cstdint>

// Date-time values in the OLE form the info files and the mail code share:
// days since 1899-12-30 00:00 as a double, the fraction being the time of
// day. Values are local time unless a name says UTC. Every split into parts
// first rounds to the millisecond, so 0.999999999 of a day reads as the
// next midnight in both DecodeDate and DecodeTime.
namespace qx {

using TDateTime = double;

inline constexpr double HoursPerDay = 24;
inline constexpr double SecsPerDay = 86400;
inline constexpr double MSecsPerDay = 86400000;
// 1970-01-01 as a TDateTime.
inline constexpr TDateTime UnixDateDelta = 25569;
// 1970-01-01 in file time (100-ns units since 1601-01-01 UTC).
inline constexpr int64_t FileTimeUnixDelta = 116444736000000000;

bool IsLeapYear(int AYear) noexcept;
int DaysInMonth(int AYear, int AMonth) noexcept;

// Years 1 to 9999; false (and ADate untouched) for an impossible date.
bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& ADate) noexcept;
// EqxConvertError "Invalid argument to date encode" for an impossible date.
TDateTime EncodeDate(int AYear, int AMonth, int ADay);
bool TryEncodeTime(int AHour, int AMin, int ASec, int AMSec, TDateTime& ATime) noexcept;
// EqxConvertError "Invalid argument to time encode" unless 0 <= hour < 24,
// minute and second < 60, millisecond < 1000.
TDateTime EncodeTime(int AHour, int AMin, int ASec, int AMSec);

void DecodeDate(TDateTime ADateTime, int& AYear, int& AMonth, int& ADay) noexcept;
void DecodeTime(TDateTime ADateTime, int& AHour, int& AMin, int& ASec, int& AMSec) noexcept;
// 1 = Sunday ... 7 = Saturday.
int DayOfWeek(TDateTime ADateTime) noexcept;

TDateTime Now();
TDateTime NowUtc();

// Unix time is UTC; the TDateTime on the other side is UTC as well.
TDateTime UnixToDateTime(int64_t AUnixSeconds) noexcept;
TDateTime UnixMsToDateTime(int64_t AUnixMs) noexcept;
// Rounded to the nearest second / millisecond.
int64_t DateTimeToUnix(TDateTime ADateTime) noexcept;
int64_t DateTimeToUnixMs(TDateTime ADateTime) noexcept;

int64_t TimespecToFileTime(const struct timespec& ATime) noexcept;
struct timespec FileTimeToTimespec(int64_t AFileTime) noexcept;

// Through the zone rules of TZ as they stand now, applied to the moment
// converted (a summer date gets the summer offset). A local time that falls
// into a daylight-saving gap is moved forward as mktime does; an ambiguous
// one takes mktime's choice.
TDateTime UtcToLocal(TDateTime AUtc) noexcept;
TDateTime LocalToUtc(TDateTime ALocal) noexcept;
// Seconds east of UTC at the given UTC moment.
long LocalUtcOffset(int64_t AUnixSeconds) noexcept;

// The OLE value of a moment counted in days from 1899-12-30 on a straight
// line, as sums of dates, times and offsets count it. The two agree from
// that day on; before it the OLE form counts the days back but the time of
// day forward, so -0.75 (18:00 on the day before) is -1.25.
TDateTime LinearToDateTime(double ADays) noexcept;

}  // namespace qx
