// The handlers of the operations document (restapi/extensions.json) and BindOperations, which
// loads that document into an ExtensionAPI and registers them: health (GET /healthz), pausing
// and resuming the queue (POST /queue/pause, /queue/resume), metrics (GET /metrics), a task's
// event timeline (GET /tasks/{id}/events), the feed of changes (GET /changes, answered at once;
// ChangeWaits holds those that wait); and the counting of every routed request. Called
// once by the service's wiring at start; the handlers then run on any request thread at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "common/duration.h"
#include "common/error.h"
#include "config/config.h"
#include "metrics/service_metrics.h"
#include "restapi/extension_api.h"
#include "restapi/kestrane_api.h"
#include "storage/storage.h"

namespace kestrane::handlers {

// The Info line of a pause, also written at start-up while the queue is paused.
inline constexpr const char* kPausedLine = "Claiming paused: waiting tasks stay waiting until the queue is resumed";

// What the operations handlers use.
struct OperationsDependencies {
  // The task store; must be set, and outlive the dispatch.
  storage::Storage* Store = nullptr;
  // Whether the D-Bus connection to systemd is up; empty when there is none to check.
  std::function<Status()> CheckBus;
  // Wakes the task loop without waiting (after a resume); may be empty.
  std::function<void()> TriggerLoop;
  // Where requests are counted and what /metrics writes; must outlive the dispatch. Null: no
  // counting, and /metrics writes only what a scrape reads.
  metrics::ServiceMetrics* Metrics = nullptr;
  // Read on a scrape; empty, or nothing returned, leaves the value out.
  std::function<std::optional<std::size_t>()> OpenConnections;
  // The scheduler's counts and its completion queue's length; left out when empty.
  std::function<const metrics::SchedulerMetrics*()> Scheduler;
  std::function<std::size_t()> CompletionQueueDepth;
  // The rules a claiming pass applies, for the timeline's "why it waits"; null leaves it out.
  const config::ConcurrencySection* Concurrency = nullptr;
  // The execution time-out of a try whose task gives none (timeouts.process.execution), for the
  // timeline's "appliedTimeout"; empty leaves it out.
  std::optional<common::Duration> DefaultTimeout;
};

// Loads the embedded operations document and registers its handlers; fails when the document
// cannot be loaded or an operation has no handler.
[[nodiscard]] Result<restapi::ExtensionAPI> BindOperations(OperationsDependencies deps);

// GET /healthz: 200 when the store answers a write and a read and the bus (when execution is
// enabled) is up, 503 otherwise; the body names each part's state and whether claiming is
// paused.
[[nodiscard]] restapi::Response HealthHandler(const OperationsDependencies& deps);

// POST /queue/pause and /queue/resume: sets whether claiming is paused and answers the state
// and whether it changed; a change is logged at Info level, a resume wakes the task loop.
[[nodiscard]] restapi::Response SetQueuePausedHandler(const OperationsDependencies& deps,
                                                      const restapi::ExtensionCall& call, bool paused);

// GET /tasks/{id}/events: the task's events, oldest first, for a waiting task why it is not
// running now ("waiting"), and the time-out its tries run with ("appliedTimeout"). 404 for no
// such task.
[[nodiscard]] restapi::Response TaskEventsHandler(const OperationsDependencies& deps,
                                                  const restapi::ExtensionCall& call);

// GET /metrics: every metric in the Prometheus text format, read at this moment.
[[nodiscard]] restapi::Response MetricsHandler(const OperationsDependencies& deps);

// Wraps each operation of the task and process API so that its requests are counted by route
// template and status, with their time, in `metrics` (whose routes it adds: start-up only).
[[nodiscard]] restapi::HandlerBuilder CountRequests(metrics::ServiceMetrics& metrics,
                                                    const std::vector<restapi::RouteInfo>& routes);

}  // namespace kestrane::handlers
