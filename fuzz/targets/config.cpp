// Fuzz target: the configuration decoder and the concurrency rules built from what it
// decodes, as start-up builds them. Each value that did not fit names its line, and every rule
// must match its own tag.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "config/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Decoded decoded = Decode(text);
  if (const auto error = decoded.error()) KESTRANE_FUZZ_CHECK(!error->message.empty());
  if (decoded.syntaxError) KESTRANE_FUZZ_CHECK(decoded.unfit.empty());
  for (const std::string& unfit : decoded.unfit) KESTRANE_FUZZ_CHECK(unfit.starts_with("line "));

  Config& config = decoded.config;
  TagLimits none;
  TagLimits* tags = config.Concurrency.Tags ? &*config.Concurrency.Tags : &none;
  Override(config.Concurrency.Rules, MakeConcurrencyRules(config.Concurrency.Limits.Total, tags));
  std::vector<std::string> active;
  for (const auto& rule : config.Concurrency.Rules) {
    KESTRANE_FUZZ_CHECK(Match(*rule, rule->Tag));
    active.push_back(rule->Tag);
  }
  for (const std::string& tag : active) {
    const std::string taskTags[] = {tag, std::string(kTotalTag)};
    static_cast<void>(Allows(config.Concurrency.Rules, taskTags, active));
  }
  static_cast<void>(kestrane::common::FormatDuration(config.Timeouts.Process.Execution));
  return 0;
}
