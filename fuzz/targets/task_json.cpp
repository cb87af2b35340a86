// Fuzz target: the Task JSON reader and the task's validation. A task read from any text
// must validate without fault, be read the same whether trailing data is refused or ignored,
// and write a JSON text that reads back to a task with the same JSON text and the same verdict.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "models/task.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::models;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lenient = ReadTask(text, TrailingData::kIgnore);
  const auto strict = ReadTask(text, TrailingData::kReject);
  if (strict) {
    KESTRANE_FUZZ_CHECK(lenient.has_value());
    KESTRANE_FUZZ_CHECK(*lenient == *strict);
  }
  if (!lenient) return 0;
  const bool valid = !Validate(*lenient).has_value();
  const std::string written = WriteJSON(*lenient);
  const auto reread = ReadTask(written);
  KESTRANE_FUZZ_CHECK(reread.has_value());
  KESTRANE_FUZZ_CHECK(WriteJSON(*reread) == written);
  const bool rereadValid = !Validate(*reread).has_value();
  KESTRANE_FUZZ_CHECK(rereadValid == valid);
  return 0;
}
