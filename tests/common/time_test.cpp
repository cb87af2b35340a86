/*
 * Checks that database time text is read as UTC and given the local zone's offset for that moment,
 * and that the day count behind such conversions starts at 1970-01-01.
 */
#include "common/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "test_util.h"

namespace kestrane::common {
namespace {

using kestrane::testing::ScopedTimeZone;

// The offset follows the date parsed, not today's: March is still CET (3600 s), July is CEST (7200
// s).
TEST(ParseDatabaseTime, ReadsUtcTextIntoTheLocalZone) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  auto winter = ParseDatabaseTime("2024-03-10 11:21:07");
  ASSERT_OK(winter);
  EXPECT_EQ(winter->utc.time_since_epoch(), std::chrono::seconds(1710069667));
  EXPECT_EQ(winter->offsetSeconds, 3600);

  auto summer = ParseDatabaseTime("2024-07-01 00:00:00");
  ASSERT_OK(summer);
  EXPECT_EQ(summer->offsetSeconds, 7200);

  auto fractional = ParseDatabaseTime("2024-03-10T11:21:07.25Z");
  ASSERT_OK(fractional);
  EXPECT_EQ(fractional->utc.time_since_epoch(), std::chrono::milliseconds(1710069667250));
}

TEST(ParseDatabaseTime, RefusesOtherTexts) {
  for (const char* text : {"", "2024-03-10", "2024-13-10 11:21:07", "2024-03-10 11:21:07 junk", "yesterday"}) {
    EXPECT_FALSE(ParseDatabaseTime(text).has_value()) << text;
  }
}

TEST(DaysFromCivil, CountsFromTheUnixEpoch) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  // 30 years of 365 days plus 7 leap days make 10957; January and February 2000 add 31 + 29.
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(1, 1, 1), -719162);
}

}  // namespace
}  // namespace kestrane::common
