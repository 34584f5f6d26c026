#include <gtest/gtest.h>

#include <string>

#include "common/qxDateTime.h"
#include "imap/qxImapUtils.h"
#include "testing/qxScopedTimeZone.h"

namespace qx::test {
namespace {

TDateTime At(int AYear, int AMonth, int ADay, int AHour, int AMin, int ASec, int AMSec = 0) {
  return EncodeDate(AYear, AMonth, ADay) + EncodeTime(AHour, AMin, ASec, AMSec);
}

struct TZone {
  const char* Name;
  const char* PosixRule;
};
constexpr TZone Berlin = {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"};
constexpr TZone Kolkata = {"Asia/Kolkata", "IST-5:30"};
constexpr TZone StJohns = {"America/St_Johns", "NST3:30NDT,M3.2.0,M11.1.0"};
constexpr TZone NewYork = {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"};
constexpr TZone Utc = {"UTC", "UTC0"};

TEST(DateTimeToImapDate, WritesDayMonthYearTimeAndTheZoneOfThatDate) {
  const struct {
    TZone Zone;
    TDateTime Date;
    const char* Expected;
  } Cases[] = {
      {Berlin, At(2025, 3, 14, 9, 30, 5), "14-Mar-2025 09:30:05 +0100"},
      {Berlin, At(2026, 1, 5, 7, 8, 9), "05-Jan-2026 07:08:09 +0100"},
      // A summer date keeps its summer offset whenever the text is made.
      {Berlin, At(2025, 7, 1, 12, 0, 0), "01-Jul-2025 12:00:00 +0200"},
      {Utc, At(1999, 12, 31, 23, 59, 59, 400), "31-Dec-1999 23:59:59 +0000"},
      {Kolkata, At(2024, 2, 29, 0, 0, 0), "29-Feb-2024 00:00:00 +0530"},
      {StJohns, At(2025, 11, 20, 18, 45, 0), "20-Nov-2025 18:45:00 -0330"},
      {NewYork, At(2025, 1, 2, 3, 4, 5), "02-Jan-2025 03:04:05 -0500"},
      {NewYork, At(2025, 8, 2, 3, 4, 5), "02-Aug-2025 03:04:05 -0400"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Expected);
    TScopedTimeZone Zone(Case.Zone.Name, Case.Zone.PosixRule);
    EXPECT_EQ(DateTimeToImapDate(Case.Date), Case.Expected);
  }
}

}  // namespace
}  // namespace qx::test
