// Recovery from an earlier run that ended at any point of a try: adopts units of claimed tasks
// that already run, finishes completions cut short between their two writes, ends the tries
// of stopped tasks, unloads units of ended processes, and records launches the store did not
// take. Called by the executor's start (all but the last), by the probe (the last) and by the
// garbage collector's run (the unload). Any thread, one call at a time each.
#pragma once

#include <optional>
#include <string>

#include "common/duration.h"
#include "files/files.h"
#include "scheduler/completion.h"
#include "scheduler/launcher.h"
#include "scheduler/platform.h"
#include "scheduler/unit_control.h"
#include "storage/storage.h"

namespace kestrane::scheduler {

class Recovery {
 public:
  // How adoption waits for a start left running by the killed previous run.
  static constexpr common::Duration kOrphanedStartBound = std::chrono::minutes(1);

  // Every collaborator must outlive the recovery; `triggerLoop` wakes the task loop once a
  // released claim may be taken again.
  Recovery(storage::Storage& store, const files::RuntimeFiles& files, UnitControl& units, ToolRunner& tools,
           Completion& completion, Launcher& launcher, std::function<void()> triggerLoop);

  // Units of claimed tasks whose process already runs (the service died between the unit's
  // start and the "started" update: the process reads "new", or "started") become
  // "started" with their task "processing" and are checked; returns how many. The others are
  // left to RetryClaimedTasks. A "new" process's unit is looked up only once no start of it
  // from the killed run is left (ToolRunner::WaitForOrphanedStarts).
  int adoptStartedUnits();
  // Tasks left "processing" although every process of theirs has ended (the service died
  // between the two writes of a completion: process, then task) get the status their last
  // process gives them; returns how many. Nothing else would ever end them.
  int finishInterruptedCompletions();
  // Tries left unfinished ("new" or "started") by tasks that are neither "claimed" nor
  // "processing" (a client stopped the task during the launch, and the service died before the
  // launch had stopped the unit) are ended: their unit is stopped if it still runs and the
  // process recorded "stopped"; returns how many. Nothing else would end them, and they hold
  // their task's tags. As in adoption, a "new" process's unit is looked at only once no start
  // of it from the killed run is left.
  int stopTriesOfStoppedTasks();
  // Units of this service whose process has ended or is gone from the store (the service died
  // between recording a completion and unloading the unit, or the try was recorded as ended
  // by another than its completion check) are unloaded; returns how many. Costs one read of
  // systemd's loaded units and one store read per unit of this service among them.
  int unloadUnitsOfEndedProcesses();
  // Records what launches could not (part of the probe): the claim of a task whose process row
  // could not be created is released, a failed start that could not be completed is completed.
  void recordUnrecordedLaunches();

 private:
  // For a "new" process: waits until no start of its unit from the killed run is left
  // (logged when one outlasts kOrphanedStartBound).
  void waitForOrphanedStart(const models::Process& process, files::TaskFiles& files, const std::string& prefix);
  // After waitForOrphanedStart: whether the process's unit is loaded, writing its main PID to
  // the process's file when it is (the launch cut short may not have); nothing when the unit
  // cannot be read (logged).
  std::optional<bool> recordUnitPid(const models::Process& process, files::TaskFiles& files, const std::string& prefix);

  storage::Storage& store_;
  const files::RuntimeFiles& files_;
  UnitControl& units_;
  ToolRunner& tools_;
  Completion& completion_;
  Launcher& launcher_;
  const std::function<void()> triggerLoop_;
};

}  // namespace kestrane::scheduler
