// Fuzz target: the RFC 3339 reader and checker. An instant read from any text must print as a
// valid date-time that reads back as the same instant cut to milliseconds, in the same offset.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/rfc3339.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::common;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static_cast<void>(IsDateTime(text));
  const auto parsed = ParseDateTime(text);
  if (!parsed) return 0;
  const std::string written = FormatDateTime(*parsed);
  KESTRANE_FUZZ_CHECK(IsDateTime(written));
  const auto again = ParseDateTime(written);
  KESTRANE_FUZZ_CHECK(again.has_value());
  KESTRANE_FUZZ_CHECK(again->offsetSeconds == parsed->offsetSeconds);
  KESTRANE_FUZZ_CHECK(again->utc == std::chrono::floor<std::chrono::milliseconds>(parsed->utc));
  return 0;
}
