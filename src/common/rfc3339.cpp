/*
 * Writes an instant as a date-time with milliseconds and its offset, and reads text in two ways: a
 * converter that accepts several shapes and yields an instant, and a grammar check that only
 * answers yes or no. Both readers move one cursor over the text to fill the same set of fields,
 * and test the date and time ranges after the shape has matched. The offset is added when writing
 * and subtracted when reading, so an instant holds UTC time with the offset beside it.
 */
#include "common/rfc3339.h"

#include <cstdint>

#include <fmt/format.h>

#include "common/text.h"

namespace kestrane::common {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds towards minus infinity, where plain division truncates towards zero: -1 over 86400 gives
// -1, not 0, so a time just before 1970 falls on the previous day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of DaysFromCivil (proleptic Gregorian calendar).
CivilDate civilFromDays(std::int64_t days) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March, the leap day comes
  // last and does not shift the other months.
  days += 719468;
  // The calendar repeats every 400 years, or 146097 days. Flooring keeps doe within 0 to 146096
  // for early dates too.
  const std::int64_t era = floorDiv(days, 146097);
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. For 1970-01-01, doy is 306, so mp is 10, the day is 306 -
  // 306 + 1 = 1 and the month is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began before them, so they need one
  // year more.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2), month, day};
}

bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// A left-to-right reader over the text; every step either consumes what it expects or
// leaves the cursor where it was and reports false.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }

  bool Take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) return pos_++, true;
    return false;
  }

  // Either of two spellings of one character ("T" or "t").
  bool TakeEither(char a, char b) { return Take(a) || Take(b); }

  bool Digits(std::size_t count, int& out) {
    if (pos_ + count > text_.size()) return false;
    int value = 0;
    for (std::size_t i = pos_; i < pos_ + count; i++) {
      if (text_[i] < '0' || text_[i] > '9') return false;
      value = value * 10 + (text_[i] - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }

  // One or more digits after a '.', scaled to nanoseconds; `count` is how many there were.
  bool Fraction(std::int64_t& nanos, std::size_t& count) {
    const std::size_t start = pos_;
    std::int64_t value = 0;
    std::int64_t scale = kNanosPerSecond;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // Digits past the ninth are consumed and counted but add nothing. For ".25" the sum is
      // 200,000,000 + 50,000,000.
      if (pos_ - start < 9) {
        scale /= 10;
        value += (text_[pos_] - '0') * scale;
      }
      pos_++;
    }
    count = pos_ - start;
    nanos = value;
    return count > 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  std::int32_t offsetSeconds = 0;
};

bool takeDate(Cursor& c, Fields& f) {
  return c.Digits(4, f.year) && c.Take('-') && c.Digits(2, f.month) && c.Take('-') && c.Digits(2, f.day);
}

// The colon is reported separately because the readers differ on whether an offset may lack it.
enum class Zone { kNone, kUtc, kColon, kNoColon };

// "Z", "+hh:mm" / "-hh:mm" or, where `allowNoColon`, "+hhmm" / "-hhmm".
Zone takeZone(Cursor& c, Fields& f, bool allowLowerZ) {
  if (c.Take('Z') || (allowLowerZ && c.Take('z'))) return Zone::kUtc;
  int sign;
  if (c.Take('+')) {
    sign = 1;
  } else if (c.Take('-')) {
    sign = -1;
  } else {
    return Zone::kNone;
  }
  int hours, minutes;
  // A malformed offset also ends as kNone, although the cursor has already passed the sign.
  if (!c.Digits(2, hours)) return Zone::kNone;
  const bool colon = c.Take(':');
  if (!c.Digits(2, minutes) || hours > 23 || minutes > 59) return Zone::kNone;
  f.offsetSeconds = sign * (hours * 3600 + minutes * 60);
  return colon ? Zone::kColon : Zone::kNoColon;
}

bool inRange(const Fields& f, int maxSecond) {
  // The month is tested before the day because daysInMonth uses it as a table index. Fields are
  // read from digits alone, so the time parts cannot be negative.
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= daysInMonth(f.year, f.month) && f.hour <= 23 &&
         f.minute <= 59 && f.second <= maxSecond;
}

// Matches the reader's forms against the whole text; see the header for the list.
bool matchForms(std::string_view text, Fields& f) {
  Cursor c(text);
  if (!takeDate(c, f)) return false;
  if (c.AtEnd()) return true;  // date alone
  if (c.Take(' ')) {
    return c.Digits(2, f.hour) && c.Take(':') && c.Digits(2, f.minute) && c.Take(':') && c.Digits(2, f.second) &&
           c.AtEnd();
  }
  if (!c.Take('T') || !c.Digits(2, f.hour) || !c.Take(':') || !c.Digits(2, f.minute)) return false;
  if (c.AtEnd()) return true;         // to the minute, no zone
  if (c.Take('Z')) return c.AtEnd();  // to the minute, UTC
  if (!c.Take(':') || !c.Digits(2, f.second)) return false;
  if (c.AtEnd()) return true;  // to the second, no zone
  // Stays 0 when there is no point, which the checks on the digit count below rely on.
  std::size_t digits = 0;
  if (c.Take('.') && !c.Fraction(f.nanos, digits)) return false;
  if (digits > 9) return false;
  const Zone zone = takeZone(c, f, /*allowLowerZ=*/false);
  if (!c.AtEnd()) return false;
  switch (zone) {
    case Zone::kUtc:
    case Zone::kColon:
      return true;
    case Zone::kNoColon:
      // An offset without a colon needs exactly 3 or 6 fraction digits: "05.123+0200" passes,
      // "05+0200" does not.
      return digits == 3 || digits == 6;
    case Zone::kNone:
      return false;
  }
  return false;
}

}  // namespace

std::string FormatDateTime(const Instant& instant) {
  const std::int64_t nanos = instant.utc.time_since_epoch().count();
  // Flooring keeps millis within 0 to 999 before 1970 as well: -1 ns becomes second -1 and 999 ms.
  const std::int64_t utcSeconds = floorDiv(nanos, kNanosPerSecond);
  const std::int64_t millis = (nanos - utcSeconds * kNanosPerSecond) / 1'000'000;
  const std::int64_t wall = utcSeconds + instant.offsetSeconds;
  const std::int64_t days = floorDiv(wall, 86400);
  const std::int64_t secondOfDay = wall - days * 86400;
  const CivilDate date = civilFromDays(days);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", date.year, date.month, date.day,
                                secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60, millis);
  if (instant.offsetSeconds == 0) {
    out += 'Z';
  } else {
    const std::int64_t offset = instant.offsetSeconds;
    const std::int64_t magnitude = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  }
  return out;
}

Result<Instant> ParseDateTime(std::string_view text) {
  // Empty text is not an error; it gives the default SysTime.
  if (text.empty()) return InUtc(SysTime{});
  Fields f;
  // The limit of 59 refuses a leap second, which IsDateTime accepts.
  if (!matchForms(text, f) || !inRange(f, 59)) {
    return Fail("parsing time {}: not a recognised date-time", Quote(text));
  }
  // Local time minus offset gives UTC: 02:00 at +02:00 is 00:00.
  const std::int64_t seconds =
      DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 + f.hour * 3600 +
      f.minute * 60 + f.second - f.offsetSeconds;
  std::int64_t total;
  // Signed 64-bit nanoseconds span about 292 years either side of 1970, so a four-digit year can
  // overflow here.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) || __builtin_add_overflow(total, f.nanos, &total)) {
    return Fail("parsing time {}: out of the supported range", Quote(text));
  }
  return Instant{SysTime{std::chrono::nanoseconds(total)}, f.offsetSeconds};
}

// Seconds and a zone are required, but the fraction may have any number of digits from one up.
bool IsDateTime(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!takeDate(c, f) || !c.TakeEither('T', 't')) return false;
  if (!c.Digits(2, f.hour) || !c.Take(':') || !c.Digits(2, f.minute) || !c.Take(':') || !c.Digits(2, f.second)) {
    return false;
  }
  std::size_t digits = 0;
  if (c.Take('.') && !c.Fraction(f.nanos, digits)) return false;
  const Zone zone = takeZone(c, f, /*allowLowerZ=*/true);
  // A leap second (60) is part of the grammar.
  return (zone == Zone::kUtc || zone == Zone::kColon) && c.AtEnd() && inRange(f, 60);
}

}  // namespace kestrane::common
