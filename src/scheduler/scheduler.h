// The scheduler's public face: the Service that main makes and owns, which builds the executor
// on the real seams (unitspawn, systemd's bus, the wall clock), starts and parks its threads,
// and offers the task loop's wake-up and the stop and liveness test of a process's unit. Made
// and started by main on the main thread; every other member may then be called from the API
// threads, any number at once.
#pragma once

#include <memory>
#include <optional>

#include "common/error.h"
#include "config/config.h"
#include "files/files.h"
#include "metrics/scheduler_metrics.h"
#include "models/process.h"
#include "storage/storage.h"

namespace kestrane::scheduler {

struct StopOutcome {
  bool stopped = false;
  std::optional<kestrane::Error> error;
};

struct Liveness {
  bool alive = false;
  std::optional<kestrane::Error> error;
};

class Service {
 public:
  // Builds the executor on `config`, `store` and `files`, which must outlive the service.
  Service(const config::Config& config, storage::Storage& store, const files::RuntimeFiles& files);
  // Stops and joins the threads; the service's own threads run until then.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the executor once the store and the runtime files are ready, by the configuration's
  // switches. Returns the fatal start-up failures (no bus, no subscription) as the text of the
  // line main logs before exiting with status 1. Main thread, once.
  [[nodiscard]] kestrane::Status Start();

  // Parks the threads before the store closes: no new launch, completion or clean-up begins,
  // and those in flight (a launch up to its "started" update, a completion check, a clean-up
  // run) are waited for, 20 seconds at most. Main thread, after the API has shut down.
  void Shutdown();

  // Wakes the task loop without waiting; wake-ups coalesce. Does nothing when execution is
  // disabled.
  void TriggerLoop();

  // Stops and unloads the process's unit when it is alive (see Executor::StopProcess).
  [[nodiscard]] StopOutcome StopProcess(const models::Process& process);

  // Whether the process's unit still runs its main process.
  [[nodiscard]] Liveness IsAlive(const models::Process& process);

  // What the executor has counted, and the completion queue's length now.
  [[nodiscard]] const metrics::SchedulerMetrics& Metrics() const;
  [[nodiscard]] std::size_t CompletionQueueDepth() const;

  // Whether the D-Bus connection to systemd is published and in use. A connection that closes
  // ends the process (its one fatal exit), so a live service that passes this is connected.
  [[nodiscard]] kestrane::Status CheckBus() const;

 private:
  struct Parts;
  const std::unique_ptr<Parts> parts_;
};

}  // namespace kestrane::scheduler
