// Instants with the zone offset they are shown in, and the conversions the store needs:
// the database's UTC text "YYYY-MM-DD HH:MM:SS" read back in the process's local zone.
// Pure apart from reading the process's time zone; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace kestrane::common {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time together with the offset of the zone it belongs to (seconds east of UTC).
// Two instants are equal only when both the point and the offset are.
struct Instant {
  SysTime utc{};
  std::int32_t offsetSeconds = 0;

  bool operator==(const Instant&) const = default;
};

// The offset of the process's local zone at `t` (daylight saving included).
std::int32_t LocalOffsetAt(SysTime t);

// `t` shown in the process's local zone.
Instant InLocalZone(SysTime t);

// `t` shown in UTC.
Instant InUtc(SysTime t);

// Parses the database's "YYYY-MM-DD HH:MM:SS" text (optionally with a fraction of a second,
// or 'T' in place of the blank) as UTC and returns it in the local zone.
[[nodiscard]] Result<Instant> ParseDatabaseTime(std::string_view text);

// Days since 1970-01-01 for a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);

}  // namespace kestrane::common
