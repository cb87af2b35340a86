// The scheduler's public face: start-up and shutdown of the executor's threads, the task
// loop's wake-up, and the stop and liveness test of a process's unit. Called by main (Start,
// Shutdown) and by the API threads (TriggerLoop, StopProcess, IsAlive), any number at once.
#pragma once

#include <optional>

#include "common/error.h"
#include "config/config.h"
#include "files/files.h"
#include "metrics/scheduler_metrics.h"
#include "models/process.h"
#include "storage/storage.h"

namespace kestrane::scheduler {

// Wakes the task loop without waiting; wake-ups coalesce. Does nothing when execution is
// disabled or before Start.
void TriggerLoop();

struct StopOutcome {
  bool stopped = false;
  std::optional<kestrane::Error> error;
};
// Stops and unloads the process's unit when it is alive (see Executor::StopProcess).
[[nodiscard]] StopOutcome StopProcess(const models::Process& process);

struct Liveness {
  bool alive = false;
  std::optional<kestrane::Error> error;
};
// Whether the process's unit still runs its main process.
[[nodiscard]] Liveness IsAlive(const models::Process& process);

// What the executor has counted, and the completion queue's length now; any thread.
[[nodiscard]] const metrics::SchedulerMetrics& Metrics();
[[nodiscard]] std::size_t CompletionQueueDepth();

// Whether the D-Bus connection to systemd is published and in use. A connection that closes
// ends the process (its one fatal exit), so a live service that passes this is connected.
[[nodiscard]] kestrane::Status CheckBus();

// Builds the executor on `config`, `store` and `files` (all must live until the process exits)
// and starts it once the store and the runtime files are ready, by the configuration's
// switches; every other function here is for after Start. Returns the fatal start-up failures
// (no bus, no subscription) as the text of the line main logs before exiting with status 1.
// Main thread, once.
[[nodiscard]] kestrane::Status Start(const config::Config& config, storage::Storage& store,
                                     const files::RuntimeFiles& files);

// Parks the threads before the store closes: no new launch, completion or clean-up begins,
// and those in flight (a launch up to its "started" update, a completion check, a clean-up
// run) are waited for, 20 seconds at most. Main thread, after the API has shut down.
void Shutdown();

}  // namespace kestrane::scheduler
