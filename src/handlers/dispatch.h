// The service's request dispatch: one table over both API documents (the task and process API's
// and the operations document), matched once per request. A route is a method and a path
// template of either document; its rows say, in order, what may answer it: the refinements that
// the operations document adds to a path of the task and process API (a wait, list filters, a
// byte range) before that API's own operation. The first row that answers wins; a refinement
// that does not apply to the request (no `wait`, no filter, no usable Range header) leaves it
// to the next. The match (route and path parameters) is handed to the row, so nothing after it
// reads the path again. The documents and their pages are answered whatever the method; a path
// of no route gets its document's 404 or 405. Requests are counted here when no operation
// counts them (request_counting.h).
// Built once at start-up; Serve then runs on any request thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "files/files.h"
#include "handlers/change_waits.h"
#include "handlers/list_stream.h"
#include "handlers/request_counting.h"
#include "handlers/task_waits.h"
#include "metrics/service_metrics.h"
#include "restapi/deferred_answer.h"
#include "restapi/extension_api.h"
#include "restapi/http_message.h"
#include "restapi/kestrane_api.h"
#include "restapi/router.h"
#include "storage/storage.h"

namespace kestrane::handlers {

// What answers a row.
enum class DispatchStep {
  kOperation,    // the task and process API's operation
  kExtension,    // an operation of the operations document
  kChangeWait,   // GET /changes with `wait`, from a client that takes JSON
  kTaskPage,     // GET /tasks with list filters
  kProcessPage,  // GET /proc with list filters
  kStreamRange,  // GET /proc/{id}/{stream} with a usable Range header
  kTaskWait,     // GET /tasks/{id} with `wait`
};

struct DispatchRow {
  std::string_view operationId;  // of either document; gives the row's route
  DispatchStep step;
};

// The order of the rows that share a route. An operation of either document that no row names
// is answered by its own document's row, after these.
inline constexpr DispatchRow kDispatchOrder[] = {
    {"getChanges", DispatchStep::kChangeWait},
    {"getChanges", DispatchStep::kExtension},
    {"getTasksPage", DispatchStep::kTaskPage},
    {"getTasks", DispatchStep::kOperation},
    {"getProcessesPage", DispatchStep::kProcessPage},
    {"getProcesses", DispatchStep::kOperation},
    {"getStreamRangeByProcessId", DispatchStep::kStreamRange},
    {"getStreamByProcessId", DispatchStep::kOperation},
    {"getTaskByIdWaiting", DispatchStep::kTaskWait},
    {"getTaskById", DispatchStep::kOperation},
};

// What the rows answer with; every pointer must be set and outlive the dispatch.
struct DispatchParts {
  // Served already (KestraneAPI::Serve), with its operations counting their own requests.
  std::shared_ptr<restapi::KestraneAPI> operations;
  restapi::ExtensionAPI extensions;
  storage::Storage* store = nullptr;
  const files::RuntimeFiles* runtimeFiles = nullptr;
  TaskWaits* taskWaits = nullptr;
  ChangeWaits* changeWaits = nullptr;
  metrics::ServiceMetrics* metrics = nullptr;
  // The documentation page whose viewer the binary carries (restapi::ServeBundledDocs), answered
  // before any other; empty for none.
  std::function<std::optional<restapi::Response>(const restapi::Request&)> bundledDocs = {};
  std::int64_t listPageRows = kListPageRows;
};

class Dispatch {
 public:
  // Fails when a row names an operation that neither document has, or when a refinement is on
  // a path that the task and process API does not route.
  [[nodiscard]] static Result<std::unique_ptr<Dispatch>> Build(DispatchParts parts,
                                                               std::span<const DispatchRow> order = kDispatchOrder);

  // The answer, or std::nullopt once the answer is deferred (a wait).
  [[nodiscard]] std::optional<restapi::Response> Serve(const restapi::Request& request,
                                                       restapi::Deferral& deferral) const;

 private:
  enum class Owner { kOperations, kExtensions };
  struct Row {
    DispatchStep step;
    std::size_t index = 0;  // of the route in its document's list (kOperation, kExtension)
  };
  struct Route {
    std::string method;
    std::string pathTemplate;
    Owner owner = Owner::kOperations;
    std::optional<std::size_t> operation;  // the task and process API's route, for its answer
    std::vector<Row> rows;
  };
  // What a request's method and path matched.
  struct Match {
    const restapi::Request& request;
    std::string_view escapedPath;
    std::string cleanedPath;
    const Route* route = nullptr;
    std::vector<restapi::PathParam> params;
    std::chrono::steady_clock::time_point began;
  };

  explicit Dispatch(DispatchParts parts);
  [[nodiscard]] std::optional<restapi::Response> serveRow(const Row& row, const Match& match,
                                                          restapi::Deferral& deferral) const;
  [[nodiscard]] restapi::Response serveUnrouted(const Match& match) const;
  [[nodiscard]] restapi::Response countRoute(const Match& match, restapi::Response answer) const;
  [[nodiscard]] restapi::Response countPath(const Match& match, restapi::Response answer) const;

  DispatchParts parts_;
  std::optional<RequestCounting> counting_;
  restapi::Router router_;
  std::vector<Route> routes_;
};

}  // namespace kestrane::handlers
