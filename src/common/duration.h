// Durations in the hours-minutes-seconds text form ("1h0m0s", "15s", "1.5s", "250ms", "0s"),
// used by the configuration file and by every log line that prints a duration.
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kestrane::common {

// Signed 64-bit nanosecond count, the one duration type of the service.
using Duration = std::chrono::nanoseconds;

// "1h0m0s", "24h0m0s", "1m30s", "1.5s", "250ms", "1.5µs", "10ns", "0s", "-2s".
std::string FormatDuration(Duration d);

// Parses a sequence of signed decimal numbers with units ns, us (µs), ms, s, m or h:
// "24h", "1h30m", "2.5s", "500ms", "-1.5h". A bare number (other than "0") has no unit
// and is refused; there is no day unit.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view text);

}  // namespace kestrane::common
