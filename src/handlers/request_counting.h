// Counting of the API requests that no operation counts as it answers: those answered before the
// task and process API's operations (the list and stream refinements, the bundled documentation
// page and its viewer), the API document and its documentation page, and requests of no route
// (404 and 405 answers), counted under the route "unmatched". Each is counted by method and route
// template with its answer's status and time, beside the operations' own counts.
// Built at start-up, when it adds its routes to the metrics; Count then serves any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "metrics/service_metrics.h"
#include "restapi/http_message.h"

namespace kestrane::handlers {

class RequestCounting {
 public:
  static constexpr std::string_view kUnmatchedRoute = "unmatched";

  explicit RequestCounting(metrics::ServiceMetrics& metrics);

  // Whether an operation of the task and process API counts the request itself (its method and
  // path match one of the operations' routes).
  [[nodiscard]] static bool CountedByOperation(const restapi::Request& request);

  // Counts `answer` under the request's route: the route of the task and process API it matches
  // (with that route's method), or the document's, the documentation page's or its viewer's path,
  // or "unmatched", with the request's method ("OTHER" beyond GET, HEAD and POST). Returns the
  // answer as given.
  restapi::Response Count(const restapi::Request& request, restapi::Response answer,
                          std::chrono::steady_clock::time_point began) const;

 private:
  metrics::ServiceMetrics& metrics_;
};

}  // namespace kestrane::handlers
