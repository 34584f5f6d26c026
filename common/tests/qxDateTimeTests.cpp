#include "common/qxDateTime.h"

#include <gtest/gtest.h>

#include "common/qxError.h"
#include "common/tests/qxUtilsTestHelpers.h"

using namespace qx;
using qx::test::Kolkata;
using qx::test::NewYork;
using qx::test::Utc;

namespace {

TDateTime At(int Y, int M, int D, int H = 0, int N = 0, int S = 0, int Ms = 0) {
  return EncodeDate(Y, M, D) + EncodeTime(H, N, S, Ms);
}

struct TParts {
  int Y, M, D, H, N, S, Ms;
  bool operator==(const TParts&) const = default;
};

TParts Decode(TDateTime AValue) {
  TParts P{};
  DecodeDate(AValue, P.Y, P.M, P.D);
  DecodeTime(AValue, P.H, P.N, P.S, P.Ms);
  return P;
}

std::ostream& operator<<(std::ostream& Os, const TParts& P) {
  return Os << P.Y << "-" << P.M << "-" << P.D << " " << P.H << ":" << P.N << ":" << P.S << "." << P.Ms;
}

}  // namespace

TEST(DateTime, EncodeDate_KnownDayNumbers_RoundTrip) {
  const struct {
    int Y, M, D;
    double Days;
  } Cases[] = {
      {1899, 12, 30, 0},     {1899, 12, 31, 1},     {1900, 1, 1, 2},          {1900, 3, 1, 61},
      {1970, 1, 1, 25569},   {2000, 2, 29, 36585},  {2000, 3, 1, 36586},      {2024, 12, 31, 45657},
      {9999, 12, 31, 2958465}, {1, 1, 1, -693593},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(::testing::Message() << C.Y << "-" << C.M << "-" << C.D);
    EXPECT_EQ(EncodeDate(C.Y, C.M, C.D), C.Days);
    int Y = 0, M = 0, D = 0;
    DecodeDate(C.Days, Y, M, D);
    EXPECT_EQ(Y, C.Y);
    EXPECT_EQ(M, C.M);
    EXPECT_EQ(D, C.D);
  }
}

TEST(DateTime, EncodeDate_ImpossibleDate_RaisesConvertError) {
  const int Cases[][3] = {{2023, 2, 29}, {1900, 2, 29}, {2024, 4, 31}, {2024, 13, 1},
                          {2024, 0, 1},  {2024, 1, 0},  {0, 1, 1},     {10000, 1, 1}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(::testing::Message() << C[0] << "-" << C[1] << "-" << C[2]);
    TDateTime Value = 7;
    EXPECT_FALSE(TryEncodeDate(C[0], C[1], C[2], Value));
    EXPECT_EQ(Value, 7);
    try {
      EncodeDate(C[0], C[1], C[2]);
      ADD_FAILURE() << "no error";
    } catch (const EqxConvertError& E) {
      EXPECT_STREQ(E.what(), "Invalid argument to date encode");
    }
  }
  EXPECT_EQ(EncodeDate(2024, 2, 29), 45351);
}

TEST(DateTime, EncodeTime_OutOfRangePart_RaisesConvertError) {
  const int Cases[][4] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000},
                          {-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, -1}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(::testing::Message() << C[0] << ":" << C[1] << ":" << C[2] << "." << C[3]);
    try {
      EncodeTime(C[0], C[1], C[2], C[3]);
      ADD_FAILURE() << "no error";
    } catch (const EqxConvertError& E) {
      EXPECT_STREQ(E.what(), "Invalid argument to time encode");
    }
  }
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_DOUBLE_EQ(EncodeTime(23, 59, 59, 999), 86399999.0 / 86400000.0);
}

// Every millisecond must survive the trip through a double, also where a
// large day number leaves fewer bits for the fraction.
TEST(DateTime, DecodeTime_EveryMillisecondSampled_RoundTripsExactly) {
  for (const int Day : {0, 45000, 2958465}) {
    SCOPED_TRACE(Day);
    int Failures = 0;
    for (int Ms = 0; Ms < 86400000 && Failures < 5; Ms += (Ms < 2000 || Ms > 86398000) ? 1 : 997) {
      const TParts Expected{0, 0, 0, Ms / 3600000, Ms / 60000 % 60, Ms / 1000 % 60, Ms % 1000};
      TParts Got = Decode(Day + EncodeTime(Expected.H, Expected.N, Expected.S, Expected.Ms));
      Got.Y = Got.M = Got.D = 0;
      if (Got != Expected) {
        ADD_FAILURE() << "got " << Got << " for " << Expected;
        ++Failures;
      }
    }
  }
}

TEST(DateTime, Decode_JustBeforeMidnight_RoundsIntoNextDayConsistently) {
  EXPECT_EQ(Decode(45000 - 1e-10), (TParts{2023, 3, 15, 0, 0, 0, 0}));
  EXPECT_EQ(Decode(45000 + 0.9999999999), (TParts{2023, 3, 16, 0, 0, 0, 0}));
  EXPECT_EQ(Decode(45000 + 86399999.0 / 86400000.0), (TParts{2023, 3, 15, 23, 59, 59, 999}));
}

TEST(DateTime, DayOfWeek_CountsFromSunday) {
  EXPECT_EQ(DayOfWeek(0), 7);                         // 1899-12-30, a Saturday
  EXPECT_EQ(DayOfWeek(At(2024, 1, 1, 23, 59)), 2);    // Monday
  EXPECT_EQ(DayOfWeek(At(1994, 11, 15)), 3);          // Tuesday
  EXPECT_EQ(DayOfWeek(At(2024, 6, 2)), 1);            // Sunday
}

TEST(DateTime, UnixConversions_KeepSecondsAndMilliseconds) {
  EXPECT_EQ(UnixToDateTime(0), 25569);
  EXPECT_EQ(DateTimeToUnix(EncodeDate(2000, 1, 1)), 946684800);
  EXPECT_EQ(DateTimeToUnix(UnixToDateTime(-86400)), -86400);
  EXPECT_EQ(DateTimeToUnixMs(UnixMsToDateTime(1700000000123)), 1700000000123);
  EXPECT_EQ(Decode(UnixMsToDateTime(1700000000123)), (TParts{2023, 11, 14, 22, 13, 20, 123}));
}

TEST(DateTime, FileTimeTimespec_RoundTripsOnBothSidesOf1970) {
  const struct timespec Cases[] = {{0, 0}, {1700000000, 123456700}, {-1, 500000000}, {-11644473600, 0}};
  for (const auto& Ts : Cases) {
    SCOPED_TRACE(Ts.tv_sec);
    const int64_t Ft = TimespecToFileTime(Ts);
    EXPECT_EQ(Ft, (int64_t(Ts.tv_sec) + 11644473600) * 10000000 + Ts.tv_nsec / 100);
    const struct timespec Back = FileTimeToTimespec(Ft);
    EXPECT_EQ(Back.tv_sec, Ts.tv_sec);
    EXPECT_EQ(Back.tv_nsec, Ts.tv_nsec);
  }
}

TEST(DateTime, UtcToLocal_UsesTheOffsetOfTheMomentConverted) {
  const struct {
    const char* Name;
    test::TScopedTimeZone (*Zone)();
    TDateTime Utc, Local;
  } Cases[] = {
      {"UTC", Utc, At(2024, 1, 15, 10, 0, 0, 250), At(2024, 1, 15, 10, 0, 0, 250)},
      {"Kolkata", Kolkata, At(2024, 1, 15, 20, 0, 0, 250), At(2024, 1, 16, 1, 30, 0, 250)},
      {"New York winter", NewYork, At(2024, 1, 1, 12, 0), At(2024, 1, 1, 7, 0)},
      {"New York summer", NewYork, At(2024, 7, 1, 12, 0, 0, 999), At(2024, 7, 1, 8, 0, 0, 999)},
      {"New York before 1970", NewYork, At(1950, 1, 1, 5, 0), At(1950, 1, 1, 0, 0)},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Zone = C.Zone();
    EXPECT_EQ(Decode(UtcToLocal(C.Utc)), Decode(C.Local));
    EXPECT_EQ(Decode(LocalToUtc(C.Local)), Decode(C.Utc));
  }
}

TEST(DateTime, Now_DiffersFromNowUtcByTheZoneOffset) {
  auto Zone = Kolkata();
  const double Diff = (Now() - NowUtc()) * 24 * 60;
  EXPECT_NEAR(Diff, 330, 0.1);
  EXPECT_EQ(LocalUtcOffset(0), 19800);
}
