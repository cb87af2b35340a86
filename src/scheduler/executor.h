// The executor: launches each claimed task as a transient unit, follows units to their end,
// records exit codes and final statuses, stops units, and runs the scheduler's threads (task
// loop, launch threads, probe, garbage collector, event thread, completion worker). One
// process-wide instance serves the service (scheduler.h); tests build their own on fakes.
// Every public member may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "config/config.h"
#include "files/files.h"
#include "models/process.h"
#include "models/task.h"
#include "scheduler/platform.h"
#include "scheduler/primitives.h"
#include "scheduler/scheduler.h"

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

using StatusUpdate = std::function<Status(const models::Process&, std::string_view)>;

class Executor {
 public:
  static constexpr std::size_t kCheckQueueSize = 256;
  static constexpr common::Duration kLateHandling = std::chrono::seconds(15);
  // How long adoption waits for a start left running by the killed previous run.
  static constexpr common::Duration kOrphanedStartBound = std::chrono::minutes(1);

  // `config` is read by every thread; the runner and clock must outlive the executor.
  Executor(config::Config config, ToolRunner& tools, Clock& clock);
  // Requests every thread to stop and joins them.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // --- Start and shutdown ---
  // With execution or probing enabled: detects systemd's version, connects (`connect`; its
  // error is returned unchanged), starts the event thread and the worker, finishes completions
  // cut short by the previous run, adopts the units of claimed tasks, unloads units of ended
  // processes, then starts the task loop and the probe. Always starts the garbage
  // collector, then wakes the task loop once.
  [[nodiscard]] Status Start(const std::function<Result<std::unique_ptr<EventBus>>()>& connect);
  // See scheduler::Shutdown; false when work was still in flight after `bound`.
  bool Shutdown(common::Duration bound);

  // --- Shared primitives ---
  void TriggerLoop();
  [[nodiscard]] Status systemdRun(const std::vector<std::string>& args);
  [[nodiscard]] Status cleanupUnit(const std::string& unitName);
  int fetchSystemdVersion();
  [[nodiscard]] Result<UnitProperties> fetchUnitProperties(const std::string& unitName,
                                                           const std::vector<std::string>& wanted);
  int systemdVersion() const { return systemdVersion_; }
  // Test seams: a version without detection, a property source without a connection, and
  // what replaces the end of the process when the bus is lost.
  void setSystemdVersion(int version) { systemdVersion_ = version; }
  void publishBus(UnitBus* bus) { systemd_.store(bus, std::memory_order_release); }
  void setFatal(std::function<void(const std::string&)> fatal) { fatal_ = std::move(fatal); }

  // --- Launcher ---
  [[nodiscard]] Status startProcess(const models::Task& task, const models::Process& process, files::TaskFiles& files,
                                    const StatusUpdate& update);

  // --- Completion ---
  void addPendingProcessCheck(std::int64_t processId, std::string_view source);
  // One step of the worker: the check of one queued process ID.
  void handlePendingProcess(std::int64_t processId);
  void checkProcessEx(const models::Process& process, files::TaskFiles& files, const StatusUpdate& update);
  // "started" is written only while the task is still "claimed"; a unit whose task was stopped
  // meanwhile is stopped instead (and its process recorded "stopped").
  [[nodiscard]] Status updateProcessStatus(const models::Process& process, std::string_view status);
  // The event thread's handling of one property change, and of an event lost by the client.
  void handleUnitUpdate(const std::string& unitName, const std::optional<PropertyValue>& subState);
  void handleMissedEvent(const Error& error);

  // --- Stop and liveness ---
  [[nodiscard]] Liveness IsAlive(const models::Process& process);
  [[nodiscard]] StopOutcome StopProcess(const models::Process& process);

  // --- Loops (thread bodies, also run alone by tests) ---
  void startTask(const models::Task& task);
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
  // Units of this service whose process has ended or is gone from the store (the service died
  // between recording a completion and unloading the unit) are unloaded; returns how many.
  int unloadUnitsOfEndedProcesses();
  // One run of the probe and of the garbage collector.
  void probeOnce();
  // Records what launches could not (part of probeOnce): the claim of a task whose process row
  // could not be created is released, a failed start that could not be completed is completed.
  void recordUnrecordedLaunches();
  void cleanOnce();
  // Waits until no launch thread runs, `bound` at most; false when some still run.
  bool WaitForLaunches(common::Duration bound);

 private:
  // Work that must finish before the store closes registers here; after Shutdown starts, no
  // new work is admitted.
  class InFlight {
   public:
    explicit InFlight(Executor& e) : e_(e), admitted_(e.enter()) {}
    ~InFlight() {
      if (admitted_) e_.leave();
    }
    explicit operator bool() const { return admitted_; }

   private:
    Executor& e_;
    bool admitted_;
  };
  bool enter();
  void leave();

  void monitorTasks(std::stop_token stop);
  void monitorProcesses(std::stop_token stop);
  void cleanRuntimeFiles(std::stop_token stop);
  void checkPendingProcesses(std::stop_token stop);
  void monitorSystemdUnits(std::stop_token stop);
  void launch(models::Task task);
  void stopUnclaimedStart(const models::Process& process);
  void busLost(const Error& error);

  // Constant after construction.
  const config::Config config_;
  ToolRunner& tools_;
  Clock& clock_;
  std::function<void(const std::string&)> fatal_;

  // Written by Start before any thread that reads them exists.
  int systemdVersion_ = 0;
  std::unique_ptr<EventBus> bus_;

  std::atomic<UnitBus*> systemd_{nullptr};
  ProcessLocks processLocks_;
  WakeUp loopTriggered_;
  // Set by a claim that failed; the next probe wakes the task loop again, since nothing else
  // might (tasks already waiting would wait for good once the database is back).
  std::atomic<bool> claimFailed_{false};

  // Launches whose outcome the store did not take (it took no writes then): without a process
  // row (`process` empty) the task would stay "claimed", a failed start's process "new", until
  // a restart. The probe records them once it can.
  struct UnrecordedLaunch {
    models::Task task;
    std::optional<models::Process> process;
  };
  BoundedQueue<std::int64_t> processIdsToCheck_{kCheckQueueSize};

  std::mutex stateMutex_;
  std::condition_variable stateCv_;
  bool stopping_ = false;                     // guarded by stateMutex_
  int inFlight_ = 0;                          // guarded by stateMutex_
  int launches_ = 0;                          // guarded by stateMutex_
  std::vector<UnrecordedLaunch> unrecorded_;  // guarded by stateMutex_

  std::vector<std::jthread> threads_;  // Start only
};

}  // namespace kestrane::scheduler
