// Counting of the API requests that no operation counts as it answers: those the dispatch
// answers before the task and process API's operations (the list and stream refinements, the
// bundled documentation page and its viewer), the API document and its documentation page, and
// requests of no route (404 and 405 answers), counted under the route "unmatched". Each is counted
// by method and route template with its answer's status and time, beside the operations' own
// counts. The dispatch (dispatch.h) says which route a request matched.
// Built at start-up, when it adds its routes to the metrics; the counts then serve any thread.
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

  // Counts `answer` under a route of the task and process API: its method and template.
  // Returns the answer as given.
  restapi::Response CountRoute(std::string_view method, std::string_view pathTemplate, restapi::Response answer,
                               std::chrono::steady_clock::time_point began) const;

  // Counts `answer`, which no route gave, under the request's cleaned path when it is the
  // document's, the documentation page's or its viewer's, else under "unmatched"; with the
  // request's method ("OTHER" beyond GET, HEAD and POST). Returns the answer as given.
  restapi::Response CountPath(std::string_view requestMethod, std::string_view cleanedPath, restapi::Response answer,
                              std::chrono::steady_clock::time_point began) const;

 private:
  metrics::ServiceMetrics& metrics_;
};

}  // namespace kestrane::handlers
