#include "handlers/operations_routes.h"

#include <memory>

#include <nlohmann/json.hpp>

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

Result<restapi::ExtensionAPI> BindOperations(OperationsDependencies deps) {
  auto api = restapi::ExtensionAPI::Load(restapi::ExtensionsJSON);
  if (!api) return api;
  auto shared = std::make_shared<const OperationsDependencies>(std::move(deps));
  api->Handle("getHealth", [shared](const ExtensionCall&) { return HealthHandler(*shared); });
  if (auto valid = api->Validate(); !valid) return std::unexpected(valid.error());
  return api;
}

}  // namespace kestrane::handlers
