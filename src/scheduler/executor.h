// The executor: builds the parts of a try (launcher, completion, stop and liveness, start-up
// recovery) on the seams and runs the scheduler's threads that drive them (task loop, launch
// threads, probe, garbage collector, event thread, completion worker). The scheduler's Service
// (scheduler.h) owns the service's one; tests build their own on fakes.
// Every public member may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "config/config.h"
#include "files/files.h"
#include "metrics/scheduler_metrics.h"
#include "scheduler/completion.h"
#include "scheduler/launcher.h"
#include "scheduler/platform.h"
#include "scheduler/primitives.h"
#include "scheduler/recovery.h"
#include "scheduler/stopper.h"
#include "scheduler/unit_control.h"
#include "scheduler/work_gate.h"
#include "storage/storage.h"

namespace kestrane::scheduler {

// The subscription side of the D-Bus connection: the event thread's loop.
class EventBus : public UnitBus {
 public:
  // Delivers each PropertiesChanged of a unit object (name decoded from the path; SubState if
  // the change holds it) to `onUpdate`, and each event lost to a full queue to `onMissed`,
  // until `stop` is requested (success) or the connection fails (its error).
  virtual Status Listen(
      const std::function<void(const std::string& unit, const std::optional<PropertyValue>& subState)>& onUpdate,
      const std::function<void(const Error&)>& onMissed, std::stop_token stop) = 0;
};

class Executor {
 public:
  // `config` is read by every thread; the store, runtime files, runner and clock must outlive
  // the executor.
  Executor(config::Config config, storage::Storage& store, const files::RuntimeFiles& files, ToolRunner& tools,
           Clock& clock);
  // Requests every thread to stop and joins them.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // --- Start and shutdown ---
  // With execution or probing enabled: detects systemd's version, connects (`connect`; its
  // error is returned unchanged), starts the event thread and the worker, finishes completions
  // cut short by the previous run, adopts the units of claimed tasks, ends the tries of stopped
  // tasks, unloads units of ended processes, then starts the task loop and the probe. Always starts the garbage
  // collector, then wakes the task loop once.
  [[nodiscard]] Status Start(const std::function<Result<std::unique_ptr<EventBus>>()>& connect);
  // See scheduler::Shutdown; false when work was still in flight after `bound`.
  bool Shutdown(common::Duration bound);

  // Wakes the task loop; does nothing when execution is disabled.
  void TriggerLoop();
  // One run of the probe and of the garbage collector (loop bodies, also run alone by tests).
  // The collector's run also unloads units of ended processes (Recovery).
  void probeOnce();
  void cleanOnce();
  // Waits until no launch thread runs, `bound` at most; false when some still run.
  bool WaitForLaunches(common::Duration bound) { return gate_.WaitForLaunches(bound); }

  // The scheduler's public face (scheduler.h) on the parts.
  [[nodiscard]] StopOutcome StopProcess(const models::Process& process) { return stopper_.StopProcess(process); }
  [[nodiscard]] Liveness IsAlive(const models::Process& process) { return stopper_.IsAlive(process); }
  [[nodiscard]] const metrics::SchedulerMetrics& Metrics() const { return metrics_; }
  [[nodiscard]] std::size_t PendingChecks() { return completion_.pendingChecks(); }
  // Whether the bus is published (by Start, or by a test).
  [[nodiscard]] bool Connected() const { return units_.bus() != nullptr; }

 private:
  // The executor's tests drive the parts one by one; nothing else reaches them.
  friend class ExecutorParts;

  // Threads taking queued process checks. A check ends with the unload of the unit, a tool
  // run of its own, so a single worker would bound the drain at one tool run at a time.
  static constexpr int kCompletionWorkers = 16;

  void monitorTasks(std::stop_token stop);
  void monitorProcesses(std::stop_token stop);
  // The probe's and the collector's loop: `once` under a pass of the gate (skipped while
  // shutting down), then `pause`, until `pause` says the thread is to stop.
  void runPeriodically(const std::function<void()>& once, const std::function<bool()>& pause);
  // The probe's pause: a period, or until `probeSoon`; false once `stop` is requested.
  bool waitForNextProbe(common::Duration period, std::stop_token stop) EXCLUDES(probeMutex_);
  // Ends the probe's pause now (or the next one at once, when the probe is running).
  void probeSoon() EXCLUDES(probeMutex_);
  void cleanRuntimeFiles(std::stop_token stop);
  void checkPendingProcesses(std::stop_token stop);
  void monitorSystemdUnits(std::stop_token stop);
  void launch(models::Task task);

  // Constant after construction.
  const config::Config config_;
  storage::Storage& store_;
  const files::RuntimeFiles& files_;
  Clock& clock_;

  UnitControl units_;
  Stopper stopper_;
  ProcessLocks processLocks_;
  WakeUp loopTriggered_;
  WorkGate gate_;
  metrics::SchedulerMetrics metrics_;  // before the parts that count into it
  Completion completion_;
  Launcher launcher_;
  Recovery recovery_;

  // Written by Start before any thread that reads it exists.
  std::unique_ptr<EventBus> bus_;
  // Set by a claim that failed; the next probe wakes the task loop again, since nothing else
  // might (tasks already waiting would wait for good once the database is back).
  std::atomic<bool> claimFailed_{false};

  Mutex probeMutex_;
  std::stop_source* probeWait_ GUARDED_BY(probeMutex_) = nullptr;  // the pause under way
  bool probeRequested_ GUARDED_BY(probeMutex_) = false;

  std::vector<std::jthread> threads_;  // Start only
};

}  // namespace kestrane::scheduler
