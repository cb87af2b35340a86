/*
 * Tests whether a process's unit still runs and stops it on request. StopProcess relies on IsAlive
 * and acts only on a unit reported alive, first stopping it through systemdRun and then unloading
 * it.
 */
#include "scheduler/stopper.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "scheduler/primitives.h"
#include "scheduler/unit_state.h"

namespace kestrane::scheduler {

Liveness Stopper::IsAlive(const models::Process& process) {
  auto properties =
      units_.fetchUnitProperties(getUnitName(process.ID), {"ExecMainCode", "ExecMainPID", "SubState", "LoadState"});
  if (!properties) return {false, Error{fmt::format("Cannot fetch process properties: {}", properties.error())}};
  // A unit that is not loaded is a plain "not alive" without an error, unlike a failed read, which
  // leaves the answer unknown.
  if (stringProperty(*properties, "LoadState") != "loaded") return {false, std::nullopt};
  return {mainProcessRunning(*properties), std::nullopt};
}

StopOutcome Stopper::StopProcess(const models::Process& process) {
  const std::string unit = getUnitName(process.ID);
  const Liveness liveness = IsAlive(process);
  if (liveness.error) {
    logger::Err("task={} process={} IsAlive failed during StopProcess ('{}' unit): {}", process.TaskID, process.ID,
                unit, *liveness.error);
  }
  // Covers two cases: a unit that is not running returns no error, and a failed test passes its
  // error on without trying a stop.
  if (!liveness.alive) return {false, liveness.error};
  if (auto stopped = units_.systemdRun({"stop", unit}); !stopped) {
    // `stopped` is true here although the stop failed, so callers must look at `error` too.
    return {true, Error{fmt::format("Failed to stop the process unit '{}': {}", unit, stopped.error())}};
  }
  // The process has already been stopped, so a failed unload is only logged and the outcome stays
  // a success.
  if (auto cleaned = units_.cleanupUnit(unit); !cleaned) {
    logger::Err("task={} process={} Failed to unload '{}' unit during StopProcess: {}", process.TaskID, process.ID,
                unit, cleaned.error());
  }
  logger::Debug("task={} process={} Process was stopped by Kestrane", process.TaskID, process.ID);
  return {true, std::nullopt};
}

}  // namespace kestrane::scheduler
