// A unit's D-Bus properties as this system reads them, and the decisions taken from them:
// whether its main process still runs, and the exit code and final status of a process whose
// unit has ended. Used by the completion check and by IsAlive. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "models/status.h"

namespace kestrane::scheduler {

// A property value: the basic D-Bus types, or `std::monostate` for any other type.
using PropertyValue =
    std::variant<std::monostate, std::string, bool, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double>;
using UnitProperties = std::map<std::string, PropertyValue>;

// The value's natural text form: the string itself, the number in decimal, "<other>" otherwise.
std::string formatValue(const PropertyValue& value);

// The string value of `name`, or nothing when absent or of another type.
std::optional<std::string> stringProperty(const UnitProperties& properties, std::string_view name);
// The integer value of `name` (any integer type), 0 when absent or of another type.
std::int64_t intProperty(const UnitProperties& properties, std::string_view name);

// The main process still runs (or has not started yet): ExecMainCode 0, SubState "running"
// or ExecMainPID 0.
bool mainProcessRunning(const UnitProperties& properties);

struct ExitOutcome {
  std::int64_t exitCode = 0;
  models::ProcessStatus status = models::ProcessStatus::kSuccess;  // a final status
  bool unexpectedCode = false;                                     // ExecMainCode was neither 1 (exited) nor 2 (killed)
};

// Exit code from ExecMainCode/ExecMainStatus (status; minus the signal; -(status + 100)) and
// the final status, first match wins: "timeout" when Result is "timeout", or without native
// time-outs (limitexec's form) when the exit code is 124 or -9; "stopped" for a negative exit
// code, "failure" for a positive one, "success" for 0.
ExitOutcome exitOutcome(std::int32_t code, std::int32_t status, std::string_view result, int systemdVersion);

}  // namespace kestrane::scheduler
