/*
 * Answers the health, pause, resume and metrics requests and binds them, with the task timeline
 * and the feed of changes, to the operations of the embedded document. BindOperations moves the
 * dependencies into one read-only object that its handlers share, and wraps each handler so that
 * its answers are counted when there are metrics. CountRequests does the same counting for another
 * set of routes, as a layer around the next handler. Optional dependencies are tested before use;
 * the store is dereferenced untested, so it must be set.
 */
#include "handlers/operations_routes.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/peer.h"
#include "handlers/changes_route.h"
#include "logger/logger.h"
#include "restapi/extension_document.h"
#include "storage/service_state.h"
#include "storage/task_counts.h"

namespace kestrane::handlers {

using restapi::ExtensionCall;
using restapi::Response;

// Runs the bus check even when the store has failed, so that the body shows the state of both.
Response HealthHandler(const OperationsDependencies& deps) {
  nlohmann::ordered_json checks;
  bool healthy = true;
  std::string claiming = "unknown";
  // The condition tests whether the probe worked, not whether the queue is paused; that is the
  // value inside. When the probe fails, claiming stays "unknown".
  if (auto paused = storage::ProbeStore(*deps.Store); paused) {
    checks["store"] = "ok";
    claiming = *paused ? "paused" : "running";
  } else {
    checks["store"] = paused.error().text();
    healthy = false;
  }
  // Without a bus check the body has no "bus" key and the store alone decides between 200 and 503.
  if (deps.CheckBus) {
    if (auto bus = deps.CheckBus(); bus) {
      checks["bus"] = "ok";
    } else {
      checks["bus"] = bus.error().text();
      healthy = false;
    }
  }
  nlohmann::ordered_json body;
  body["status"] = healthy ? "ok" : "failing";
  body["claiming"] = claiming;
  body["checks"] = std::move(checks);
  return restapi::JSONResponse(healthy ? 200 : 503, body.dump() + "\n");
}

Response SetQueuePausedHandler(const OperationsDependencies& deps, const ExtensionCall& call, bool paused) {
  auto changed = storage::SetClaimingPaused(*deps.Store, paused);
  if (!changed) {
    std::string message = fmt::format("SetClaimingPaused failed: {} ({})", changed.error(), changed.error().typeName());
    logger::Err("API: {}", message);
    return restapi::ErrorAnswer(call.request, 500, std::move(message));
  }
  // False when the queue was already in the state asked for: the answer is still 200, with
  // "changed" false, but nothing is logged and the loop is not woken.
  if (*changed) {
    logger::Info("{}", paused ? kPausedLine : "Claiming resumed");
    logger::Info("API: Claiming {} requested by {}", paused ? "pause" : "resume",
                 common::FormatPeer(call.request.peer));
    if (!paused && deps.TriggerLoop) deps.TriggerLoop();
  }
  nlohmann::ordered_json body;
  body["claiming"] = paused ? "paused" : "running";
  body["changed"] = *changed;
  return restapi::JSONResponse(200, body.dump() + "\n");
}

Response MetricsHandler(const OperationsDependencies& deps) {
  metrics::ScrapeValues scrape;
  // A failed count is logged and the scrape goes on, so that the other metrics are still answered.
  if (auto counts = storage::CountTasksByStatus(*deps.Store); counts) {
    scrape.tasksByStatus = std::move(*counts);
  } else {
    logger::Err("API: CountTasksByStatus failed: {} ({})", counts.error(), counts.error().typeName());
  }
  if (deps.OpenConnections) scrape.openConnections = deps.OpenConnections();
  if (deps.Scheduler) scrape.scheduler = deps.Scheduler();
  if (deps.CompletionQueueDepth) scrape.completionQueueDepth = deps.CompletionQueueDepth();
  const metrics::ProcessStats process = metrics::ReadProcessStats();
  scrape.threads = process.threads;
  scrape.residentBytes = process.residentBytes;
  Response response;
  restapi::SetHeader(response, "Content-Type", std::string(metrics::Exposition::kContentType));
  // Without shared metrics a temporary object writes the scraped values; it lives until the end of
  // this statement, when the text is already in the body.
  response.body = deps.Metrics != nullptr ? deps.Metrics->Expose(scrape) : metrics::ServiceMetrics().Expose(scrape);
  return response;
}

namespace {

using Clock = std::chrono::steady_clock;

// A handler whose answers are counted in `route` (when there is one).
restapi::ExtensionHandler counted(metrics::RouteMetrics* route, restapi::ExtensionHandler handler) {
  if (route == nullptr) return handler;
  return [route, handler = std::move(handler)](const ExtensionCall& call) {
    const Clock::time_point t0 = Clock::now();
    Response response = handler(call);
    route->Record(response.status, Clock::now() - t0);
    return response;
  };
}

}  // namespace

// The routes are added before the layer is built, since a request only looks its route up and is
// answered uncounted when none is found. The lookup takes the route's template, not the path sent,
// so /tasks/1 and /tasks/2 share the counts of /tasks/{id}.
restapi::HandlerBuilder CountRequests(metrics::ServiceMetrics& metrics, const std::vector<restapi::RouteInfo>& routes) {
  for (const restapi::RouteInfo& route : routes) metrics.AddRoute(route.method, route.path);
  return [&metrics](restapi::OperationHandler next) -> restapi::OperationHandler {
    return [&metrics, next = std::move(next)](const restapi::Request& request, const restapi::MatchedRoute& matched) {
      const Clock::time_point t0 = Clock::now();
      Response response = next(request, matched);
      if (metrics::RouteMetrics* route = metrics.Route(matched.route->method, matched.route->path)) {
        route->Record(response.status, Clock::now() - t0);
      }
      return response;
    };
  };
}

Result<restapi::ExtensionAPI> BindOperations(OperationsDependencies deps) {
  auto api = restapi::ExtensionAPI::Load(restapi::ExtensionsJSON);
  if (!api) return api;
  // Each handler's lambda holds a share, so the dependencies live as long as the last handler,
  // beyond the end of this function.
  auto shared = std::make_shared<const OperationsDependencies>(std::move(deps));
  auto handle = [&](std::string_view operationId, restapi::ExtensionHandler handler) {
    // An id without a route in the document adds nothing to the metrics; the handler is still
    // passed to Handle, only without counting.
    const std::optional<restapi::RouteInfo> info = api->RouteOf(operationId);
    metrics::RouteMetrics* route =
        info && shared->Metrics != nullptr ? &shared->Metrics->AddRoute(info->method, info->path) : nullptr;
    api->Handle(operationId, counted(route, std::move(handler)));
  };
  handle("getHealth", [shared](const ExtensionCall&) { return HealthHandler(*shared); });
  handle("pauseQueue", [shared](const ExtensionCall& call) { return SetQueuePausedHandler(*shared, call, true); });
  handle("resumeQueue", [shared](const ExtensionCall& call) { return SetQueuePausedHandler(*shared, call, false); });
  handle("getMetrics", [shared](const ExtensionCall&) { return MetricsHandler(*shared); });
  handle("getTaskEvents", [shared](const ExtensionCall& call) { return TaskEventsHandler(*shared, call); });
  handle("getChanges", [shared](const ExtensionCall& call) { return ChangesHandler(*shared->Store, call.request); });
  // Must follow the last registration, since an operation without a handler makes the binding
  // fail.
  if (auto valid = api->Validate(); !valid) return std::unexpected(valid.error());
  return api;
}

}  // namespace kestrane::handlers
