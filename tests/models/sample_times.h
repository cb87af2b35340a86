// Fixed instants for the record tests. Test-only.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/time.h"

namespace kestrane::models {

// 2021-03-10T11:21:07Z
inline constexpr std::int64_t kSample = 1615375267;

// The instant `unixSeconds` (plus `fraction`) shown at the zone offset `offset` seconds.
inline common::Instant at(std::int64_t unixSeconds, std::int32_t offset, std::chrono::milliseconds fraction = {}) {
  return common::Instant{common::SysTime{std::chrono::seconds(unixSeconds) + fraction}, offset};
}

}  // namespace kestrane::models
