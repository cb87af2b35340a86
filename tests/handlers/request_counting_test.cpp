// The counting of requests that no operation counts: each lands under its route template (a
// refinement under the task and process API's route, the documentation paths under their own
// path, everything else under "unmatched"), and a client's made-up methods add no series. Which
// requests the operations count themselves is the dispatch's (dispatch_test.cpp).
#include "handlers/request_counting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kestrane::handlers {
namespace {

restapi::Response answer(int status) {
  restapi::Response r;
  r.status = status;
  return r;
}

TEST(RequestCounting, CountsEachAnswerUnderItsRouteTemplate) {
  struct Case {
    std::string method, path;
    bool route;  // counted under a route of the task and process API, else by the path
    int status;
    std::string countedMethod, countedRoute;
  };
  const Case cases[] = {
      {"GET", "/tasks", true, 200, "GET", "/tasks"},
      {"GET", "/proc/{id}/{stream}", true, 206, "GET", "/proc/{id}/{stream}"},
      {"GET", "/nowhere", false, 404, "GET", "unmatched"},
      {"DELETE", "/tasks/5", false, 405, "OTHER", "unmatched"},
      {"BREW", "/tasks", false, 405, "OTHER", "unmatched"},
      {"POST", "/docs", false, 200, "POST", "/docs"},
      {"HEAD", "/swagger.json", false, 200, "HEAD", "/swagger.json"},
      {"GET", "/docs/redoc.standalone.js", false, 200, "GET", "/docs/redoc.standalone.js"},
  };
  metrics::ServiceMetrics metrics;
  const RequestCounting counting(metrics);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    metrics::RouteMetrics* route = metrics.Route(c.countedMethod, c.countedRoute);
    ASSERT_NE(route, nullptr);
    const std::uint64_t before = route->Count(c.status);
    const auto began = std::chrono::steady_clock::now();
    const restapi::Response given = c.route ? counting.CountRoute(c.method, c.path, answer(c.status), began)
                                            : counting.CountPath(c.method, c.path, answer(c.status), began);
    EXPECT_EQ(given.status, c.status);
    EXPECT_EQ(route->Count(c.status), before + 1);
  }
  EXPECT_EQ(metrics.Route("BREW", "unmatched"), nullptr) << "made-up methods share OTHER";
}

}  // namespace
}  // namespace kestrane::handlers
