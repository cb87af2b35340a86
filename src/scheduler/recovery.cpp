/*
 * Brings the store back into line with systemd after a run that was cut short. The passes read
 * task or process rows, or systemd's loaded units, compare the recorded status with what the other
 * side shows, and then update the store, queue a check, stop a try or unload a unit. Adoption and
 * the stopping of tries both look at a unit through recordUnitPid, which first waits for a
 * leftover start. In these passes an item that fails is logged and skipped, while a list that
 * cannot be read ends its pass.
 */
#include "scheduler/recovery.h"

#include <algorithm>

#include <fmt/format.h>

#include "logger/logger.h"
#include "scheduler/primitives.h"
#include "scheduler/unit_state.h"
#include "storage/claiming.h"
#include "storage/processes.h"
#include "storage/query.h"
#include "storage/tasks.h"

namespace kestrane::scheduler {

Recovery::Recovery(storage::Storage& store, const files::RuntimeFiles& files, UnitControl& units, ToolRunner& tools,
                   Completion& completion, Launcher& launcher, std::function<void()> triggerLoop)
    : store_(store),
      files_(files),
      units_(units),
      tools_(tools),
      completion_(completion),
      launcher_(launcher),
      triggerLoop_(std::move(triggerLoop)) {}

namespace {

// Runs `visit(task, processes)` for each task of `status` with its processes, in a start-up
// pass: a list of tasks that cannot be read ends the pass with "<pass> failed: ...", the
// processes of a task that cannot be read skip it with "task=... trace=... <taskStep> failed: ...".
template <typename Visit>
void forEachTaskWithProcesses(storage::Storage& store, models::TaskStatus status, std::string_view pass,
                              std::string_view taskStep, Visit&& visit) {
  // The whole list is read before the first visit, so a visit may move its task to another status
  // without changing which tasks are visited.
  auto tasks = storage::GetTasksByStatus(store, status);
  if (!tasks) {
    logger::Err("{} failed: {}", pass, tasks.error());
    return;
  }
  for (const models::Task& task : *tasks) {
    auto processes = storage::GetProcessesByTaskId(store, task.ID);
    if (!processes) {
      logger::Err("task={} trace={} {} failed: {}", task.ID, models::TraceOf(task), taskStep, processes.error());
      continue;
    }
    visit(task, *processes);
  }
}

}  // namespace

// Takes everything out of the launcher's list and puts back what the store refuses again, so a
// launch that cannot be recorded now is tried at the next call. A launch that has a process row is
// completed as failed; one without has its task's claim released.
void Recovery::recordUnrecordedLaunches() {
  std::vector<UnrecordedLaunch> pending = launcher_.unrecorded().TakeAll();
  bool released = false;
  for (UnrecordedLaunch& launch : pending) {
    // Starts as success. A release that answers false without an error leaves it so, and that
    // launch is dropped with no log line and no wake-up.
    Status recorded;
    if (launch.process) {
      recorded = storage::CompleteProcess(store_, *launch.process, models::ProcessStatus::kFailure);
    } else if (auto release = storage::ReleaseClaimedTask(store_, launch.task.ID); !release) {
      recorded = std::unexpected(release.error());
    } else if (*release) {
      logger::Info("task={} trace={} Claim released for another try: its launch could not be recorded", launch.task.ID,
                   models::TraceOf(launch.task));
      released = true;
    }
    if (!recorded) launcher_.unrecorded().Add(std::move(launch));
  }
  // One wake-up after the loop serves all released claims, and by then each release is already in
  // the store.
  if (released) triggerLoop_();
}

void Recovery::waitForOrphanedStart(const models::Process& process, files::TaskFiles& files,
                                    const std::string& prefix) {
  // A unit not loaded yet may still be on its way: the tool of the killed run may outlive it.
  const std::string unit = getUnitName(process.ID);
  // The status is tested first, so a "started" process costs no wait. The bound applies to each
  // process, not to the pass: three "new" processes whose starts hang can hold a pass for about
  // three minutes. Running out of time is only logged, and the caller then goes by what the unit
  // shows at that moment.
  if (models::StatusOf(process) == models::ProcessStatus::kNew &&
      !tools_.WaitForOrphanedStarts(unit, files.Stdout.GetFilePath(), kOrphanedStartBound)) {
    logger::Err("{} A start of '{}' systemd unit from before the restart still runs after {}", prefix, unit,
                common::FormatDuration(kOrphanedStartBound));
  }
}

std::optional<bool> Recovery::recordUnitPid(const models::Process& process, files::TaskFiles& files,
                                            const std::string& prefix) {
  // The wait must come before the read. Properties fetched while a start is still under way could
  // say "not loaded" for a unit that appears a moment later, and its process would be passed over.
  waitForOrphanedStart(process, files, prefix);
  auto properties = units_.fetchUnitProperties(getUnitName(process.ID), {"LoadState", "ExecMainPID"});
  if (!properties) {
    logger::Err("{} Cannot fetch process properties: {}", prefix, properties.error());
    return std::nullopt;
  }
  // systemd answers property reads for units it does not know as well, with a LoadState such as
  // "not-found", so a successful read alone does not show that the unit exists.
  if (stringProperty(*properties, "LoadState") != "loaded") return false;
  Launcher::keepPid(files, intProperty(*properties, "ExecMainPID"), prefix);
  return true;
}

int Recovery::adoptStartedUnits() {
  int adopted = 0;
  forEachTaskWithProcesses(
      store_, models::TaskStatus::kClaimed, "Adoption of units of claimed tasks", "Adoption of running units",
      [&](const models::Task& task, const std::vector<models::Process>& processes) {
        for (const models::Process& process : processes) {
          // The "started" update writes process and task together, so a launch cut short leaves its
          // process "new"; a "started" process of a claimed task (a store whose rows were written
          // one at a time) may well have its unit running too.
          if (!models::IsUnfinished(process)) continue;
          const std::string unit = getUnitName(process.ID);
          const auto prefix = fmt::format("task={} process={} trace={}", task.ID, process.ID, models::TraceOf(task));
          files::TaskFiles taskFiles = files_.NewRuntimeFiles(task.ID);
          taskFiles.SetProcessId(process.ID);
          // Comparing the optional with true skips both false (not loaded) and nothing (not
          // readable); the claim then stays as it is. Being loaded is enough for adoption, so a
          // unit whose main process has already ended but which is still loaded is adopted too.
          if (recordUnitPid(process, taskFiles, prefix) != true) continue;
          // "started" is recorded before the check is queued, so the completion worker does not
          // meet a process that still reads "new" here. If recording fails, no check is queued and
          // the unit is not counted.
          if (auto started = launcher_.recordStarted(process); !started) {
            logger::Err("{} {}", prefix, started.error());
            continue;
          }
          logger::Info("{} Adopted '{}' systemd unit started before the restart", prefix, unit);
          completion_.addPendingProcessCheck(process.ID, "adoption of a running unit (adoptStartedUnits)");
          ++adopted;
        }
      });
  return adopted;
}

int Recovery::finishInterruptedCompletions() {
  int finished = 0;
  forEachTaskWithProcesses(
      store_, models::TaskStatus::kProcessing, "Completion of interrupted task status updates",
      "Completion of an interrupted task status update",
      [&](const models::Task& task, const std::vector<models::Process>& processes) {
        const bool unfinished = std::ranges::any_of(processes, models::IsUnfinished);
        // An unfinished process means the task's outcome is still open. The empty case must leave
        // here too, because the search for the last process below dereferences its result.
        if (processes.empty() || unfinished) return;
        // The highest ID counts as the last try, whatever order the rows came in. With process 7
        // ended "failure" and process 9 ended "success", the task becomes "success"; if 9 had
        // ended in any other way, "stopped" included, the task would become "failure".
        const models::Process& last = *std::max_element(processes.begin(), processes.end(),
                                                        [](const auto& a, const auto& b) { return a.ID < b.ID; });
        const models::TaskStatus status = models::StatusOf(last) == models::ProcessStatus::kSuccess
                                              ? models::TaskStatus::kSuccess
                                              : models::TaskStatus::kFailure;
        if (auto updated = storage::UpdateTaskStatusById(store_, task.ID, status); !updated) {
          logger::Err("task={} trace={} Completion of an interrupted task status update failed: {}", task.ID,
                      models::TraceOf(task), updated.error());
          return;
        }
        logger::Info(
            "task={} process={} trace={} Task status set to '{}' after its process ended '{}' before the restart",
            task.ID, last.ID, models::TraceOf(task), status, last.Status);
        ++finished;
      });
  return finished;
}

// Starts from the unfinished processes and looks up the task of each, since what marks these tries
// is a task status outside the active ones, not one particular status.
int Recovery::stopTriesOfStoppedTasks() {
  auto open = storage::GetUnfinishedProcesses(store_);
  if (!open) {
    logger::Err("Stop of unfinished tries of stopped tasks failed: {}", open.error());
    return 0;
  }
  int stopped = 0;
  for (const models::Process& process : *open) {
    auto found = storage::GetTaskById(store_, process.TaskID);
    if (!found) {
      logger::Err("task={} process={} Stop of an unfinished try failed: {}", process.TaskID, process.ID, found.error());
      continue;
    }
    // A claimed task's tries are adopted or released, a processing task's followed by the probe.
    if (!*found) continue;
    // A task status that StatusOf cannot map does not count as active, so the try of such a task
    // is stopped as well.
    if (const auto status = models::StatusOf(**found); status && models::IsActive(*status)) continue;
    const models::Task& task = **found;
    const auto prefix = fmt::format("task={} process={} trace={}", task.ID, process.ID, models::TraceOf(task));
    files::TaskFiles taskFiles = files_.NewRuntimeFiles(task.ID);
    taskFiles.SetProcessId(process.ID);
    // A unit that runs is this try's: its PID is kept, as for any run of the task.
    (void)recordUnitPid(process, taskFiles, prefix);
    logger::Info("{} The task is '{}' but its try was left '{}' before the restart: stopping it", prefix, task.Status,
                 process.Status);
    // Reached even when the unit was not loaded or could not be read, since the process row still
    // has to be ended. The count is of tries handed to stopTry, whose outcome is not seen here.
    completion_.stopTry(process);
    ++stopped;
  }
  return stopped;
}

int Recovery::unloadUnitsOfEndedProcesses() {
  UnitBus* bus = units_.bus();
  // Without a bus there are no units to list, so the pass ends quietly with 0.
  if (bus == nullptr) return 0;
  auto names = bus->ListUnitNames();
  if (!names) {
    logger::Err("Cannot list systemd units: {}", names.error());
    return 0;
  }
  int unloaded = 0;
  for (const std::string& unit : *names) {
    // The name is the only link from a unit to its process: "run-orvex-task-42.service" gives 42,
    // while a name such as "ssh.service" gives an error and is skipped without a log line.
    auto processId = getProcessIdFromUnitName(unit);
    if (!processId) continue;
    // The row is read after the units were listed, so each unit is judged by a status at least as
    // recent as its listing. When the read fails the unit stays loaded, as its process may be
    // unfinished and its state still needed.
    auto processes = storage::GetProcessesById(store_, *processId);
    if (!processes) {
      logger::Err("process={} Cannot read the process of '{}' systemd unit: {}", *processId, unit, processes.error());
      continue;
    }
    // Processes still "new" or "started" are followed by adoption, the probe and the worker.
    if (processes->size() == 1 && models::IsUnfinished(processes->front())) continue;
    if (auto cleaned = units_.cleanupUnit(unit); !cleaned) {
      logger::Err("process={} Failed to unload '{}' unit: {}", *processId, unit, cleaned.error());
      continue;
    }
    logger::Info("process={} Unloaded '{}' systemd unit, left loaded after its process ended", *processId, unit);
    ++unloaded;
  }
  return unloaded;
}

}  // namespace kestrane::scheduler
