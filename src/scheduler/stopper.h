// Stop and liveness of a process's unit: whether its main process still runs, and stopping and
// unloading it. Called by the API threads (through scheduler.h) and by the completion check
// when a stopped task's unit has just started. Any thread.
#pragma once

#include "models/process.h"
#include "scheduler/scheduler.h"
#include "scheduler/unit_control.h"

namespace kestrane::scheduler {

class Stopper {
 public:
  // `units` must outlive the stopper.
  explicit Stopper(UnitControl& units) : units_(units) {}

  // Not alive when the unit is not loaded; an error when its properties cannot be read.
  [[nodiscard]] Liveness IsAlive(const models::Process& process);
  // Stops and unloads the unit when it is alive: `stopped` says it was alive, `error` why the
  // liveness test or the stop failed (an unload failure is only logged).
  [[nodiscard]] StopOutcome StopProcess(const models::Process& process);

 private:
  UnitControl& units_;
};

}  // namespace kestrane::scheduler
