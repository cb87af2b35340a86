/*
 * Runs the scheduler's threads and joins its parts. Unit events and the periodic probe put process
 * IDs on the completion's queue, completion workers record the ends, and each recorded end wakes
 * the task loop, which claims tasks and launches each on a detached thread. Work passes through
 * gate_, so closing it holds back new steps while the threads stay alive. Start must set up the
 * bus before the threads that use it, and the destructor must wait for launches before the members
 * go.
 */
#include "scheduler/executor.h"

#include <fmt/format.h>

#include "files/clean.h"
#include "logger/logger.h"
#include "storage/claiming.h"
#include "storage/processes.h"
#include "storage/removal.h"
#include "storage/tasks.h"

namespace kestrane::scheduler {

// The parts get config_ and not the parameter, which has been moved from. The lambdas let the
// completion wake the task loop and the probe without knowing this class.
Executor::Executor(config::Config config, storage::Storage& store, const files::RuntimeFiles& files, ToolRunner& tools,
                   Clock& clock)
    : config_(std::move(config)),
      store_(store),
      files_(files),
      clock_(clock),
      units_(tools),
      stopper_(units_),
      completion_(
          store_, files_, units_, stopper_, clock, processLocks_, [this] { TriggerLoop(); }, [this] { probeSoon(); },
          metrics_),
      launcher_(config_, store_, files_, units_, completion_, clock, processLocks_, gate_, metrics_),
      recovery_(store_, files_, units_, tools, completion_, launcher_, [this] { TriggerLoop(); }) {}

// Stop is requested of every thread first, so they wind down side by side. Launch threads are
// detached and not in threads_, so only the gate can wait for them; they use this object until
// launchEnded.
Executor::~Executor() {
  for (auto& thread : threads_) thread.request_stop();
  gate_.closeAndWaitForLaunches();
  threads_.clear();
}

// A failed connection returns before any thread exists. With execution and probing both disabled
// no bus is needed, and only the cleaning thread starts.
Status Executor::Start(const std::function<Result<std::unique_ptr<EventBus>>()>& connect) {
  const bool execution = !config_.Disable.Execution;
  if (execution || !config_.Disable.Probing) {
    units_.setSystemdVersion(units_.fetchSystemdVersion());
    auto bus = connect();
    if (!bus) return std::unexpected(bus.error());
    bus_ = std::move(*bus);
    // The listener dereferences bus_ without a check, so the bus is stored and published before
    // the first thread starts.
    units_.publishBus(bus_.get());
    threads_.emplace_back([this](std::stop_token stop) { monitorSystemdUnits(stop); });
    for (int i = 0; i < kCompletionWorkers; ++i) {
      threads_.emplace_back([this](std::stop_token stop) { checkPendingProcesses(stop); });
    }
    (void)recovery_.finishInterruptedCompletions();
    if (execution) (void)recovery_.adoptStartedUnits();
    (void)recovery_.stopTriesOfStoppedTasks();
    (void)recovery_.unloadUnitsOfEndedProcesses();
    // Started after recovery because monitorTasks begins by retrying the tasks still claimed, and
    // adoption should have looked at their units by then.
    threads_.emplace_back([this](std::stop_token stop) { monitorTasks(stop); });
    threads_.emplace_back([this](std::stop_token stop) { monitorProcesses(stop); });
  }
  threads_.emplace_back([this](std::stop_token stop) { cleanRuntimeFiles(stop); });
  TriggerLoop();
  return {};
}

// Only closes the gate; the threads are asked to stop by the destructor.
bool Executor::Shutdown(common::Duration bound) { return gate_.Close(bound); }

void Executor::TriggerLoop() {
  // With execution disabled monitorTasks returns at once, so nobody would take the trigger.
  if (config_.Disable.Execution) return;
  (void)loopTriggered_.Put();
}

void Executor::checkPendingProcesses(std::stop_token stop) {
  while (auto id = completion_.nextPendingProcess(stop)) {
    WorkGate::Pass work(gate_);
    // The ID taken from the queue is given up here. Its unit stays loaded, as only a completed
    // check unloads it, so the end can still be read later.
    if (!work) continue;  // shutting down: the thread idles until the process ends
    completion_.handlePendingProcess(*id);
  }
}

void Executor::monitorSystemdUnits(std::stop_token stop) {
  auto listened = bus_->Listen(
      [this](const std::string& unit, const std::optional<PropertyValue>& subState) {
        metrics_.unitEvents.Add();
        completion_.handleUnitUpdate(unit, subState);
      },
      [this](const Error& error) { completion_.handleMissedEvent(error); }, stop);
  // An ordinary stop is not reported as a lost bus. After a real loss this thread ends, and the
  // probe is what still finds ended processes.
  if (!listened && !stop.stop_requested()) units_.busLost(listened.error());
}

void Executor::monitorTasks(std::stop_token stop) {
  if (config_.Disable.Execution) return;
  auto retried = storage::RetryClaimedTasks(store_);
  if (!retried) {
    logger::Err("Retry of incomplete claimed tasks failed: {}", retried.error());
  } else if (*retried > 0) {
    logger::Info("Retry of {} claimed incomplete tasks is scheduled", *retried);
  }
  while (loopTriggered_.Take(stop)) {
    WorkGate::Pass work(gate_);
    if (!work) continue;  // shutting down: the thread idles until the process ends
    const auto passBegan = std::chrono::steady_clock::now();
    auto claimed = storage::ClaimTasks(store_, config_.Concurrency);
    metrics_.claimPasses.Observe(std::chrono::steady_clock::now() - passBegan);
    if (!claimed) {
      logger::Err("ClaimTasks failed: {}", claimed.error());
      // The failed pass has used up its trigger, so the flag makes the next probe wake the loop
      // again.
      claimFailed_.store(true);
      continue;
    }
    for (models::Task& task : *claimed) {
      // Counted here, under the pass and before the thread exists; counted inside the thread, a
      // launch could be missed by a gate that is closing.
      gate_.launchBegan();
      std::thread([this, task = std::move(task)]() mutable { launch(std::move(task)); }).detach();
    }
  }
}

void Executor::launch(models::Task task) {
  launcher_.startTask(task);
  // Must stay the last use of this object, since the destructor may proceed once the launch is
  // counted out.
  gate_.launchEnded();
}

void Executor::monitorProcesses(std::stop_token stop) {
  if (config_.Disable.Probing) return;
  const common::Duration period = config_.Timeouts.Process.ProbePeriod;
  runPeriodically([this] { probeOnce(); }, [&] { return waitForNextProbe(period, stop); });
}

void Executor::runPeriodically(const std::function<void()>& once, const std::function<bool()>& pause) {
  do {
    WorkGate::Pass work(gate_);
    // In a do-while, continue goes on to the condition, so pause still runs and the loop does not
    // spin. The pass is released before the pause, so a sleeping thread never holds up a shutdown.
    if (!work) continue;  // shutting down: the thread idles until the process ends
    once();
  } while (pause());
}

// Sleeps one period unless probeSoon or a stop cuts it short; false only when a stop was
// requested. A request made while a probe was running is found in probeRequested_ and skips the
// sleep.
bool Executor::waitForNextProbe(common::Duration period, std::stop_token stop) {
  std::stop_source early;
  {
    MutexLock lock(probeMutex_);
    if (probeRequested_) {
      probeRequested_ = false;
      return !stop.stop_requested();
    }
    probeWait_ = &early;
  }
  {
    // Passes the thread's stop on to the sleep's own source; if the stop came earlier, the
    // callback runs at once and the sleep starts already cancelled.
    std::stop_callback forward(stop, [&early] { early.request_stop(); });
    (void)clock_.Sleep(period, early.get_token());
  }
  MutexLock lock(probeMutex_);
  // The source is a local, so its pointer is withdrawn under the lock before it goes out of scope;
  // probeSoon could otherwise reach a dead object.
  probeWait_ = nullptr;
  probeRequested_ = false;
  return !stop.stop_requested();
}

void Executor::probeSoon() {
  MutexLock lock(probeMutex_);
  if (probeWait_ != nullptr) {
    probeWait_->request_stop();
  } else {
    probeRequested_ = true;
  }
}

void Executor::probeOnce() {
  recovery_.recordUnrecordedLaunches();
  if (claimFailed_.exchange(false)) TriggerLoop();
  auto started = storage::GetStartedProcesses(store_);
  if (!started) {
    logger::Err("GetStartedProcesses failed: {}", started.error());
    return;
  }
  // Only queues the checks; a process still running is left alone by its check. If more than 256
  // are waiting, the excess is refused and the completion asks for another probe once the queue is
  // empty.
  for (const models::Process& process : *started) {
    completion_.addPendingProcessCheck(process.ID, "periodic incomplete processes check (checkProcess)");
  }
}

void Executor::cleanRuntimeFiles(std::stop_token stop) {
  if (config_.Disable.GC) return;
  const common::Duration period = config_.Timeouts.GC.CleanupPeriod;
  runPeriodically([this] { cleanOnce(); }, [&] { return clock_.Sleep(period, stop); });
}

void Executor::cleanOnce() {
  const auto& gc = config_.Timeouts.GC;
  const common::SysTime begin = clock_.Now();
  const storage::RemovalResult removed = storage::CleanOldTasks(store_, gc.Successful, gc.Failed, gc.Incomplete);
  if (!removed.status) logger::Err("CleanOldTasks failed: {}", removed.status.error());
  // Runs after the database removal, so the store it consults no longer lists the tasks just
  // removed, and runs even if that removal failed. The last argument grows with the concurrency
  // limit: a total of 8 gives 800.
  const files::CleanResult cleaned = files::CleanTaskFiles(
      files_,
      [this](std::int64_t fromId, std::int64_t limit) { return storage::GetTasksFromId(store_, fromId, limit); },
      100 * config_.Concurrency.Limits.Total);
  if (!cleaned.status) logger::Err("CleanTaskFiles failed: {}", cleaned.status.error());
  logger::Debug("GC has removed old tasks ({} from DB, {} from FS) in {}", removed.removed, cleaned.removed,
                common::FormatDuration(clock_.Now() - begin));
  // A try recorded as ended while its unit was still loaded and before its completion check
  // (a client's stop that found the unit ended by itself; a start whose job failed) leaves the
  // unit to no one else: that check skips a process already ended.
  (void)recovery_.unloadUnitsOfEndedProcesses();
}

}  // namespace kestrane::scheduler
