#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>

#include "common/duration.h"
#include "common/file_content.h"
#include "logger/logger.h"

namespace kestrane::config {

using namespace std::chrono_literals;

namespace {

// A configuration file is a few hundred bytes; the bound keeps a path that names an endless
// device (say /dev/zero) from holding up start-up and exhausting memory.
constexpr std::size_t kMaxFileSize = 16 << 20;

// The file's tag limits, with "__TOTAL__" forced to the configured total, replace the
// default rules of the same tags and add rules for the others.
void applyTagLimits(Config& config) {
  TagLimits empty;
  TagLimits* tags = config.Concurrency.Tags ? &*config.Concurrency.Tags : &empty;
  Override(config.Concurrency.Rules, MakeConcurrencyRules(config.Concurrency.Limits.Total, tags));
}

// Only the first retention period shorter than the clean-up period is reported.
void warnAboutCleanupPeriod(const GCTimeouts& gc) {
  struct Retention {
    const char* key;
    common::Duration value;
  } retentions[] = {
      {"successful", gc.Successful},
      {"failed", gc.Failed},
      {"incomplete", gc.Incomplete},
  };
  for (const auto& retention : retentions) {
    if (retention.value < gc.CleanupPeriod) {
      logger::Warn("Config timeouts.gc.cleanupPeriod ({}) should be no larger than timeouts.gc.{} ({})",
                   common::FormatDuration(gc.CleanupPeriod), retention.key, common::FormatDuration(retention.value));
      return;
    }
  }
}

void warnAboutDisabledParts(const DisableSection& disable) {
  if (disable.API) logger::Warn("Config has disabled API (disable.api)");
  if (disable.Execution) logger::Warn("Config has disabled execution engine (disable.execution)");
  if (disable.Probing) logger::Warn("Config has disabled process probing (disable.probing)");
  if (disable.GC) logger::Warn("Config has disabled DB objects and runtime files garbage collection (disable.gc)");
}

}  // namespace

Config Defaults() {
  Config config;
  config.Concurrency.Limits.Total = 100;
  TagLimits defaultTags = {{"event_handler", 5}, {"long_task", -1}, {"daily_maintenance", -1}};
  config.Concurrency.Rules = MakeConcurrencyRules(config.Concurrency.Limits.Total, &defaultTags);
  config.Timeouts.GC.Successful = 24h;
  config.Timeouts.GC.Failed = 168h;
  config.Timeouts.GC.Incomplete = 168h;
  config.Timeouts.GC.CleanupPeriod = 1h;
  config.Timeouts.Process.Stop = 15s;
  config.Timeouts.Process.Execution = 20min;
  config.Timeouts.Process.ProbePeriod = 1min;
  config.Tools.Dir = std::string(kDefaultToolsDir);
  return config;
}

Config Load(const std::string& path) {
  std::string content;
  if (auto read = common::ReadWholeFile(path, ErrorKind::kConfig, kMaxFileSize)) {
    content = std::move(*read);
  } else if (read.error().errnum == ENOENT) {
    logger::Info("Config yaml is missing, defaults are used: {}", read.error());
  } else {
    logger::Err("Config yaml reading failed, defaults are used: {}", read.error());
  }

  Decoded decoded = Decode(content);
  if (auto error = decoded.error()) logger::Err("Config yaml decoding failed, defaults are used: {}", *error);
  Config config = std::move(decoded.config);

  applyTagLimits(config);
  warnAboutCleanupPeriod(config.Timeouts.GC);
  warnAboutDisabledParts(config.Disable);
  return config;
}

}  // namespace kestrane::config
