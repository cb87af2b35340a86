#include "handlers/request_counting.h"

#include <array>
#include <string>
#include <utility>

#include "restapi/bundled_docs.h"
#include "restapi/route_table.h"
#include "restapi/router.h"

namespace kestrane::handlers {

namespace {

// The method labels of the paths served whatever the method; the set is fixed so that a client's
// made-up methods cannot add series.
constexpr std::array<std::string_view, 4> kMethods = {"GET", "HEAD", "POST", "OTHER"};
// Paths answered whatever the method, counted under the path itself.
constexpr std::array<std::string_view, 3> kAnyMethodPaths = {restapi::kDocumentPath, restapi::kDocsPath,
                                                             restapi::kDocsViewerPath};

std::string_view methodLabel(std::string_view method) {
  for (std::string_view known : kMethods) {
    if (method == known) return known;
  }
  return "OTHER";
}

// The method and route template a request is counted under.
std::pair<std::string_view, std::string_view> labelsOf(const restapi::Request& request) {
  if (const restapi::TableRoute* route = restapi::MatchRoute(request)) {
    if (!route->operationId.empty()) return {route->method, route->pathTemplate};
  }
  const std::string cleaned = restapi::CleanPath(restapi::EscapedPath(request.target));
  for (std::string_view path : kAnyMethodPaths) {
    if (cleaned == path) return {methodLabel(request.method), path};
  }
  return {methodLabel(request.method), RequestCounting::kUnmatchedRoute};
}

}  // namespace

RequestCounting::RequestCounting(metrics::ServiceMetrics& metrics) : metrics_(metrics) {
  for (const restapi::TableRoute& route : restapi::RouteTable()) {
    if (!route.operationId.empty()) metrics_.AddRoute(std::string(route.method), std::string(route.pathTemplate));
  }
  for (std::string_view method : kMethods) {
    for (std::string_view path : kAnyMethodPaths) metrics_.AddRoute(std::string(method), std::string(path));
    metrics_.AddRoute(std::string(method), std::string(kUnmatchedRoute));
  }
}

bool RequestCounting::CountedByOperation(const restapi::Request& request) {
  const restapi::TableRoute* route = restapi::MatchRoute(request);
  return route != nullptr && !route->operationId.empty();
}

restapi::Response RequestCounting::Count(const restapi::Request& request, restapi::Response answer,
                                         std::chrono::steady_clock::time_point began) const {
  const auto [method, route] = labelsOf(request);
  if (metrics::RouteMetrics* counted = metrics_.Route(method, route)) {
    counted->Record(answer.status, std::chrono::steady_clock::now() - began);
  }
  return answer;
}

}  // namespace kestrane::handlers
