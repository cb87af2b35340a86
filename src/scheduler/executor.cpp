#include "scheduler/executor.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/text.h"
#include "files/clean.h"
#include "logger/logger.h"
#include "scheduler/launch_plan.h"
#include "storage/claiming.h"
#include "storage/processes.h"
#include "storage/query.h"
#include "storage/removal.h"
#include "storage/tasks.h"

namespace kestrane::scheduler {

namespace {

constexpr std::string_view kConnectionClosed = "dbus: connection closed by user";

std::string trace(const models::Task& task) { return task.RequestorID.value_or(""); }

std::string formatDuration(common::Duration d) { return common::FormatDuration(d); }

// Microseconds since the epoch as an instant.
common::SysTime fromMicros(std::int64_t micros) { return common::SysTime(std::chrono::microseconds(micros)); }

}  // namespace

Executor::Executor(config::Config config, ToolRunner& tools, Clock& clock)
    : config_(std::move(config)),
      tools_(tools),
      clock_(clock),
      fatal_([](const std::string& line) { logger::Err.Fatal("{}", line); }) {}

Executor::~Executor() {
  for (auto& thread : threads_) thread.request_stop();
  {
    std::unique_lock lock(stateMutex_);
    stopping_ = true;
    stateCv_.wait(lock, [&] { return launches_ == 0; });
  }
  threads_.clear();
}

// ---------------------------------------------------------------------------------------------
// Start and shutdown

Status Executor::Start(const std::function<Result<std::unique_ptr<EventBus>>()>& connect) {
  const bool execution = !config_.Disable.Execution;
  if (execution || !config_.Disable.Probing) {
    systemdVersion_ = fetchSystemdVersion();
    auto bus = connect();
    if (!bus) return std::unexpected(bus.error());
    bus_ = std::move(*bus);
    publishBus(bus_.get());
    threads_.emplace_back([this](std::stop_token stop) { monitorSystemdUnits(stop); });
    threads_.emplace_back([this](std::stop_token stop) { checkPendingProcesses(stop); });
    (void)finishInterruptedCompletions();
    if (execution) (void)adoptStartedUnits();
    (void)unloadUnitsOfEndedProcesses();
    threads_.emplace_back([this](std::stop_token stop) { monitorTasks(stop); });
    threads_.emplace_back([this](std::stop_token stop) { monitorProcesses(stop); });
  }
  threads_.emplace_back([this](std::stop_token stop) { cleanRuntimeFiles(stop); });
  TriggerLoop();
  return {};
}

bool Executor::enter() {
  std::lock_guard lock(stateMutex_);
  if (stopping_) return false;
  ++inFlight_;
  return true;
}

void Executor::leave() {
  // Notified under the lock: once a waiter sees the count, it may destroy the executor.
  std::lock_guard lock(stateMutex_);
  --inFlight_;
  stateCv_.notify_all();
}

bool Executor::Shutdown(common::Duration bound) {
  std::unique_lock lock(stateMutex_);
  stopping_ = true;
  return stateCv_.wait_for(lock, bound, [&] { return inFlight_ == 0; });
}

// ---------------------------------------------------------------------------------------------
// Shared primitives

void Executor::TriggerLoop() {
  if (config_.Disable.Execution) return;
  (void)loopTriggered_.Put();
}

Status Executor::systemdRun(const std::vector<std::string>& args) {
  ToolRun run = tools_.Run(args, false);
  if (!run.error) return {};
  const std::string_view text = common::TrimSpace(run.err);
  if (text.empty()) return Fail(*run.error);
  return Fail("{} ({})", *run.error, text);
}

Status Executor::cleanupUnit(const std::string& unitName) { return systemdRun({"cleanup", unitName}); }

int Executor::fetchSystemdVersion() {
  ToolRun run = tools_.Run({"version"}, true);
  if (run.error) {
    logger::Err("Cannot detect systemd version: {} {}", *run.error,
                run.exitedNonZero ? fmt::format("({})", run.err) : std::string());
    return 0;
  }
  auto parsed = common::ParseInt64(common::TrimSpace(run.out));
  if (!parsed || parsed->clamped || parsed->value > std::numeric_limits<int>::max() ||
      parsed->value < std::numeric_limits<int>::min()) {
    logger::Err("Cannot parse systemd version: {} ({})", parsed ? "value out of range" : "invalid syntax", run.out);
    return 0;
  }
  logger::Info("Detected systemd version is {}", parsed->value);
  return static_cast<int>(parsed->value);
}

Result<UnitProperties> Executor::fetchUnitProperties(const std::string& unitName,
                                                     const std::vector<std::string>& wanted) {
  UnitBus* bus = systemd_.load(std::memory_order_acquire);
  if (bus == nullptr) return Fail("Cannot fetch '{}' unit properties: dbus connection is not set up yet", unitName);
  auto properties = bus->GetAll(unitName);
  if (!properties) {
    if (properties.error().message.find(kConnectionClosed) != std::string::npos) busLost(properties.error());
    return Fail("Cannot fetch '{}' unit properties: {}", unitName, properties.error());
  }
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

void Executor::busLost(const Error& error) {
  fatal_(fmt::format("kestrane exits to restart due to dbus error: {}", error));
}

// ---------------------------------------------------------------------------------------------
// Launcher

Status Executor::startProcess(const models::Task& task, const models::Process& process, files::TaskFiles& files,
                              const StatusUpdate& update) {
  if (!task.Cmd || task.Cmd->empty()) return Fail("the task has no command to run");
  LaunchInput input;
  input.processId = process.ID;
  input.systemdVersion = systemdVersion_;
  input.execution = executionTimeout(task, config_.Timeouts.Process.Execution);
  input.stop = config_.Timeouts.Process.Stop;
  input.limitexecPath = config_.Tools.Dir + "/limitexec";
  input.stdinPath = files.Stdin.GetFilePath();
  input.stdoutPath = files.Stdout.GetFilePath();
  input.stderrPath = files.Stderr.GetFilePath();
  input.envPath = files.Env.GetFilePath();
  const LaunchPlan plan = buildLaunchPlan(task, input);
  if (plan.writeEnvironmentFile) {
    if (auto written = files.Env.WriteEnvironment(plan.environment); !written) {
      return Fail("Cannot write environment file: {}", written.error());
    }
  }

  std::lock_guard lock(processLocks_.For(process.ID));
  if (auto cleaned = cleanupUnit(plan.unitName); !cleaned) {
    return Fail("Failed to unload '{}' unit before use: {}", plan.unitName, cleaned.error());
  }
  if (auto truncated = files.Stdout.Truncate(); !truncated)
    return Fail("Cannot truncate stdout file: {}", truncated.error());
  if (auto truncated = files.Stderr.Truncate(); !truncated)
    return Fail("Cannot truncate stderr file: {}", truncated.error());

  const auto prefix = fmt::format("task={} process={} trace={}", task.ID, process.ID, trace(task));
  logger::Info("{} Starting as '{}' systemd unit with command: {}", prefix, plan.unitName,
               common::FormatList(*task.Cmd));
  if (logger::Debug.enabled()) {
    const common::SysTime now = clock_.Now();
    const auto since = [&](const std::optional<common::Instant>& t) {
      return formatDuration(t ? now - t->utc : common::Duration{});
    };
    logger::Debug("{} The task waited in queue for {}, and will be started {} since creation", prefix,
                  since(task.Updated), since(task.Created));
    logger::Debug("{} Executing: {}", prefix, formatMaskedArgs(config_.Tools.Dir + "/unitspawn", plan.args));
  }
  if (auto ran = systemdRun(plan.args); !ran) return Fail("Failed to start the process: {}", ran.error());

  if (auto properties = fetchUnitProperties(plan.unitName, {"ExecMainPID"}); !properties) {
    logger::Err("{} Cannot fetch process PID: {}", prefix, properties.error());
  } else if (auto written = files.Pid.WriteInt(intProperty(*properties, "ExecMainPID")); !written) {
    logger::Err("{} Failed to write process PID: {}", prefix, written.error());
  }
  if (auto started = update(process, models::kProcessStarted); !started) {
    logger::Err("{} {}", prefix, started.error());
    if (auto failed = update(process, models::kProcessFailure); !failed) {
      logger::Err("{} After failing to update status to '{}': {}", prefix, models::kProcessStarted, failed.error());
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Completion

void Executor::addPendingProcessCheck(std::int64_t processId, std::string_view source) {
  if (processIdsToCheck_.TryPush(processId)) {
    logger::Debug("process={} Added pending process update from {}", processId, source);
  } else {
    logger::Err("process={} Lost pending process update from {} due to full channel", processId, source);
  }
}

void Executor::checkPendingProcesses(std::stop_token stop) {
  while (auto id = processIdsToCheck_.Pop(stop)) {
    InFlight work(*this);
    if (!work) continue;  // shutting down: the thread idles until the process ends
    handlePendingProcess(*id);
  }
}

void Executor::handlePendingProcess(std::int64_t processId) {
  std::lock_guard lock(processLocks_.For(processId));
  auto processes = storage::GetProcessesById(processId);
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
  if (process.Status != models::kProcessNew && process.Status != models::kProcessStarted) {
    logger::Debug("task={} process={} Skipping pending process update as it is already '{}'", process.TaskID,
                  process.ID, process.Status);
    return;
  }
  logger::Debug("task={} process={} Handling pending process update", process.TaskID, process.ID);
  files::TaskFiles taskFiles = files::NewRuntimeFiles(process.TaskID);
  taskFiles.SetProcessId(process.ID);
  checkProcessEx(process, taskFiles,
                 [this](const models::Process& p, std::string_view status) { return updateProcessStatus(p, status); });
}

void Executor::checkProcessEx(const models::Process& process, files::TaskFiles& files, const StatusUpdate& update) {
  const auto prefix = fmt::format("task={} process={}", process.TaskID, process.ID);
  const std::string unit = getUnitName(process.ID);
  auto fetched =
      fetchUnitProperties(unit, {"Result", "ExecMainCode", "ExecMainStatus", "ExecMainPID", "ExecMainStartTimestamp",
                                 "ExecMainExitTimestamp", "ActiveState", "SubState", "LoadState"});
  if (!fetched) {
    logger::Err("{} Cannot fetch process properties: {}", prefix, fetched.error());
    return;
  }
  const UnitProperties& properties = *fetched;
  if (stringProperty(properties, "LoadState") != "loaded") {
    logger::Info("{} Finished with '{}' status: Unit '{}' is not loaded (LoadState={}), so no additional information",
                 prefix, models::kProcessStopped, unit, formatValue(properties.at("LoadState")));
    if (auto updated = update(process, models::kProcessStopped); !updated)
      logger::Err("{} {}", prefix, updated.error());
    return;
  }
  if (mainProcessRunning(properties)) return;

  const common::SysTime now = clock_.Now();
  const std::int64_t exitMicros = intProperty(properties, "ExecMainExitTimestamp");
  const common::Duration delay = exitMicros != 0 ? now - fromMicros(exitMicros) : common::Duration{};
  if (delay > kLateHandling) {
    logger::Warn(
        "{} Process exit is being handled {} after it has actually exited. Unless this happens at Kestrane "
        "startup, this indicates either a lost dbus event, or an overloaded event loop.",
        prefix, formatDuration(delay));
  }
  const auto code = static_cast<std::int32_t>(intProperty(properties, "ExecMainCode"));
  const auto status = static_cast<std::int32_t>(intProperty(properties, "ExecMainStatus"));
  const ExitOutcome outcome =
      exitOutcome(code, status, stringProperty(properties, "Result").value_or(""), systemdVersion_);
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
  if (auto updated = update(process, outcome.status); !updated) {
    logger::Err("{} {}", prefix, updated.error());
    return;
  }
  if (auto cleaned = cleanupUnit(unit); !cleaned) {
    logger::Err("{} Failed to unload '{}' unit: {}", prefix, unit, cleaned.error());
  }
  const common::Duration total = process.Started ? now - process.Started->utc : common::Duration{};
  const common::Duration ran = fromMicros(exitMicros) - fromMicros(intProperty(properties, "ExecMainStartTimestamp"));
  logger::Info("{} Finished with exit code {} and '{}' status in {}, unit finished in {}", prefix, outcome.exitCode,
               outcome.status, formatDuration(total), formatDuration(ran));
}

Status Executor::updateProcessStatus(const models::Process& process, std::string_view status) {
  logger::Debug("task={} process={} Updating process status to '{}'", process.TaskID, process.ID, status);
  Status result;
  if (status == models::kProcessStarted) {
    auto started = storage::StartProcessOfClaimedTask(process);
    if (started && !*started) {
      stopUnclaimedStart(process);
      return {};
    }
    if (!started) result = std::unexpected(started.error());
  } else if (status == models::kProcessSuccess || status == models::kProcessFailure ||
             status == models::kProcessTimeout || status == models::kProcessStopped) {
    result = storage::CompleteProcess(process, status);
    TriggerLoop();
  } else {
    logger::Err("task={} process={} Ignored incorrect attempt to change process status to '{}'", process.TaskID,
                process.ID, status);
    return {};
  }
  if (!result) return Fail("Failed to update process status to '{}': {}", status, result.error());
  return {};
}

// A client stopped the task while its unit was being started: the stop found no started
// process to stop, and its answer said the task is stopped, so the unit that has just started
// is stopped here. The process ends "stopped"; the task keeps the status the client gave it
// ("failure", or "retriable_failure" after a retry), which CompleteProcess would overwrite.
void Executor::stopUnclaimedStart(const models::Process& process) {
  const std::string unit = getUnitName(process.ID);
  logger::Info("task={} process={} The task was stopped while its '{}' systemd unit was starting: stopping the unit",
               process.TaskID, process.ID, unit);
  const StopOutcome outcome = StopProcess(process);
  if (outcome.error) {
    // The process stays "new": the checks that follow its unit record how it ends. A failed
    // liveness check has been logged by StopProcess already.
    if (outcome.stopped) logger::Err("task={} process={} {}", process.TaskID, process.ID, *outcome.error);
    return;
  }
  if (!outcome.stopped) {  // it ended by itself already; its unit was left loaded
    if (auto cleaned = cleanupUnit(unit); !cleaned) {
      logger::Err("task={} process={} Failed to unload '{}' unit: {}", process.TaskID, process.ID, unit,
                  cleaned.error());
    }
  }
  if (auto recorded = storage::updateProcessStatusById(process.ID, models::kProcessStopped); !recorded) {
    logger::Err("task={} process={} Failed to update process status to '{}': {}", process.TaskID, process.ID,
                models::kProcessStopped, recorded.error());
  }
  TriggerLoop();  // a task retried meanwhile waits to be claimed again
}

void Executor::handleUnitUpdate(const std::string& unitName, const std::optional<PropertyValue>& subState) {
  auto processId = getProcessIdFromUnitName(unitName);
  if (!processId) return;
  const std::string* text = subState ? std::get_if<std::string>(&*subState) : nullptr;
  if (text != nullptr && (*text == "exited" || *text == "failed" || *text == "dead")) {
    addPendingProcessCheck(*processId, fmt::format("unit events monitor (monitorSystemdUnits, '{}' unit update to "
                                                   "SubState={})",
                                                   unitName, *text));
    return;
  }
  logger::Debug("process={} Skipping unit '{}' update SubState={}", *processId, unitName,
                subState ? formatValue(*subState) : std::string("<nil>"));
}

void Executor::handleMissedEvent(const Error& error) {
  logger::Warn("Systemd unit events monitor missed an event: {}", error);
}

void Executor::monitorSystemdUnits(std::stop_token stop) {
  auto listened =
      bus_->Listen([this](const std::string& unit,
                          const std::optional<PropertyValue>& subState) { handleUnitUpdate(unit, subState); },
                   [this](const Error& error) { handleMissedEvent(error); }, stop);
  if (!listened && !stop.stop_requested()) busLost(listened.error());
}

// ---------------------------------------------------------------------------------------------
// Stop and liveness

Liveness Executor::IsAlive(const models::Process& process) {
  auto properties =
      fetchUnitProperties(getUnitName(process.ID), {"ExecMainCode", "ExecMainPID", "SubState", "LoadState"});
  if (!properties) return {false, Error{fmt::format("Cannot fetch process properties: {}", properties.error())}};
  if (stringProperty(*properties, "LoadState") != "loaded") return {false, std::nullopt};
  return {mainProcessRunning(*properties), std::nullopt};
}

StopOutcome Executor::StopProcess(const models::Process& process) {
  const std::string unit = getUnitName(process.ID);
  const Liveness liveness = IsAlive(process);
  if (liveness.error) {
    logger::Err("task={} process={} IsAlive failed during StopProcess ('{}' unit): {}", process.TaskID, process.ID,
                unit, *liveness.error);
  }
  if (!liveness.alive) return {false, liveness.error};
  if (auto stopped = systemdRun({"stop", unit}); !stopped) {
    return {true, Error{fmt::format("Failed to stop the process unit '{}': {}", unit, stopped.error())}};
  }
  if (auto cleaned = cleanupUnit(unit); !cleaned) {
    logger::Err("task={} process={} Failed to unload '{}' unit during StopProcess: {}", process.TaskID, process.ID,
                unit, cleaned.error());
  }
  logger::Debug("task={} process={} Process was stopped by Kestrane", process.TaskID, process.ID);
  return {true, std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// Loops

void Executor::monitorTasks(std::stop_token stop) {
  if (config_.Disable.Execution) return;
  auto retried = storage::RetryClaimedTasks();
  if (!retried) {
    logger::Err("Retry of incomplete claimed tasks failed: {}", retried.error());
  } else if (*retried > 0) {
    logger::Info("Retry of {} claimed incomplete tasks is scheduled", *retried);
  }
  while (loopTriggered_.Take(stop)) {
    InFlight work(*this);
    if (!work) continue;  // shutting down: the thread idles until the process ends
    auto claimed = storage::ClaimTasks(config_.Concurrency);
    if (!claimed) {
      logger::Err("ClaimTasks failed: {}", claimed.error());
      claimFailed_.store(true);
      continue;
    }
    for (models::Task& task : *claimed) {
      {
        std::lock_guard lock(stateMutex_);
        ++launches_;
      }
      std::thread([this, task = std::move(task)]() mutable { launch(std::move(task)); }).detach();
    }
  }
}

void Executor::launch(models::Task task) {
  startTask(task);
  // Notified under the lock: once the destructor sees no launch left, the executor goes.
  std::lock_guard lock(stateMutex_);
  --launches_;
  stateCv_.notify_all();
}

bool Executor::WaitForLaunches(common::Duration bound) {
  std::unique_lock lock(stateMutex_);
  return stateCv_.wait_for(lock, bound, [&] { return launches_ == 0; });
}

void Executor::startTask(const models::Task& task) {
  InFlight work(*this);
  if (!work) return;  // shutting down: the task stays claimed and is picked up by the next start
  models::Process process;
  process.TaskID = task.ID;
  if (auto created = storage::CreateProcess(process); !created) {
    logger::Err("task={} trace={} Failed to create process in DB: {}", task.ID, trace(task), created.error());
    std::lock_guard lock(stateMutex_);
    unrecorded_.push_back({task, std::nullopt});
    return;
  }
  files::TaskFiles taskFiles = files::NewRuntimeFiles(task.ID);
  taskFiles.SetProcessId(process.ID);
  auto started = startProcess(task, process, taskFiles, [this](const models::Process& p, std::string_view status) {
    return updateProcessStatus(p, status);
  });
  if (started) return;
  logger::Err("task={} process={} trace={} Start failed: {}", task.ID, process.ID, trace(task), started.error());
  if (auto failed = storage::CompleteProcess(process, models::kProcessFailure); !failed) {
    logger::Err("task={} process={} trace={} Failed to update process status to '{}': {}", task.ID, process.ID,
                trace(task), models::kProcessFailure, failed.error());
    std::lock_guard lock(stateMutex_);
    unrecorded_.push_back({task, process});
  }
}

void Executor::recordUnrecordedLaunches() {
  std::vector<UnrecordedLaunch> pending;
  {
    std::lock_guard lock(stateMutex_);
    pending.swap(unrecorded_);
  }
  bool released = false;
  for (UnrecordedLaunch& launch : pending) {
    Status recorded;
    if (launch.process) {
      recorded = storage::CompleteProcess(*launch.process, models::kProcessFailure);
    } else if (auto release = storage::ReleaseClaimedTask(launch.task.ID); !release) {
      recorded = std::unexpected(release.error());
    } else if (*release) {
      logger::Info("task={} trace={} Claim released for another try: its launch could not be recorded", launch.task.ID,
                   trace(launch.task));
      released = true;
    }
    if (!recorded) {
      std::lock_guard lock(stateMutex_);
      unrecorded_.push_back(std::move(launch));
    }
  }
  if (released) TriggerLoop();
}

int Executor::adoptStartedUnits() {
  auto claimed = storage::getTasks(storage::In("status", storage::Texts({models::kTaskClaimed})), 0);
  if (!claimed) {
    logger::Err("Adoption of units of claimed tasks failed: {}", claimed.error());
    return 0;
  }
  int adopted = 0;
  for (const models::Task& task : *claimed) {
    auto processes = storage::GetProcessesByTaskId(task.ID);
    if (!processes) {
      logger::Err("task={} trace={} Adoption of running units failed: {}", task.ID, trace(task), processes.error());
      continue;
    }
    for (const models::Process& process : *processes) {
      // The "started" update writes process and task together, so a launch cut short leaves its
      // process "new"; a "started" process of a claimed task (a store whose rows were written
      // one at a time) may well have its unit running too.
      if (process.Status != models::kProcessNew && process.Status != models::kProcessStarted) continue;
      const std::string unit = getUnitName(process.ID);
      const auto prefix = fmt::format("task={} process={} trace={}", task.ID, process.ID, trace(task));
      // A unit not loaded yet may still be on its way: the tool of the killed run may outlive it.
      if (process.Status == models::kProcessNew && !tools_.WaitForOrphanedStarts(unit, kOrphanedStartBound)) {
        logger::Err("{} A start of '{}' systemd unit from before the restart still runs after {}", prefix, unit,
                    formatDuration(kOrphanedStartBound));
      }
      auto properties = fetchUnitProperties(unit, {"LoadState", "ExecMainPID"});
      if (!properties) {
        logger::Err("{} Cannot fetch process properties: {}", prefix, properties.error());
        continue;
      }
      if (stringProperty(*properties, "LoadState") != "loaded") continue;
      files::TaskFiles taskFiles = files::NewRuntimeFiles(task.ID);
      taskFiles.SetProcessId(process.ID);
      if (auto written = taskFiles.Pid.WriteInt(intProperty(*properties, "ExecMainPID")); !written) {
        logger::Err("{} Failed to write process PID: {}", prefix, written.error());
      }
      if (auto started = updateProcessStatus(process, models::kProcessStarted); !started) {
        logger::Err("{} {}", prefix, started.error());
        continue;
      }
      logger::Info("{} Adopted '{}' systemd unit started before the restart", prefix, unit);
      addPendingProcessCheck(process.ID, "adoption of a running unit (adoptStartedUnits)");
      ++adopted;
    }
  }
  return adopted;
}

int Executor::finishInterruptedCompletions() {
  auto processing = storage::getTasks(storage::In("status", storage::Texts({models::kTaskProcessing})), 0);
  if (!processing) {
    logger::Err("Completion of interrupted task status updates failed: {}", processing.error());
    return 0;
  }
  int finished = 0;
  for (const models::Task& task : *processing) {
    auto processes = storage::GetProcessesByTaskId(task.ID);
    if (!processes) {
      logger::Err("task={} trace={} Completion of an interrupted task status update failed: {}", task.ID, trace(task),
                  processes.error());
      continue;
    }
    const bool unfinished = std::any_of(processes->begin(), processes->end(), [](const models::Process& p) {
      return p.Status == models::kProcessNew || p.Status == models::kProcessStarted;
    });
    if (processes->empty() || unfinished) continue;
    const models::Process& last = *std::max_element(processes->begin(), processes->end(),
                                                    [](const auto& a, const auto& b) { return a.ID < b.ID; });
    const std::string_view status =
        last.Status == models::kProcessSuccess ? models::kTaskSuccess : models::kTaskFailure;
    if (auto updated = storage::UpdateTaskStatusById(task.ID, status); !updated) {
      logger::Err("task={} trace={} Completion of an interrupted task status update failed: {}", task.ID, trace(task),
                  updated.error());
      continue;
    }
    logger::Info("task={} process={} trace={} Task status set to '{}' after its process ended '{}' before the restart",
                 task.ID, last.ID, trace(task), status, last.Status);
    ++finished;
  }
  return finished;
}

int Executor::unloadUnitsOfEndedProcesses() {
  UnitBus* bus = systemd_.load(std::memory_order_acquire);
  if (bus == nullptr) return 0;
  auto names = bus->ListUnitNames();
  if (!names) {
    logger::Err("Cannot list systemd units: {}", names.error());
    return 0;
  }
  int unloaded = 0;
  for (const std::string& unit : *names) {
    auto processId = getProcessIdFromUnitName(unit);
    if (!processId) continue;
    auto processes = storage::GetProcessesById(*processId);
    if (!processes) {
      logger::Err("process={} Cannot read the process of '{}' systemd unit: {}", *processId, unit, processes.error());
      continue;
    }
    // Processes still "new" or "started" are followed by adoption, the probe and the worker.
    if (processes->size() == 1 &&
        (processes->front().Status == models::kProcessNew || processes->front().Status == models::kProcessStarted)) {
      continue;
    }
    if (auto cleaned = cleanupUnit(unit); !cleaned) {
      logger::Err("process={} Failed to unload '{}' unit: {}", *processId, unit, cleaned.error());
      continue;
    }
    logger::Info("process={} Unloaded '{}' systemd unit of an ended process, left loaded before the restart",
                 *processId, unit);
    ++unloaded;
  }
  return unloaded;
}

void Executor::monitorProcesses(std::stop_token stop) {
  if (config_.Disable.Probing) return;
  const common::Duration period = config_.Timeouts.Process.ProbePeriod;
  do {
    InFlight work(*this);
    if (!work) continue;  // shutting down: the thread idles until the process ends
    probeOnce();
  } while (clock_.Sleep(period, stop));
}

void Executor::probeOnce() {
  recordUnrecordedLaunches();
  if (claimFailed_.exchange(false)) TriggerLoop();
  auto started = storage::GetStartedProcesses();
  if (!started) {
    logger::Err("GetStartedProcesses failed: {}", started.error());
    return;
  }
  for (const models::Process& process : *started) {
    addPendingProcessCheck(process.ID, "periodic incomplete processes check (checkProcess)");
  }
}

void Executor::cleanRuntimeFiles(std::stop_token stop) {
  if (config_.Disable.GC) return;
  const common::Duration period = config_.Timeouts.GC.CleanupPeriod;
  do {
    InFlight work(*this);
    if (!work) continue;  // shutting down: the thread idles until the process ends
    cleanOnce();
  } while (clock_.Sleep(period, stop));
}

void Executor::cleanOnce() {
  const auto& gc = config_.Timeouts.GC;
  const common::SysTime begin = clock_.Now();
  auto removed = storage::CleanOldTasks(gc.Successful, gc.Failed, gc.Incomplete);
  if (!removed) logger::Err("CleanOldTasks failed: {}", removed.error());
  const files::CleanResult cleaned = files::CleanTaskFiles(
      [](std::int64_t fromId, std::int64_t limit) { return storage::GetTasksFromId(fromId, limit); },
      100 * config_.Concurrency.Limits.Total);
  if (!cleaned.status) logger::Err("CleanTaskFiles failed: {}", cleaned.status.error());
  logger::Debug("GC has removed old tasks ({} from DB, {} from FS) in {}", removed.value_or(0), cleaned.removed,
                formatDuration(clock_.Now() - begin));
}

// ---------------------------------------------------------------------------------------------

common::SysTime SystemClock::Now() {
  return std::chrono::time_point_cast<common::Duration>(std::chrono::system_clock::now());
}

bool SystemClock::Sleep(common::Duration d, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace kestrane::scheduler
