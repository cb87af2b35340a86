// The completion of a try: from a unit's signal (or a probe, or adoption) to its process's
// recorded end. Queues the IDs of processes to check, reads a queued process's unit, writes its
// exit code and final status and unloads the unit. Called by the event thread, the completion
// worker, the probe, the launch threads and start-up recovery.
// Any thread; the checks of one process are serialised by its process lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/duration.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "files/files.h"
#include "metrics/scheduler_metrics.h"
#include "models/process.h"
#include "scheduler/platform.h"
#include "scheduler/primitives.h"
#include "scheduler/stopper.h"
#include "scheduler/unit_control.h"
#include "storage/storage.h"

namespace kestrane::scheduler {

// Writes a process's new status and, for a final one, why it came (empty: no reason known); the
// store's, or a test's recording.
using StatusUpdate =
    std::function<Status(const models::Process&, models::ProcessStatus status, std::string_view reason)>;

class Completion {
 public:
  static constexpr std::size_t kCheckQueueSize = 256;
  // An exit handled later than this after it happened is logged as late.
  static constexpr common::Duration kLateHandling = std::chrono::seconds(15);

  // Every collaborator must outlive the completion; `triggerLoop` wakes the task loop once a
  // process has ended, since its end may free a slot; `probeSoon` asks for a probe now rather
  // than at the end of its period.
  Completion(storage::Storage& store, const files::RuntimeFiles& files, UnitControl& units, Stopper& stopper,
             Clock& clock, ProcessLocks& processLocks, std::function<void()> triggerLoop,
             std::function<void()> probeSoon, metrics::SchedulerMetrics& metrics);

  // Queues a check of the process, logging where the request came from. A process already
  // waiting for its check is not queued again. A full queue (more than kCheckQueueSize
  // processes waiting) loses the request (logged); the probe then asks again as soon as the
  // worker has caught up.
  void addPendingProcessCheck(std::int64_t processId, std::string_view source);
  // The next queued process ID, waiting for one; nothing once `stop` is requested. With the
  // queue empty after a request was lost, asks for the probe first.
  std::optional<std::int64_t> nextPendingProcess(std::stop_token stop);
  // One step of the worker: the check of one queued process ID.
  void handlePendingProcess(std::int64_t processId);
  void checkProcessEx(const models::Process& process, files::TaskFiles& files, const StatusUpdate& update);
  // Records the try's end, a final status (any other is logged and ignored: "started" is the
  // launcher's), and wakes the task loop.
  [[nodiscard]] Status updateProcessStatus(const models::Process& process, models::ProcessStatus status,
                                           std::string_view reason = {});
  // The event thread's handling of one property change, and of an event lost by the client.
  void handleUnitUpdate(const std::string& unitName, const std::optional<PropertyValue>& subState);
  void handleMissedEvent(const Error& error);
  // Ends a try whose task has left "claimed" and "processing" without it: stops and unloads
  // its unit (an ended one is only unloaded) and records the process "stopped", leaving the
  // task's status as it is; then wakes the task loop, since the try held its task's tags. A
  // unit that cannot be stopped leaves the process as it is, for the checks that follow it.
  void stopTry(const models::Process& process);
  // How many process checks are queued now.
  std::size_t pendingChecks() { return processIdsToCheck_.Size(); }

 private:
  // Whether a unit event announced the end of the process since its last check; forgets it.
  bool takeAnnouncedEnd(std::int64_t processId) EXCLUDES(announcedMutex_);

  storage::Storage& store_;
  const files::RuntimeFiles& files_;
  UnitControl& units_;
  Stopper& stopper_;
  Clock& clock_;
  ProcessLocks& processLocks_;
  const std::function<void()> triggerLoop_;
  const std::function<void()> probeSoon_;
  metrics::SchedulerMetrics& metrics_;
  ProcessCheckQueue processIdsToCheck_{kCheckQueueSize};
  std::atomic<bool> lostRequest_{false};  // since the last probe asked for
  Mutex announcedMutex_;
  // Processes whose check a unit event queued: a check of any other process that records an
  // end caught it up without an event. Each ID leaves with the check its event queued.
  std::unordered_set<std::int64_t> announcedEnds_ GUARDED_BY(announcedMutex_);
};

}  // namespace kestrane::scheduler
