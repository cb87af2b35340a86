// Fuzz target: the duration parser. Whatever it reads must print back to text that reads as
// the same duration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/duration.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::common;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseDuration(text);
  if (!parsed) return 0;
  const auto again = ParseDuration(FormatDuration(*parsed));
  KESTRANE_FUZZ_CHECK(again.has_value());
  KESTRANE_FUZZ_CHECK(*again == *parsed);
  return 0;
}
