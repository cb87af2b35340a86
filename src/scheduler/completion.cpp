#include "scheduler/completion.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "scheduler/launcher.h"
#include "scheduler/unit_state.h"
#include "storage/processes.h"

namespace kestrane::scheduler {

namespace {

// Microseconds since the epoch as an instant.
common::SysTime fromMicros(std::int64_t micros) { return common::SysTime(std::chrono::microseconds(micros)); }

// Why an ended unit's try ended, for its event: how its main process ended (ExecMainCode is
// CLD_EXITED 1, CLD_KILLED 2 or CLD_DUMPED 3), its PID, and a time-out when systemd stopped it.
std::string endReason(const std::string& unit, const ExitOutcome& outcome, std::int32_t code, std::int32_t status,
                      const UnitProperties& properties) {
  const auto pid = intProperty(properties, "ExecMainPID");
  std::string how;
  if (code == 1) {
    how = fmt::format("exited with code {}", status);
  } else if (code == 2 || code == 3) {
    how = fmt::format("was killed by signal {}{}", status, code == 3 ? " (core dumped)" : "");
  } else {
    how = fmt::format("ended (ExecMainCode={}, ExecMainStatus={})", code, status);
  }
  if (outcome.status == models::ProcessStatus::kTimeout) {
    const std::int64_t start = intProperty(properties, "ExecMainStartTimestamp");
    const std::int64_t exit = intProperty(properties, "ExecMainExitTimestamp");
    const std::string after =
        start != 0 && exit >= start ? " after " + common::FormatDuration(fromMicros(exit) - fromMicros(start)) : "";
    how = fmt::format("ran past its time-out and was stopped{}: its process {}", after, how);
  }
  return fmt::format("(unit {}, PID {}) {}", unit, pid, how);
}

}  // namespace

Completion::Completion(storage::Storage& store, const files::RuntimeFiles& files, UnitControl& units, Stopper& stopper,
                       Clock& clock, ProcessLocks& processLocks, std::function<void()> triggerLoop,
                       std::function<void()> probeSoon, metrics::SchedulerMetrics& metrics)
    : store_(store),
      files_(files),
      units_(units),
      stopper_(stopper),
      clock_(clock),
      processLocks_(processLocks),
      triggerLoop_(std::move(triggerLoop)),
      probeSoon_(std::move(probeSoon)),
      metrics_(metrics) {}

void Completion::addPendingProcessCheck(std::int64_t processId, std::string_view source) {
  switch (processIdsToCheck_.TryPush(processId)) {
    case ProcessCheckQueue::Put::kQueued:
      logger::Debug("process={} Added pending process update from {}", processId, source);
      break;
    case ProcessCheckQueue::Put::kJoined:
      logger::Debug("process={} Pending process update from {} joins the one already queued", processId, source);
      break;
    case ProcessCheckQueue::Put::kFull:
      metrics_.checksDropped.Add();
      (void)takeAnnouncedEnd(processId);  // the check that would have taken it is lost
      logger::Err("process={} Lost pending process update from {} due to full channel", processId, source);
      lostRequest_.store(true);
      break;
  }
}

std::optional<std::int64_t> Completion::nextPendingProcess(std::stop_token stop) {
  // A lost request is caught up by the probe once the checks asked for are done, instead of a
  // whole probe period later (the unit's end would look like a task still running meanwhile).
  if (processIdsToCheck_.Size() == 0 && lostRequest_.exchange(false)) probeSoon_();
  return processIdsToCheck_.Pop(stop);
}

bool Completion::takeAnnouncedEnd(std::int64_t processId) {
  MutexLock lock(announcedMutex_);
  return announcedEnds_.erase(processId) > 0;
}

void Completion::handlePendingProcess(std::int64_t processId) {
  MutexLock lock(processLocks_.For(processId));
  const bool announced = takeAnnouncedEnd(processId);
  auto processes = storage::GetProcessesById(store_, processId);
  if (!processes) {
    logger::Warn("process={} Skipping pending process update since failed to fetch corresponding process from DB: {}",
                 processId, processes.error());
    return;
  }
  if (processes->size() != 1) {
    logger::Warn(
        "process={} Skipping pending process update since a single matching process wasn't found in DB: "
        "found {} instead",
        processId, processes->size());
    return;
  }
  const models::Process& process = processes->front();
  if (!models::IsUnfinished(process)) {
    logger::Debug("task={} process={} Skipping pending process update as it is already '{}'", process.TaskID,
                  process.ID, process.Status);
    return;
  }
  logger::Debug("task={} process={} Handling pending process update", process.TaskID, process.ID);
  files::TaskFiles taskFiles = files_.NewRuntimeFiles(process.TaskID);
  taskFiles.SetProcessId(process.ID);
  checkProcessEx(process, taskFiles,
                 [this, announced](const models::Process& p, models::ProcessStatus status, std::string_view reason) {
                   Status updated = updateProcessStatus(p, status, reason);
                   if (updated && !announced && status != models::ProcessStatus::kStarted) {
                     metrics_.endsCaughtUp.Add();
                   }
                   return updated;
                 });
}

void Completion::checkProcessEx(const models::Process& process, files::TaskFiles& files, const StatusUpdate& update) {
  const auto prefix = fmt::format("task={} process={}", process.TaskID, process.ID);
  const std::string unit = getUnitName(process.ID);
  auto fetched = units_.fetchUnitProperties(
      unit, {"Result", "ExecMainCode", "ExecMainStatus", "ExecMainPID", "ExecMainStartTimestamp",
             "ExecMainExitTimestamp", "ActiveState", "SubState", "LoadState"});
  if (!fetched) {
    logger::Err("{} Cannot fetch process properties: {}", prefix, fetched.error());
    return;
  }
  const UnitProperties& properties = *fetched;
  if (stringProperty(properties, "LoadState") != "loaded") {
    logger::Info("{} Finished with '{}' status: Unit '{}' is not loaded (LoadState={}), so no additional information",
                 prefix, models::ProcessStatus::kStopped, unit, formatValue(properties.at("LoadState")));
    if (auto updated =
            update(process, models::ProcessStatus::kStopped, fmt::format("ended: its unit {} is gone", unit));
        !updated)
      logger::Err("{} {}", prefix, updated.error());
    return;
  }
  if (mainProcessRunning(properties)) return;
  // A launch cut short by a restart leaves its process "new" and its PID unkept; when the unit's
  // end is handled before the restart's adoption has read it, this read is the last chance.
  // (A unit whose command never ran has no PID to keep.)
  if (const std::int64_t pid = intProperty(properties, "ExecMainPID");
      pid != 0 && models::StatusOf(process) == models::ProcessStatus::kNew) {
    Launcher::keepPid(files, pid, prefix);
  }

  const common::SysTime now = clock_.Now();
  const std::int64_t exitMicros = intProperty(properties, "ExecMainExitTimestamp");
  const common::Duration delay = exitMicros != 0 ? now - fromMicros(exitMicros) : common::Duration{};
  if (delay > kLateHandling) {
    logger::Warn(
        "{} Process exit is being handled {} after it has actually exited. Unless this happens at Kestrane "
        "startup, this indicates either a lost dbus event, or an overloaded event loop.",
        prefix, common::FormatDuration(delay));
  }
  const auto code = static_cast<std::int32_t>(intProperty(properties, "ExecMainCode"));
  const auto status = static_cast<std::int32_t>(intProperty(properties, "ExecMainStatus"));
  const ExitOutcome outcome =
      exitOutcome(code, status, stringProperty(properties, "Result").value_or(""), units_.systemdVersion());
  if (outcome.unexpectedCode) {
    logger::Warn("{} Unexpected '{}' unit state (ExecMainCode={}, ExecMainStatus={})", prefix, unit, code, status);
  }
  // The unit is unloaded only once its end is fully recorded. The exit code lives in its file
  // alone, and a unit gone before the status is stored would read as "stopped" to the next
  // check; so on a failure here (a full disk, a database that cannot be written) the unit
  // stays, and the next probe records the same end again.
  if (auto written = files.ExitCode.WriteInt(outcome.exitCode); !written) {
    logger::Err("{} Cannot write process exit code {}: {}", prefix, outcome.exitCode, written.error());
    return;
  }
  if (auto updated = update(process, outcome.status, endReason(unit, outcome, code, status, properties)); !updated) {
    logger::Err("{} {}", prefix, updated.error());
    return;
  }
  if (auto cleaned = units_.cleanupUnit(unit); !cleaned) {
    logger::Err("{} Failed to unload '{}' unit: {}", prefix, unit, cleaned.error());
  }
  const common::Duration total = process.Started ? now - process.Started->utc : common::Duration{};
  const common::Duration ran = fromMicros(exitMicros) - fromMicros(intProperty(properties, "ExecMainStartTimestamp"));
  logger::Info("{} Finished with exit code {} and '{}' status in {}, unit finished in {}", prefix, outcome.exitCode,
               outcome.status, common::FormatDuration(total), common::FormatDuration(ran));
}

Status Completion::updateProcessStatus(const models::Process& process, models::ProcessStatus status,
                                       std::string_view reason) {
  logger::Debug("task={} process={} Updating process status to '{}'", process.TaskID, process.ID, status);
  Status result;
  if (models::IsFinal(status)) {
    result = storage::CompleteProcess(store_, process, status, reason);
    if (result) metrics_.TryEnded(models::TextOf(status));
    triggerLoop_();
  } else {
    logger::Err("task={} process={} Ignored incorrect attempt to change process status to '{}'", process.TaskID,
                process.ID, status);
    return {};
  }
  if (!result) return Fail("Failed to update process status to '{}': {}", status, result.error());
  return {};
}

void Completion::stopTry(const models::Process& process) {
  const std::string unit = getUnitName(process.ID);
  const StopOutcome outcome = stopper_.StopProcess(process);
  if (outcome.error) {
    // The process stays "new": the checks that follow its unit record how it ends. A failed
    // liveness check has been logged by StopProcess already.
    if (outcome.stopped) logger::Err("task={} process={} {}", process.TaskID, process.ID, *outcome.error);
    return;
  }
  if (!outcome.stopped) {  // it ended by itself already; its unit was left loaded
    if (auto cleaned = units_.cleanupUnit(unit); !cleaned) {
      logger::Err("task={} process={} Failed to unload '{}' unit: {}", process.TaskID, process.ID, unit,
                  cleaned.error());
    }
  }
  if (auto recorded = storage::RecordProcessStopped(store_, process.ID); !recorded) {
    logger::Err("task={} process={} Failed to update process status to '{}': {}", process.TaskID, process.ID,
                models::ProcessStatus::kStopped, recorded.error());
  }
  triggerLoop_();  // a task retried meanwhile waits to be claimed again
}

void Completion::handleUnitUpdate(const std::string& unitName, const std::optional<PropertyValue>& subState) {
  auto processId = getProcessIdFromUnitName(unitName);
  if (!processId) return;
  const std::string* text = subState ? std::get_if<std::string>(&*subState) : nullptr;
  if (text != nullptr && (*text == "exited" || *text == "failed" || *text == "dead")) {
    {
      MutexLock lock(announcedMutex_);
      announcedEnds_.insert(*processId);
    }
    addPendingProcessCheck(*processId, fmt::format("unit events monitor (monitorSystemdUnits, '{}' unit update to "
                                                   "SubState={})",
                                                   unitName, *text));
    return;
  }
  logger::Debug("process={} Skipping unit '{}' update SubState={}", *processId, unitName,
                subState ? formatValue(*subState) : std::string("<nil>"));
}

void Completion::handleMissedEvent(const Error& error) {
  logger::Warn("Systemd unit events monitor missed an event: {}", error);
}

}  // namespace kestrane::scheduler
