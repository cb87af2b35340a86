// The eleven handlers of the REST API and BindHandlers, which loads the API document, builds
// the KestraneAPI and registers them. The API server calls BindHandlers once at start; the
// handlers then run on any request thread at once and keep no state between requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"
#include "files/files.h"
#include "handlers/list_stream.h"
#include "models/process.h"
#include "restapi/kestrane_api.h"
#include "restapi/operations.h"
#include "storage/storage.h"

namespace kestrane::handlers {

// What stopping a process's unit came to: not stopped (the unit had ended, or its liveness
// check failed and `error` says why, already logged); stopped with an error (the stop command
// failed); or stopped.
struct StopOutcome {
  bool stopped = false;
  std::optional<Error> error;
};

// The two scheduler operations the handlers use, given by whoever wires the service (the
// scheduler itself in the service, a recording fake in tests). Both may be called from any
// request thread; TriggerLoop never blocks.
struct Scheduler {
  std::function<void()> TriggerLoop;
  std::function<StopOutcome(const models::Process&)> StopProcess;
};

// Monotonic clock readings for the elapsed times of the debug lines.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Dependencies {
  Scheduler scheduler;
  // The task store, and where the tasks' input and the processes' output and exit files are;
  // both must be set, and outlive the handlers.
  storage::Storage* store = nullptr;
  const files::RuntimeFiles* runtimeFiles = nullptr;
  Clock now = [] { return std::chrono::steady_clock::now(); };
  // Rows per page of the whole lists, which are read and written a page at a time.
  std::int64_t listPageRows = kListPageRows;
};

// Loads the embedded API document into a new KestraneAPI and registers the eleven handlers.
// Fails only when the document cannot be loaded.
[[nodiscard]] Result<std::unique_ptr<restapi::KestraneAPI>> BindHandlers(Dependencies deps);

// The handlers, each answering one operation (see BindHandlers for the table).
restapi::ResponderPtr CreateTaskHandler(const Dependencies& deps, const restapi::CreateTaskParams& params);
restapi::ResponderPtr GetTasksHandler(const Dependencies& deps, const restapi::GetTasksParams& params);
restapi::ResponderPtr GetTaskByIDHandler(const Dependencies& deps, const restapi::GetTaskByIDParams& params);
restapi::ResponderPtr StopTaskByIDHandler(const Dependencies& deps, const restapi::StopTaskByIDParams& params);
restapi::ResponderPtr RetryTaskByIDHandler(const Dependencies& deps, const restapi::RetryTaskByIDParams& params);
restapi::ResponderPtr GetProcessesHandler(const Dependencies& deps, const restapi::GetProcessesParams& params);
restapi::ResponderPtr GetProcessByIDHandler(const Dependencies& deps, const restapi::GetProcessByIDParams& params);
restapi::ResponderPtr GetProcessesByTaskIDHandler(const Dependencies& deps,
                                                  const restapi::GetProcessesByTaskIDParams& params);
restapi::ResponderPtr GetStreamByProcessIDHandler(const Dependencies& deps,
                                                  const restapi::GetStreamByProcessIDParams& params);
restapi::ResponderPtr StopProcessByIDHandler(const Dependencies& deps, const restapi::StopProcessByIDParams& params);
restapi::ResponderPtr GetSwaggerSchemaHandler(const Dependencies& deps, const restapi::GetSwaggerSchemaParams& params);

}  // namespace kestrane::handlers
