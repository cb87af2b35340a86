// limitexec's command line: --timeout S, --stop-timeout S (seconds with an optional
// fraction, empty or zero for no limit), --stdin P, --stdout P, --stderr P, "--", then the
// command words. Used by limitexec's main. Pure; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kestrane::limitexec {

struct LimitOptions {
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::chrono::nanoseconds> stopTimeout;
  std::string stdinPath, stdoutPath, stderrPath;  // empty: inherited stream
  std::vector<std::string> command;
};

// "15.0", "0.1", "1200", ".5": a non-negative decimal number of seconds (fraction cut at
// 1 ns); "" and zero give no limit.
[[nodiscard]] Result<std::optional<std::chrono::nanoseconds>> ParseSeconds(const std::string& text);

[[nodiscard]] Result<LimitOptions> ParseLimitOptions(const std::vector<std::string>& args);

}  // namespace kestrane::limitexec
