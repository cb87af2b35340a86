/*
 * Carries a claimed task from process row to running unit. startTask creates the row and calls
 * startProcess, which plans the arguments, prepares the files, runs the unit and reports back
 * through a callback; startTask's callback leads to recordStatus, which sends "started" to
 * recordStarted and other states to the completion. A failure before the unit runs comes back as
 * an error and ends the process in the store; one after that is only logged or recorded, because
 * the unit already exists. Outcomes the store refuses are kept in a mutex-guarded list for a later
 * retry.
 */
#include "scheduler/launcher.h"

#include <fmt/format.h>

#include "common/text.h"
#include "logger/logger.h"
#include "scheduler/launch_plan.h"
#include "scheduler/unit_state.h"
#include "storage/processes.h"

namespace kestrane::scheduler {

void UnrecordedLaunches::Add(UnrecordedLaunch launch) {
  MutexLock lock(mutex_);
  launches_.push_back(std::move(launch));
}

std::vector<UnrecordedLaunch> UnrecordedLaunches::TakeAll() {
  MutexLock lock(mutex_);
  // Leaves an empty list behind under the same lock, so a launch added meanwhile waits for the
  // next call. The caller owns what it took and has to add again whatever it still cannot record.
  return std::exchange(launches_, {});
}

Launcher::Launcher(const config::Config& config, storage::Storage& store, const files::RuntimeFiles& files,
                   UnitControl& units, Completion& completion, Clock& clock, ProcessLocks& processLocks, WorkGate& gate,
                   metrics::SchedulerMetrics& metrics)
    : config_(config),
      store_(store),
      files_(files),
      units_(units),
      completion_(completion),
      clock_(clock),
      processLocks_(processLocks),
      gate_(gate),
      metrics_(metrics) {}

void Launcher::startTask(const models::Task& task) {
  // Held until the function returns, so the pass covers the whole launch, including the recording
  // of a failed one.
  WorkGate::Pass work(gate_);
  if (!work) return;  // shutting down: the task stays claimed and is picked up by the next start
  models::Process process;
  process.TaskID = task.ID;
  if (auto created = storage::CreateProcess(store_, process); !created) {
    logger::Err("task={} trace={} Failed to create process in DB: {}", task.ID, models::TraceOf(task), created.error());
    // Without a row there is no process id to name the unit or its files, so the launch ends here
    // with only the task kept.
    unrecorded_.Add({task, std::nullopt});
    return;
  }
  files::TaskFiles taskFiles = files_.NewRuntimeFiles(task.ID);
  taskFiles.SetProcessId(process.ID);
  auto started = startProcess(task, process, taskFiles,
                              [this](const models::Process& p, models::ProcessStatus status, std::string_view reason) {
                                return recordStatus(p, status, reason);
                              });
  // Success means that the unit was started, even if "started" could not be written afterwards, so
  // such a try is counted here as well.
  if (started) {
    metrics_.triesStarted.Add();
    // A task claimed as "new" starts its first try; a retried one has waited before.
    if (models::StatusOf(task) == models::TaskStatus::kNew && task.Created)
      metrics_.createToStart.Observe(clock_.Now() - task.Created->utc);
    return;
  }
  metrics_.startFailures.Add();
  logger::Err("task={} process={} trace={} Start failed: {}", task.ID, process.ID, models::TraceOf(task),
              started.error());
  // The error is the one logged above, which never holds the task's environment.
  if (auto failed = storage::CompleteProcess(store_, process, models::ProcessStatus::kFailure,
                                             fmt::format("could not start: {}", started.error()));
      failed) {
    // Reached when the write went through: the try's end is counted only once the store has it.
    // Otherwise task and process are both kept, so that the failure can be recorded later.
    metrics_.TryEnded(models::TextOf(models::ProcessStatus::kFailure));
  } else {
    logger::Err("task={} process={} trace={} Failed to update process status to '{}': {}", task.ID, process.ID,
                models::TraceOf(task), models::ProcessStatus::kFailure, failed.error());
    unrecorded_.Add({task, process});
  }
}

Status Launcher::startProcess(const models::Task& task, const models::Process& process, files::TaskFiles& files,
                              const StatusUpdate& update) {
  // Checked first, so a task without a command fails before a file is written or a unit is
  // touched.
  if (!task.Cmd || task.Cmd->empty()) return Fail("the task has no command to run");
  LaunchInput input;
  input.processId = process.ID;
  input.systemdVersion = units_.systemdVersion();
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

  // Held to the end of the function, so the unload, the start and the recording of "started" form
  // one step for other holders of this process's lock.
  MutexLock lock(processLocks_.For(process.ID));
  // Units are started with "--remain-after-exit" and stay loaded after their process ends; systemd
  // refuses a transient unit whose name is still loaded.
  if (auto cleaned = units_.cleanupUnit(plan.unitName); !cleaned) {
    return Fail("Failed to unload '{}' unit before use: {}", plan.unitName, cleaned.error());
  }
  // systemd opens a "file:" stream without truncating it, so output left by an earlier use would
  // show behind shorter new output.
  if (auto truncated = files.Stdout.Truncate(); !truncated)
    return Fail("Cannot truncate stdout file: {}", truncated.error());
  if (auto truncated = files.Stderr.Truncate(); !truncated)
    return Fail("Cannot truncate stderr file: {}", truncated.error());

  const auto prefix = fmt::format("task={} process={} trace={}", task.ID, process.ID, models::TraceOf(task));
  // Logs the task's own words rather than the plan's arguments, which may hold environment values;
  // the debug line below masks those.
  logger::Info("{} Starting as '{}' systemd unit with command: {}", prefix, plan.unitName,
               common::FormatList(*task.Cmd));
  if (logger::Debug.enabled()) {
    const common::SysTime now = clock_.Now();
    // A missing time gives a zero duration instead of an error.
    const auto since = [&](const std::optional<common::Instant>& t) {
      return common::FormatDuration(t ? now - t->utc : common::Duration{});
    };
    logger::Debug("{} The task waited in queue for {}, and will be started {} since creation", prefix,
                  since(task.Updated), since(task.Created));
    logger::Debug("{} Executing: {}", prefix, formatMaskedArgs(config_.Tools.Dir + "/unitspawn", plan.args));
  }
  if (auto ran = units_.systemdRun(plan.args); !ran) return Fail("Failed to start the process: {}", ran.error());

  std::string startedAs;  // for the try's event; its default names the unit alone
  // The unit is running by now, so an unreadable PID does not fail the try: it is logged, no PID
  // is kept, and the empty text selects the default event.
  if (auto properties = units_.fetchUnitProperties(plan.unitName, {"ExecMainPID"}); !properties) {
    logger::Err("{} Cannot fetch process PID: {}", prefix, properties.error());
  } else {
    const std::int64_t pid = intProperty(*properties, "ExecMainPID");
    startedAs = fmt::format("started as unit {} with PID {}", plan.unitName, pid);
    keepPid(files, pid, prefix);
  }
  // If "started" cannot be recorded, the process is reported as failed through the same callback,
  // so that it does not linger as never started. If that fails too, only the log tells of it.
  if (auto started = update(process, models::ProcessStatus::kStarted, startedAs); !started) {
    logger::Err("{} {}", prefix, started.error());
    if (auto failed = update(process, models::ProcessStatus::kFailure,
                             fmt::format("could not be recorded as started: {}", started.error()));
        !failed) {
      logger::Err("{} After failing to update status to '{}': {}", prefix, models::ProcessStatus::kStarted,
                  failed.error());
    }
  }
  // Returned even when the recording failed: an error here would make startTask count a start
  // failure and complete the process a second time.
  return {};
}

Status Launcher::recordStatus(const models::Process& process, models::ProcessStatus status, std::string_view reason) {
  if (status == models::ProcessStatus::kStarted) return recordStarted(process, reason);
  return completion_.updateProcessStatus(process, status, reason);
}

Status Launcher::recordStarted(const models::Process& process, std::string_view reason) {
  logger::Debug("task={} process={} Updating process status to '{}'", process.TaskID, process.ID,
                models::ProcessStatus::kStarted);
  // Two answers in one: an error means the write failed, while a false value means the write was
  // made to no effect because the task is no longer claimed.
  auto started = storage::StartProcessOfClaimedTask(store_, process, reason);
  if (!started) {
    return Fail("Failed to update process status to '{}': {}", models::ProcessStatus::kStarted, started.error());
  }
  if (!*started) {
    // A client stopped the task while its unit was being started: the stop found no started
    // process to stop, and its answer said the task is stopped, so the unit that has just
    // started is stopped here. The process ends "stopped"; the task keeps the status the
    // client gave it ("failure", or "retriable_failure" after a retry), which CompleteProcess
    // would overwrite.
    logger::Info("task={} process={} The task was stopped while its '{}' systemd unit was starting: stopping the unit",
                 process.TaskID, process.ID, getUnitName(process.ID));
    completion_.stopTry(process);
  }
  // Also success after stopping the unit, otherwise startProcess would go on to report the stopped
  // process as a failure.
  return {};
}

void Launcher::keepPid(files::TaskFiles& files, std::int64_t pid, std::string_view prefix) {
  if (auto written = files.Pid.WriteInt(pid); !written) {
    logger::Err("{} Failed to write process PID: {}", prefix, written.error());
  }
}

}  // namespace kestrane::scheduler
