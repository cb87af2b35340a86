#include "handlers/operations_routes.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "restapi/extension_document.h"
#include "storage/service_state.h"

namespace kestrane::handlers {

using restapi::ExtensionCall;
using restapi::Response;

Response HealthHandler(const OperationsDependencies& deps) {
  nlohmann::ordered_json checks;
  bool healthy = true;
  std::string claiming = "unknown";
  if (auto paused = storage::ProbeStore(); paused) {
    checks["store"] = "ok";
    claiming = *paused ? "paused" : "running";
  } else {
    checks["store"] = paused.error().text();
    healthy = false;
  }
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
  auto changed = storage::SetClaimingPaused(paused);
  if (!changed) {
    std::string message = fmt::format("SetClaimingPaused failed: {} ({})", changed.error(), changed.error().typeName());
    logger::Err("API: {}", message);
    return restapi::ErrorAnswer(call.request, 500, std::move(message));
  }
  if (*changed) {
    logger::Info("{}", paused ? kPausedLine : "Claiming resumed");
    if (!paused && deps.TriggerLoop) deps.TriggerLoop();
  }
  nlohmann::ordered_json body;
  body["claiming"] = paused ? "paused" : "running";
  body["changed"] = *changed;
  return restapi::JSONResponse(200, body.dump() + "\n");
}

Result<restapi::ExtensionAPI> BindOperations(OperationsDependencies deps) {
  auto api = restapi::ExtensionAPI::Load(restapi::ExtensionsJSON);
  if (!api) return api;
  auto shared = std::make_shared<const OperationsDependencies>(std::move(deps));
  api->Handle("getHealth", [shared](const ExtensionCall&) { return HealthHandler(*shared); });
  api->Handle("pauseQueue", [shared](const ExtensionCall& call) { return SetQueuePausedHandler(*shared, call, true); });
  api->Handle("resumeQueue",
              [shared](const ExtensionCall& call) { return SetQueuePausedHandler(*shared, call, false); });
  if (auto valid = api->Validate(); !valid) return std::unexpected(valid.error());
  return api;
}

}  // namespace kestrane::handlers
