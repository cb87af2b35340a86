/*
 * Turns tool runs and bus reads into results whose errors can be shown as they are. Commands go
 * through systemdRun, while the version query reads the tool's standard output itself. Property
 * reads need a bus published beforehand, and a closed one goes to the fatal hook through busLost.
 */
#include "scheduler/unit_control.h"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/text.h"
#include "logger/logger.h"

namespace kestrane::scheduler {

UnitControl::UnitControl(ToolRunner& tools)
    : tools_(tools), fatal_([](const std::string& line) { logger::Err.Fatal("{}", line); }) {}

Status UnitControl::systemdRun(const std::vector<std::string>& args) {
  ToolRun run = tools_.Run(args, false);
  if (!run.error) return {};
  const std::string_view text = common::TrimSpace(run.err);
  if (text.empty()) return Fail(*run.error);
  // For example "exit status 1 (no such unit)", with the tool's own text in the brackets.
  return Fail("{} ({})", *run.error, text);
}

Status UnitControl::cleanupUnit(const std::string& unitName) { return systemdRun({"cleanup", unitName}); }

int UnitControl::fetchSystemdVersion() {
  ToolRun run = tools_.Run({"version"}, true);
  if (run.error) {
    logger::Err("Cannot detect systemd version: {} {}", *run.error,
                run.exitedNonZero ? fmt::format("({})", run.err) : std::string());
    return 0;
  }
  auto parsed = common::ParseInt64(common::TrimSpace(run.out));
  // The result is an int, so a number beyond its range is refused, not cut.
  if (!parsed || parsed->clamped || parsed->value > std::numeric_limits<int>::max() ||
      parsed->value < std::numeric_limits<int>::min()) {
    logger::Err("Cannot parse systemd version: {} ({})", parsed ? "value out of range" : "invalid syntax", run.out);
    return 0;
  }
  logger::Info("Detected systemd version is {}", parsed->value);
  return static_cast<int>(parsed->value);
}

Result<UnitProperties> UnitControl::fetchUnitProperties(const std::string& unitName,
                                                        const std::vector<std::string>& wanted) {
  // Loaded once, so that the null test and the call see the same pointer.
  UnitBus* bus = this->bus();
  if (bus == nullptr) return Fail("Cannot fetch '{}' unit properties: dbus connection is not set up yet", unitName);
  auto properties = bus->GetAll(unitName);
  if (!properties) {
    // The hook may be replaced by one that returns, so the failure below is still needed.
    if (properties.error().kind == ErrorKind::kBusClosed) busLost(properties.error());
    return Fail("Cannot fetch '{}' unit properties: {}", unitName, properties.error());
  }
  // A set, so that the names come out sorted and without repeats: "map[A:true B:true]".
  std::set<std::string> missing;
  for (const std::string& name : wanted) {
    if (!properties->contains(name)) missing.insert(name);
  }
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : " ") + name + ":true";
    return Fail("Some '{}' unit properties are missing: map[{}]", unitName, names);
  }
  return properties;
}

void UnitControl::busLost(const Error& error) {
  fatal_(fmt::format("kestrane exits to restart due to dbus error: {}", error));
}

}  // namespace kestrane::scheduler
