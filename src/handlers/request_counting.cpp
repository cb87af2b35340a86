/*
 * Records answers under a fixed set of method and route labels, so that a request cannot create a
 * new one. The constructor adds the route table's operations and each pair of labels CountPath can
 * produce. CountPath reduces a request to one of those pairs and passes it to CountRoute, which
 * does the recording.
 */
#include "handlers/request_counting.h"

#include <array>
#include <string>
#include <utility>

#include "restapi/bundled_docs.h"
#include "restapi/route_table.h"

namespace kestrane::handlers {

namespace {

// The method labels of the paths served whatever the method; the set is fixed so that a client's
// made-up methods cannot add series.
constexpr std::array<std::string_view, 4> kMethods = {"GET", "HEAD", "POST", "OTHER"};
// Paths answered whatever the method, counted under the path itself.
constexpr std::array<std::string_view, 3> kAnyMethodPaths = {restapi::kDocumentPath, restapi::kDocsPath,
                                                             restapi::kDocsViewerPath};

// The comparison is exact: "DELETE" and a lower-case "get" both become "OTHER".
std::string_view methodLabel(std::string_view method) {
  for (std::string_view known : kMethods) {
    if (method == known) return known;
  }
  return "OTHER";
}

}  // namespace

RequestCounting::RequestCounting(metrics::ServiceMetrics& metrics) : metrics_(metrics) {
  for (const restapi::TableRoute& route : restapi::RouteTable()) {
    if (!route.operationId.empty()) metrics_.AddRoute(std::string(route.method), std::string(route.pathTemplate));
  }
  // Four methods, each with three paths and "unmatched", make 16 pairs.
  for (std::string_view method : kMethods) {
    for (std::string_view path : kAnyMethodPaths) metrics_.AddRoute(std::string(method), std::string(path));
    metrics_.AddRoute(std::string(method), std::string(kUnmatchedRoute));
  }
}

restapi::Response RequestCounting::CountRoute(std::string_view method, std::string_view pathTemplate,
                                              restapi::Response answer,
                                              std::chrono::steady_clock::time_point began) const {
  // A pair that was not added gives null, and the answer goes back uncounted.
  if (metrics::RouteMetrics* counted = metrics_.Route(method, pathTemplate)) {
    counted->Record(answer.status, std::chrono::steady_clock::now() - began);
  }
  return answer;
}

restapi::Response RequestCounting::CountPath(std::string_view requestMethod, std::string_view cleanedPath,
                                             restapi::Response answer,
                                             std::chrono::steady_clock::time_point began) const {
  // Stays when no listed path is equal: DELETE /nope is counted as "OTHER" under "unmatched".
  std::string_view route = kUnmatchedRoute;
  for (std::string_view path : kAnyMethodPaths) {
    if (cleanedPath == path) route = path;
  }
  return CountRoute(methodLabel(requestMethod), route, std::move(answer), began);
}

}  // namespace kestrane::handlers
