#include <gtest/gtest.h>

#include <string>

#include "common/qxError.h"
#include "common/qxUtils.h"
#include "common/tests/qxUtilsTestHelpers.h"

using namespace qx;
using qx::test::Kolkata;
using qx::test::NewYork;
using qx::test::TScopedTimeZone;
using qx::test::Utc;

namespace {

TDateTime At(int Y, int M, int D, int H = 0, int N = 0, int S = 0, int Ms = 0) {
  return EncodeDate(Y, M, D) + EncodeTime(H, N, S, Ms);
}

// Compared as text to the millisecond, which also makes failures readable.
std::string Text(TDateTime AValue) {
  int Y, M, D, H, N, S, Ms;
  DecodeDate(AValue, Y, M, D);
  DecodeTime(AValue, H, N, S, Ms);
  char Buffer[40];
  snprintf(Buffer, sizeof(Buffer), "%04d-%02d-%02d %02d:%02d:%02d.%03d", Y, M, D, H, N, S, Ms);
  return Buffer;
}

}  // namespace

TEST(TimeZone, GetTimeZoneText_FormatsTheLocalOffsetNow) {
  const struct {
    const char* Rule;
    const char* Expected;
  } Cases[] = {
      {"UTC0", "+0000"}, {"IST-5:30", "+0530"}, {"EST5", "-0500"}, {"<+02>-2", "+0200"}, {"<-0330>3:30", "-0330"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Rule);
    TScopedTimeZone Zone(C.Rule);
    EXPECT_EQ(GetTimeZoneText(), C.Expected);
  }
  auto Zone = Kolkata();
  EXPECT_EQ(GetTimeZoneText(), "+0530");
}

TEST(TimeZone, TimeZoneToDateTime_ReadsOnlyNumericZones) {
  const struct {
    const char* Text;
    double Minutes;
  } Cases[] = {
      {"+0200", 120},  {"-0530", -330},     {"+0000", 0},  {"+0200 (CEST)", 120}, {"GMT", 0},
      {"0200", 0},     {"+02", 0},          {"+2400", 0},  {"+0060", 0},          {"+2359", 1439},
      {"+xx30", 30},   {"-01yy", -60},      {"", 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_NEAR(TimeZoneToDateTime(C.Text) * 1440, C.Minutes, 1e-6);
  }
}

TEST(ParseTimeText, ReadsClockTimesWithAmPm) {
  const struct {
    const char* Text;
    const char* Expected;
  } Cases[] = {
      {"08:12:31", "08:12:31"}, {"8:12 PM", "20:12:00"}, {"12:00 AM", "00:00:00"}, {"12:30 pm", "12:30:00"},
      {"11pm", "23:00:00"},     {"7 am", "07:00:00"},     {"", "00:00:00"},         {"a:b:c", "00:00:00"},
      {" 23:59:59 ", "23:59:59"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(Text(ParseTimeText(C.Text)).substr(11, 8), C.Expected);
  }
}

TEST(ParseTimeText, OutOfRangePart_RaisesConvertError) {
  for (const char* Bad : {"24:00:00", "10:60", "10:00:60", "-1:00"}) {
    SCOPED_TRACE(Bad);
    EXPECT_THROW(ParseTimeText(Bad), EqxConvertError);
  }
}

TEST(ParseMailDate, HeaderDates_GiveTheMomentInLocalTime) {
  const struct {
    const char* Name;
    TScopedTimeZone (*Zone)();
    const char* Text;
    const char* Local;
    double ZoneMinutes;
  } Cases[] = {
      {"full form", Utc, "Tue, 15 Nov 1994 08:12:31 +0200", "1994-11-15 06:12:31.000", 120},
      {"utc in kolkata", Kolkata, "15 Nov 1994 08:12:31 +0000", "1994-11-15 13:42:31.000", 0},
      {"gmt name in new york", NewYork, "Tue, 1 Jan 05 10:00:00 GMT", "2005-01-01 05:00:00.000", 0},
      {"summer offset of the date", NewYork, "1 Jul 2024 12:00:00 +0000", "2024-07-01 08:00:00.000", 0},
      {"west zone crosses midnight", Utc, "1 Mar 2024 22:30:00 -0430", "2024-03-02 03:00:00.000", -270},
      {"zone-less loses time of day", Utc, "15 Nov 1994 08:12:31", "1994-11-15 00:00:00.000", 0},
      {"year 99", Utc, "1 Jan 99 00:00:00 +0000", "1999-01-01 00:00:00.000", 0},
      {"year 11", Utc, "1 Jan 11 00:00:00 +0000", "1911-01-01 00:00:00.000", 0},
      {"year 10", Utc, "1 Jan 10 00:00:00 +0000", "2010-01-01 00:00:00.000", 0},
      {"year 5", Utc, "1 Jan 5 00:00:00 +0000", "2005-01-01 00:00:00.000", 0},
      {"month any case, extra blanks", Utc, "  Wed,  2   dEc  2020   9:05:01   -0100 (X) ",
       "2020-12-02 10:05:01.000", -60},
      {"comma eats the next character", Utc, "Tue,15 Nov 1994 08:12:31 +0000", "1994-11-05 08:12:31.000", 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Zone = C.Zone();
    TDateTime Value = -1, Offset = -1;
    ParseMailDateTime(C.Text, Value, Offset);
    EXPECT_EQ(Text(Value), C.Local);
    EXPECT_NEAR(Offset * 1440, C.ZoneMinutes, 1e-6);
    EXPECT_EQ(ParseMailDate(C.Text), Value);
  }
}

TEST(ParseMailDate, UnknownMonth_StaysAsTheYearTokenWithTheCurrentMonth) {
  auto Zone = Utc();
  int Year, Month, Day;
  DecodeDate(Now(), Year, Month, Day);
  int GotYear, GotMonth, GotDay;
  DecodeDate(ParseMailDate("15 1994 10:00:00 +0000"), GotYear, GotMonth, GotDay);
  EXPECT_EQ(GotYear, 1994);
  EXPECT_EQ(GotMonth, Month);
  EXPECT_EQ(GotDay, 15);
}

TEST(ParseMailDate, MissingParts_LeaveBothOutputsZero) {
  auto Zone = Kolkata();
  for (const char* Text : {"", "15", "15 Nov", "15 Nov 1994", "Tue, 15 Nov", "0 Nov 1994 10:00:00 +0000"}) {
    SCOPED_TRACE(Text);
    TDateTime Value = -1, Offset = -1;
    ParseMailDateTime(Text, Value, Offset);
    EXPECT_EQ(Value, 0);
    EXPECT_EQ(Offset, 0);
  }
}

TEST(ParseMailDate, BadTokens_RaiseConvertError) {
  auto Zone = Utc();
  for (const char* Text : {"xx Nov 1994 10:00:00 +0000", "15 Nov 94a 10:00:00 +0000", "15 Foo 1994 10:00:00 +0000",
                           "31 Feb 2024 10:00:00 +0000", "15 Nov 1994 25:00:00 +0000", "1.5 Nov 1994 10:00 +0000"}) {
    SCOPED_TRACE(Text);
    EXPECT_THROW(ParseMailDate(Text), EqxConvertError);
  }
}

TEST(FileTimes, ConvertBetweenUtcFileTimeAndLocalTime) {
  {
    auto Zone = Utc();
    EXPECT_EQ(FileTimeToLocalDateTime(FileTimeUnixDelta), UnixDateDelta);
    EXPECT_EQ(FileTimeToLocalDateTime(0), EncodeDate(1601, 1, 1));
    EXPECT_EQ(FileTimeToLocalDateTime(-1), 0);
    // Units below the millisecond are cut, also before 1970.
    EXPECT_EQ(Text(FileTimeToLocalDateTime(FileTimeUnixDelta + 1239999)), "1970-01-01 00:00:00.123");
    EXPECT_EQ(Text(FileTimeToLocalDateTime(FileTimeUnixDelta - 5000)), "1969-12-31 23:59:59.999");
  }
  {
    auto Zone = Kolkata();
    EXPECT_EQ(LocalDateTimeToFileTime(At(1970, 1, 1, 5, 30)), FileTimeUnixDelta);
    EXPECT_EQ(Text(FileTimeToLocalDateTime(FileTimeUnixDelta)), "1970-01-01 05:30:00.000");
    EXPECT_EQ(Text(UtcToLocalTime(At(2024, 1, 1, 20, 0))), "2024-01-02 01:30:00.000");
  }
  auto Zone = NewYork();
  for (const TDateTime Local : {At(2024, 7, 1, 12, 34, 56, 789), At(2024, 1, 1, 0, 0, 0, 1), At(1960, 6, 30, 23, 59)}) {
    SCOPED_TRACE(Text(Local));
    EXPECT_EQ(Text(FileTimeToLocalDateTime(LocalDateTimeToFileTime(Local))), Text(Local));
  }
}
