#include <gtest/gtest.h>

#include <cstdint>

#include "common/qxDateTime.h"
#include "imap/qxImap4AppendDate.h"
#include "imap/qxImapUtils.h"

namespace qx::test {
namespace {

// The moment an APPEND date names, in any server zone and on either side
// of 1899-12-30, where the stored form counts days back but time forward
// (found by the APPEND date fuzz target: such dates came back as another
// time of day, often of another day).
TEST(AppendDate, InternalDate_KeepsItsMomentBeforeAndAfter1900) {
  const struct {
    const char* Text;
    int64_t UnixSeconds;
  } Cases[] = {
      {"01-Jan-2024 00:00:00 +0000", 1704067200},
      {"01-Jan-1800 10:00:00 +0000", -5364626400},
      {"30-Dec-1899 02:00:00 +0800", -2209183200},
      {" 1-Jan-0224 00:00:00 +1615", -55098548100},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    TDateTime Date = 0;
    ASSERT_TRUE(ParseImapDateTime(Case.Text, Date));
    EXPECT_EQ(DateTimeToUnix(LocalToUtc(Date)), Case.UnixSeconds);
    // FETCH writes it back as text that names the same moment, to the
    // minute its zone offset is written in (a zone's old local mean time
    // had seconds).
    TDateTime Again = 0;
    ASSERT_TRUE(ParseImapDateTime(DateTimeToImapDate(Date), Again));
    EXPECT_NEAR(double(DateTimeToUnix(LocalToUtc(Again))), double(Case.UnixSeconds), 59);
  }
}

// A zone that moves the moment out of the years 1 to 9999 leaves the date
// alone rather than storing one FETCH cannot write.
TEST(AppendDate, InternalDate_OutsideTheWritableYears_IsRefused) {
  for (const char* Text : {"01-Jan-0001 00:00:00 +9615", "31-Dec-9999 23:00:00 -9900"}) {
    SCOPED_TRACE(Text);
    TDateTime Date = 42;
    EXPECT_FALSE(ParseImapDateTime(Text, Date));
    EXPECT_EQ(Date, 42);
  }
}

}  // namespace
}  // namespace qx::test
