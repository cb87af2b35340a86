// The launch of a try: creates the process row of a claimed task, writes its runtime files,
// starts its transient unit, keeps its main PID and records "started" (or the failed start).
// Start-up recovery's adoption of a unit records "started" through it too. Launches the store
// could not record wait in UnrecordedLaunches for start-up recovery's probe step. Called by the
// launch threads (one per claimed task). Any thread; one process's start holds its process lock.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "config/config.h"
#include "files/files.h"
#include "metrics/scheduler_metrics.h"
#include "models/process.h"
#include "models/task.h"
#include "scheduler/completion.h"
#include "scheduler/platform.h"
#include "scheduler/primitives.h"
#include "scheduler/unit_control.h"
#include "scheduler/work_gate.h"
#include "storage/storage.h"

namespace kestrane::scheduler {

// Launches whose outcome the store did not take (it took no writes then): without a process
// row (`process` empty) the task would stay "claimed", a failed start's process "new", until a
// restart. The probe records them once it can (Recovery::recordUnrecordedLaunches).
struct UnrecordedLaunch {
  models::Task task;
  std::optional<models::Process> process;
};

class UnrecordedLaunches {
 public:
  void Add(UnrecordedLaunch launch) EXCLUDES(mutex_);
  std::vector<UnrecordedLaunch> TakeAll() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::vector<UnrecordedLaunch> launches_ GUARDED_BY(mutex_);
};

class Launcher {
 public:
  // Every collaborator must outlive the launcher.
  Launcher(const config::Config& config, storage::Storage& store, const files::RuntimeFiles& files, UnitControl& units,
           Completion& completion, Clock& clock, ProcessLocks& processLocks, WorkGate& gate,
           metrics::SchedulerMetrics& metrics);

  // A launch thread's work: one try of a claimed task, its failures logged and recorded.
  void startTask(const models::Task& task);
  // Starts the process's unit and reports "started" (or, when that write fails, "failure")
  // through `update`; fails, with nothing reported, when the unit could not be started.
  [[nodiscard]] Status startProcess(const models::Task& task, const models::Process& process, files::TaskFiles& files,
                                    const StatusUpdate& update);
  // The store's StatusUpdate of a start: "started" by recordStarted, the end of a start that
  // could not be recorded by the completion.
  [[nodiscard]] Status recordStatus(const models::Process& process, models::ProcessStatus status,
                                    std::string_view reason);
  // "started" is written only while the task is still "claimed"; a unit whose task was stopped
  // meanwhile is stopped instead (and its process recorded "stopped"). `reason` is the try's
  // event (empty: the default, which names the unit alone).
  [[nodiscard]] Status recordStarted(const models::Process& process, std::string_view reason = {});
  // Keeps the main process's PID in the try's file; a failure is logged after `prefix` and
  // otherwise passed over (the PID is for the API's readers, the try goes on without it).
  static void keepPid(files::TaskFiles& files, std::int64_t pid, std::string_view prefix);
  UnrecordedLaunches& unrecorded() { return unrecorded_; }

 private:
  const config::Config& config_;
  storage::Storage& store_;
  const files::RuntimeFiles& files_;
  UnitControl& units_;
  Completion& completion_;
  Clock& clock_;
  ProcessLocks& processLocks_;
  WorkGate& gate_;
  metrics::SchedulerMetrics& metrics_;
  UnrecordedLaunches unrecorded_;
};

}  // namespace kestrane::scheduler
