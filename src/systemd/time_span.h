// systemd's time-span notation ("20m0s", "1.5ms", "1h 2min", "infinity"), as read for
// RuntimeMaxSec= and TimeoutStopSec=. Used by the starter (-p values) and unithost. Pure; any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "common/error.h"

namespace kestrane::systemd {

// The value systemd sends for "infinity".
inline constexpr std::uint64_t kInfinityUsec = std::numeric_limits<std::uint64_t>::max();

// Parses a sum of decimal numbers (an optional fraction included), each followed by an
// optional unit: us/usec/µs, ms/msec, s/sec/second(s), m/min/minute(s), h/hr/hour(s),
// d/day(s), w/week(s), M/month(s), y/year(s); a number without unit means seconds. Blanks
// between parts are optional. Fractions are cut at 1 µs. "infinity" gives kInfinityUsec.
// Refused: empty text, signs other than a leading "+", unknown units, "5.", overflow.
[[nodiscard]] Result<std::uint64_t> ParseTimeSpanUsec(std::string_view text);

}  // namespace kestrane::systemd
