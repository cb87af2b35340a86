// The handlers of the operations document (restapi/extensions.json) and BindOperations, which
// loads that document into an ExtensionAPI and registers them: health (GET /healthz). Called
// once by the service's wiring at start; the handlers then run on any request thread at once.
#pragma once

#include <functional>

#include "common/error.h"
#include "restapi/extension_api.h"

namespace kestrane::handlers {

// What the operations handlers use beside the store.
struct OperationsDependencies {
  // Whether the D-Bus connection to systemd is up; empty when there is none to check.
  std::function<Status()> CheckBus;
};

// Loads the embedded operations document and registers its handlers; fails when the document
// cannot be loaded or an operation has no handler.
[[nodiscard]] Result<restapi::ExtensionAPI> BindOperations(OperationsDependencies deps);

// GET /healthz: 200 when the store answers a write and a read and the bus (when execution is
// enabled) is up, 503 otherwise; the body names each part's state and whether claiming is
// paused.
[[nodiscard]] restapi::Response HealthHandler(const OperationsDependencies& deps);

}  // namespace kestrane::handlers
