// RFC 3339 date-time text for instants: the API's written form (milliseconds, zone offset),
// the lenient reader for date-times that clients send, and a strict grammar check.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"

namespace kestrane::common {

// "2021-03-10T11:21:07.000Z": the wall time in the instant's zone, exactly three fractional
// digits (truncated), and "Z" for offset 0, else the offset as +hh:mm or -hh:mm (seconds of
// an offset are dropped).
std::string FormatDateTime(const Instant& instant);

// Reads the first of these forms that fits the whole text:
//   2006-01-02T15:04:05.000000-07:00    (also "Z" in place of the offset)
//   2006-01-02T15:04:05.000000-0700
//   2006-01-02T15:04:05.000-07:00
//   2006-01-02T15:04:05.000-0700
//   2006-01-02T15:04:05-07:00
//   2006-01-02T15:04:05.999999999-07:00 (one to nine fractional digits)
//   2006-01-02T15:04:05                 (no zone: UTC)
//   2006-01-02T15:04Z
//   2006-01-02T15:04                    (UTC)
//   2006-01-02 15:04:05                 (UTC)
//   2006-01-02                          (midnight UTC)
// The empty text reads as the Unix epoch in UTC. The instant keeps the text's offset.
// Fields must be in range (the day within its month, offsets below 24 hours), and the
// instant within what a 64-bit nanosecond count holds (years 1678 to 2261).
[[nodiscard]] Result<Instant> ParseDateTime(std::string_view text);

// Whether `text` is an RFC 3339 date-time: full-date "T" full-time with optional fraction
// and a "Z" or +hh:mm / -hh:mm zone, every field in range ("t" and "z" allowed, as the
// grammar allows them).
bool IsDateTime(std::string_view text);

}  // namespace kestrane::common
