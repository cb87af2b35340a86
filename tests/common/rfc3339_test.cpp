/*
 * Checks the conversion between instants and date-time text in both directions. FormatDateTime
 * writes one fixed shape, ParseDateTime reads a wider set of forms, and IsDateTime only judges a
 * text by a stricter grammar. The tests run tables of texts against instants that `at` builds,
 * many of them around one sample second, and a round trip joins the writer to the reader. An
 * Instant pairs a UTC time with an offset in seconds: the offset decides how the clock reads in
 * the text, never which moment is meant.
 */
#include "common/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "test_util.h"

namespace kestrane::common {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2021-03-10T11:21:07Z
constexpr std::int64_t kSample = 1615375267;

// `unixSeconds` counts in UTC whatever the offset is. The fraction is added, so it moves forward
// in time before 1970 too: at(-1, 250 ms) is 0.75 s before the epoch, written 23:59:59.250 of the
// previous day.
Instant at(std::int64_t unixSeconds, nanoseconds fraction, std::int32_t offset) {
  return Instant{SysTime{seconds(unixSeconds) + fraction}, offset};
}

// The expected clock reading is UTC plus the offset: -(5 * 3600 + 30 * 60) is -19800 s, which
// turns 11:21:07 into 05:51:07. FormatDateTime does not check the offset's range, so 100 hours
// come out as three hour digits, a text IsDateTime rejects below.
TEST(FormatDateTime, WritesMillisecondsAndTheZoneOffset) {
  struct Case {
    Instant instant;
    const char* text;
  };
  const Case cases[] = {
      {at(kSample, {}, 0), "2021-03-10T11:21:07.000Z"},
      {at(kSample, milliseconds(5), 0), "2021-03-10T11:21:07.005Z"},
      {at(kSample, nanoseconds(999'999'999), 0), "2021-03-10T11:21:07.999Z"},  // truncated, not rounded
      {at(kSample, {}, 3600), "2021-03-10T12:21:07.000+01:00"},
      {at(kSample, {}, -(5 * 3600 + 30 * 60)), "2021-03-10T05:51:07.000-05:30"},
      {at(kSample, {}, 14 * 3600), "2021-03-11T01:21:07.000+14:00"},  // the date moves too
      {at(0, {}, 0), "1970-01-01T00:00:00.000Z"},
      {at(-1, milliseconds(250), 0), "1969-12-31T23:59:59.250Z"},
      {at(951782400, {}, 0), "2000-02-29T00:00:00.000Z"},
      {at(kSample, {}, 100 * 3600), "2021-03-14T15:21:07.000+100:00"},  // not a valid offset
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTime(c.instant), c.text) << c.text;
}

// Both texts come from the same time point, so the difference lies only in the zone InLocalZone
// finds. Each zone object has its own block, which keeps the two from overlapping.
TEST(FormatDateTime, UsesZOnlyWhereTheLocalZoneIsUtc) {
  const SysTime t{seconds(kSample)};
  std::string utc, cet;
  {
    kestrane::testing::ScopedTimeZone zone("UTC0");
    utc = FormatDateTime(InLocalZone(t));
  }
  {
    // POSIX zone strings count westward, so CET-1 lies one hour east of UTC. Summer time starts on
    // the last Sunday of March (M3.5.0), after the sample's 10 March, hence +01:00.
    kestrane::testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    cet = FormatDateTime(InLocalZone(t));
  }
  EXPECT_EQ(utc, "2021-03-10T11:21:07.000Z");
  EXPECT_EQ(cet, "2021-03-10T12:21:07.000+01:00");
}

// Expected seconds are the written clock time minus the offset: 11:21:07+01:00 is kSample - 3600,
// and -0230 (-9000 s) gives kSample + 9000. Parts left out count as zero, so a text without
// seconds lies 7 s before the sample.
TEST(ParseDateTime, ReadsEveryAcceptedForm) {
  struct Case {
    const char* text;
    Instant expected;
  };
  const Case cases[] = {
      // Six fractional digits, offset with and without colon.
      {"2021-03-10T11:21:07.123456+01:00", at(kSample - 3600, nanoseconds(123'456'000), 3600)},
      {"2021-03-10T11:21:07.123456Z", at(kSample, nanoseconds(123'456'000), 0)},
      {"2021-03-10T11:21:07.123456-0230", at(kSample + 9000, nanoseconds(123'456'000), -9000)},
      // Three fractional digits, both offset spellings.
      {"2021-03-10T11:21:07.120+01:00", at(kSample - 3600, milliseconds(120), 3600)},
      {"2021-03-10T11:21:07.120+0100", at(kSample - 3600, milliseconds(120), 3600)},
      // No fraction.
      {"2021-03-10T11:21:07Z", at(kSample, {}, 0)},
      {"2021-03-10T11:21:07-07:00", at(kSample + 7 * 3600, {}, -7 * 3600)},
      // One to nine fractional digits.
      {"2021-03-10T11:21:07.5Z", at(kSample, milliseconds(500), 0)},
      {"2021-03-10T11:21:07.123456789+00:00", at(kSample, nanoseconds(123'456'789), 0)},
      // Forms without a zone are UTC.
      {"2021-03-10T11:21:07", at(kSample, {}, 0)},
      {"2021-03-10T11:21Z", at(kSample - 7, {}, 0)},
      {"2021-03-10T11:21", at(kSample - 7, {}, 0)},
      {"2021-03-10 11:21:07", at(kSample, {}, 0)},
      {"2021-03-10", at(kSample - (11 * 3600 + 21 * 60 + 7), {}, 0)},
      // Empty: the Unix epoch.
      {"", at(0, {}, 0)},
      // Calendar edges.
      {"2000-02-29", at(951782400, {}, 0)},
      {"1969-12-31T23:59:59.250Z", at(-1, milliseconds(250), 0)},
  };
  for (const auto& c : cases) {
    auto parsed = ParseDateTime(c.text);
    // Stops at the first text that fails to parse, because the next line dereferences the result.
    ASSERT_OK(parsed);
    EXPECT_EQ(*parsed, c.expected) << c.text << " read as " << FormatDateTime(*parsed);
  }
}

// A field out of range is refused, not carried over: 2021-04-31 does not become 1 May. Leaving out
// the seconds works only with the T separator, so "2021-03-10 11:21" fails although its T form is
// accepted.
TEST(ParseDateTime, RefusesTextsThatFitNoForm) {
  const char* texts[] = {
      "yesterday",
      "2021-03-10T11:21:07.1234+0100",    // no-colon offset needs three or six digits
      "2021-03-10T11:21:07.1234567890Z",  // more than nine digits
      "2021-03-10T11:21:07.5",            // fraction without zone
      "2021-03-10T11:21:07+01",           // offset without minutes
      "2021-03-10T11:21:07 +01:00",
      "2021-03-10t11:21:07z",  // lower-case letters
      "2021-03-10 11:21",
      "2021-03-10T11",
      "2021-3-10",
      "21-03-10",
      "2021-03-10Z",
      " 2021-03-10",
      "2021-03-10T11:21:07Z ",
      "2021-02-29",  // not a leap year
      "2021-04-31",
      "2021-13-01",
      "2021-00-10",
      "2021-03-00",
      "2021-03-10T24:00:00Z",
      "2021-03-10T11:60:00Z",
      "2021-03-10T11:21:60Z",
      "2021-03-10T11:21:07+24:00",
      "2021-03-10T11:21:07+01:60",
  };
  for (const char* text : texts) EXPECT_FALSE(ParseDateTime(text).has_value()) << text;
}

// Signed 64-bit nanoseconds from 1970 end at 9223372036.854775807 s, which is
// 2262-04-11T23:47:16.854775807Z, so second 16 fits and second 17 does not. The lower end falls
// shortly after midnight on 1677-09-21, which puts that bare date just outside.
TEST(ParseDateTime, RefusesInstantsBeyondTheNanosecondRange) {
  EXPECT_OK(ParseDateTime("1678-01-01"));
  EXPECT_OK(ParseDateTime("2262-04-11T23:47:16Z"));
  for (const char* text : {"0001-01-01T00:00:00Z", "1677-09-21", "2262-04-11T23:47:17Z", "9999-12-31"}) {
    auto parsed = ParseDateTime(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    // These texts are well formed, so the message is checked as well: a refusal on grounds of form
    // would not prove the range check.
    EXPECT_NE(parsed.error().message.find("out of the supported range"), std::string::npos) << text;
  }
}

// The instants hold whole milliseconds because FormatDateTime cuts anything finer, which could not
// come back. The last one is 1969-01-01 UTC at +05:45 (20700 s), covering a time before the epoch
// with an offset that is not a full hour.
TEST(ParseDateTime, ReadsBackWhatFormatDateTimeWrites) {
  for (const Instant& instant :
       {at(kSample, milliseconds(42), 0), at(kSample, milliseconds(999), -9000), at(-86400 * 365, {}, 20700)}) {
    auto parsed = ParseDateTime(FormatDateTime(instant));
    ASSERT_OK(parsed);
    EXPECT_EQ(*parsed, instant);
  }
}

// Neither function can replace the other. IsDateTime takes lower-case t and z and a leap second,
// which ParseDateTime refuses; it also demands the T, the seconds and a zone with a colon, which
// ParseDateTime can do without.
TEST(IsDateTime, FollowsTheRfc3339Grammar) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"2021-03-10T11:21:07.000Z", true},
      {"2021-03-10T11:21:07Z", true},
      {"2021-03-10t11:21:07.123456789z", true},
      {"2021-03-10T11:21:07.000+01:00", true},
      {"2016-12-31T23:59:60Z", true},  // leap second
      {"2020-02-29T00:00:00Z", true},
      {"2021-03-10T11:21:07", false},  // zone required
      {"2021-03-10T11:21:07.000+0100", false},
      {"2021-03-10 11:21:07Z", false},
      {"2021-03-10T11:21Z", false},
      {"2021-03-10", false},
      {"2021-02-29T00:00:00Z", false},
      {"2021-03-10T24:00:00Z", false},
      {"2021-03-10T11:21:07.Z", false},
      {"2021-03-14T15:21:07.000+100:00", false},
      {"2021-03-10T11:21:07+24:00", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDateTime(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace kestrane::common
