/*
 * Reads typed values out of a unit's property map and derives decisions from them. The readers
 * never fail: stringProperty gives nothing and intProperty gives 0 for a property that is absent
 * or of another type, and mainProcessRunning builds on those defaults. exitOutcome works on plain
 * values and first settles the exit code, from which the status then follows.
 */
#include "scheduler/unit_state.h"

#include <fmt/format.h>

#include "models/process.h"
#include "scheduler/primitives.h"

namespace kestrane::scheduler {

std::string formatValue(const PropertyValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<other>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

std::optional<std::string> stringProperty(const UnitProperties& properties, std::string_view name) {
  auto it = properties.find(std::string(name));
  if (it == properties.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return std::nullopt;
}

std::int64_t intProperty(const UnitProperties& properties, std::string_view name) {
  auto it = properties.find(std::string(name));
  if (it == properties.end()) return 0;
  return std::visit(
      [](const auto& v) -> std::int64_t {
        using T = std::decay_t<decltype(v)>;
        // bool counts as integral in C++, so it is excluded by name and gives 0.
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<std::int64_t>(v);
        } else {
          return 0;
        }
      },
      it->second);
}

bool mainProcessRunning(const UnitProperties& properties) {
  // Absent numbers read as 0, so an empty property map counts as running.
  return intProperty(properties, "ExecMainCode") == 0 || stringProperty(properties, "SubState") == "running" ||
         intProperty(properties, "ExecMainPID") == 0;
}

ExitOutcome exitOutcome(std::int32_t code, std::int32_t status, std::string_view result, int systemdVersion) {
  ExitOutcome outcome;
  if (code == 1) {
    outcome.exitCode = status;
  } else if (code == 2) {
    // Code 2 with status 9 gives -9. Widening before the negation keeps it from overflowing.
    outcome.exitCode = -static_cast<std::int64_t>(status);
  } else {
    outcome.unexpectedCode = true;
    // Code 3 with status 11 gives -111.
    outcome.exitCode = -(static_cast<std::int64_t>(status) + 100);
  }
  // Must come before the sign tests: without native time-outs 124 would otherwise end as a failure
  // and -9 as stopped, which is what they mean when systemd supports time-outs.
  if (result == "timeout" ||
      (!systemdSupportsTimeouts(systemdVersion) && (outcome.exitCode == 124 || outcome.exitCode == -9))) {
    outcome.status = models::ProcessStatus::kTimeout;
  } else if (outcome.exitCode < 0) {
    outcome.status = models::ProcessStatus::kStopped;
  } else if (outcome.exitCode > 0) {
    outcome.status = models::ProcessStatus::kFailure;
  } else {
    outcome.status = models::ProcessStatus::kSuccess;
  }
  return outcome;
}

}  // namespace kestrane::scheduler
