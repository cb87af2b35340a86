// The configuration record, loaded from the YAML file at start-up. `Load` runs once on the main
// thread before any other thread exists; main keeps the record it gives read-only afterwards and
// hands it by reference to the components that read it, from any thread. `Decode` is pure and
// may run anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "config/concurrency_rules.h"

namespace kestrane::config {

inline constexpr std::string_view kDefaultToolsDir = "/usr/local/lumo/admin/bin";

struct LimitsSection {
  std::int64_t Total = 0;
};

struct ConcurrencySection {
  LimitsSection Limits;
  // The file's tag limits; absent when the file gives none. After Load it also holds
  // "__TOTAL__" = Limits.Total.
  std::optional<TagLimits> Tags;
  // The effective rules: the defaults, overridden and extended by Tags.
  ConcurrencyRules Rules;
};

struct GCTimeouts {
  common::Duration Successful{};
  common::Duration Failed{};
  common::Duration Incomplete{};
  common::Duration CleanupPeriod{};
};

struct ProcessTimeouts {
  common::Duration Stop{};
  common::Duration Execution{};
  common::Duration ProbePeriod{};
};

struct TimeoutsSection {
  GCTimeouts GC;
  ProcessTimeouts Process;
};

struct DisableSection {
  bool API = false;
  bool Execution = false;
  bool Probing = false;
  bool GC = false;
};

struct LogSection {
  // Empty unless the file names a level.
  std::string Level;
};

struct ToolsSection {
  // Where unitspawn and limitexec live.
  std::string Dir;
};

struct MetricsSection {
  // "host:port" of a TCP listener that serves GET /metrics alone, for a Prometheus server;
  // empty: none (the API socket serves /metrics either way).
  std::string Listen;
};

struct DocsSection {
  // Serve /docs with the documentation viewer carried in the binary instead of the default
  // page, whose viewer comes from public content-delivery networks.
  bool Bundled = false;
};

struct Config {
  ConcurrencySection Concurrency;
  TimeoutsSection Timeouts;
  DisableSection Disable;
  LogSection Log;
  ToolsSection Tools;
  MetricsSection Metrics;
  DocsSection Docs;
};

// A fresh record with every built-in default, including the default concurrency rules
// event_handler 5, long_task -1, daily_maintenance -1 and "__TOTAL__" 100.
Config Defaults();

// The file at `path` over the defaults, with the effective concurrency rules built; logs what
// the operator should know: a missing file (info), a file that cannot be read or decoded
// (error), a clean-up period longer than a retention period and every disabled part
// (warnings). Never fails: whatever cannot be used keeps its default. Main loads the
// configuration once at start-up and hands it to the components that read it.
[[nodiscard]] Config Load(const std::string& path);

// The outcome of decoding a configuration text over the defaults.
struct Decoded {
  // The defaults with every value of the text that fitted its field. Concurrency.Rules are
  // still the default rules; Load merges Concurrency.Tags into them.
  Config config;
  // Set when the text is not valid YAML; then nothing of it was applied.
  std::optional<std::string> syntaxError;
  // Values that did not fit their field, in file order, each "line N: ..."; each of those
  // fields kept its default (a tag whose limit did not fit is left out).
  std::vector<std::string> unfit;

  // The decoding error as logged after "Config yaml decoding failed, defaults are used: ",
  // or nothing when the whole text was usable.
  std::optional<Error> error() const;
};

Decoded Decode(std::string_view yaml);

}  // namespace kestrane::config
