/*
 * Converts database text to instants and finds zone offsets. ParseDatabaseTime checks the fields
 * at their fixed positions, gets a day count from DaysFromCivil, adds the time of day and fraction
 * as UTC, then has InLocalZone attach the offset in force at that moment.
 */
#include "common/time.h"

#include <ctime>

#include "common/text.h"

namespace kestrane::common {

std::int32_t LocalOffsetAt(SysTime t) {
  // Floor keeps instants before 1970 in their own second: -0.5 s becomes -1, not 0.
  std::time_t seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

Instant InLocalZone(SysTime t) { return Instant{t, LocalOffsetAt(t)}; }

Instant InUtc(SysTime t) { return Instant{t, 0}; }

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so a leap day comes last and January and February belong to the
  // previous year. For 1970-01-01: year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097
  // + 135080 - 719468 = 0.
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Result<Instant> ParseDatabaseTime(std::string_view text) {
  auto bad = [&] { return Fail("parsing time {}: not a database date-time", Quote(text)); };
  auto digits = [&](std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + count; i++) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test must precede the direct indexing from text[4] on.
  if (!digits(0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
      !digits(8, 2, day) || (text[10] != ' ' && text[10] != 'T') || !digits(11, 2, hour) || text[13] != ':' ||
      !digits(14, 2, minute) || text[16] != ':' || !digits(17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return bad();
  std::int64_t nanos = 0;
  std::size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    pos++;
    std::int64_t scale = 100'000'000;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // ".5" adds 500000000; after nine digits scale is 0, so further digits are accepted but add
      // nothing.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  if (pos < text.size() && text[pos] == 'Z') pos++;
  if (pos != text.size()) return bad();

  std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  SysTime t{std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)};
  return InLocalZone(t);
}

}  // namespace kestrane::common
