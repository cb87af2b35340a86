/*
 * Checks how durations are written as text and read back, in the "1h30m0s" form. FormatDuration
 * and ParseDuration are first tested apart against tables, the parser's refusals with their exact
 * messages, and then joined in a round trip.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <limits>

#include "test_util.h"

namespace kestrane::common {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Below one second a single unit is used, with a fraction if needed (1500 ns is "1.5µs"). From one
// second up, leading zero units are left out but later ones are kept, so 20 minutes is "20m0s".
// The last row has no positive counterpart in 64 bits, so it cannot be formatted by simply
// negating the count.
TEST(FormatDuration, WritesHoursMinutesSecondsForm) {
  struct Case {
    Duration in;
    const char* out;
  } cases[] = {
      {Duration{0}, "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {seconds(15), "15s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {minutes(20), "20m0s"},
      {hours(1), "1h0m0s"},
      {hours(24), "24h0m0s"},
      {hours(168), "168h0m0s"},
      {hours(2) + minutes(3) + milliseconds(4500), "2h3m4.5s"},
      {-seconds(2), "-2s"},
      {-milliseconds(1), "-1ms"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.out) << c.in.count();
}

// Digits on one side of the point are enough, a sign covers the whole value, and "0" may stand
// without a unit. Both "us" and the UTF-8 micro sign mean microseconds.
TEST(ParseDuration, AcceptsUnitsSignsAndFractions) {
  struct Case {
    const char* in;
    Duration out;
  } cases[] = {
      {"24h", hours(24)},
      {"1h30m", hours(1) + minutes(30)},
      {"90s", seconds(90)},
      {"2.5s", milliseconds(2500)},
      {"500ms", milliseconds(500)},
      {"10us", microseconds(10)},
      {"10\xc2\xb5s", microseconds(10)},
      {"7ns", nanoseconds(7)},
      {"-1.5h", -(hours(1) + minutes(30))},
      {"+5s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"0", Duration{0}},
      {"0s", Duration{0}},
      {"1h0m0s", hours(1)},
  };
  for (const auto& c : cases) {
    auto parsed = ParseDuration(c.in);
    ASSERT_TRUE(parsed.has_value()) << c.in << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, c.out) << c.in;
  }
}

// The space in "1h 30m" is taken as part of the unit, hence "h ". 3000000h is 1.08e19 ns, above
// the 64-bit limit of about 9.22e18, and the last row is one nanosecond past that limit.
TEST(ParseDuration, RefusesBareNumbersUnknownUnitsAndOverflow) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"15", "missing unit in duration \"15\""},
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1h 30m", "unknown unit \"h \" in duration \"1h 30m\""},
      {"3000000h", "invalid duration \"3000000h\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseDuration(c.in);
    ASSERT_FALSE(parsed.has_value()) << c.in;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

TEST(ParseDuration, RoundTripsTheWrittenForm) {
  // The texts in between include "123.456789ms" and "-1h30m0s", so fractions and the sign must
  // survive as well.
  for (Duration d : {Duration{0}, Duration{hours(24)}, Duration{milliseconds(1500)}, Duration{nanoseconds(123456789)},
                     Duration{-minutes(90)}}) {
    auto parsed = ParseDuration(FormatDuration(d));
    ASSERT_OK(parsed);
    EXPECT_EQ(*parsed, d);
  }
}

}  // namespace
}  // namespace kestrane::common
