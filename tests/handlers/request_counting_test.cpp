// The counting of requests that no operation counts: each lands under its route template (a
// refinement under the task and process API's route, the documentation paths under their own
// path, everything else under "unmatched"), and a client's made-up methods add no series.
#include "handlers/request_counting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kestrane::handlers {
namespace {

restapi::Request request(std::string method, std::string target) {
  restapi::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

restapi::Response answer(int status) {
  restapi::Response r;
  r.status = status;
  return r;
}

TEST(RequestCounting, CountsEachAnswerUnderItsRouteTemplate) {
  struct Case {
    std::string method, target;
    int status;
    std::string countedMethod, countedRoute;
  };
  const Case cases[] = {
      {"GET", "/tasks?tag=ops", 200, "GET", "/tasks"},
      {"GET", "/proc/7/stdout", 206, "GET", "/proc/{id}/{stream}"},
      {"GET", "/nowhere", 404, "GET", "unmatched"},
      {"DELETE", "/tasks/5", 405, "OTHER", "unmatched"},
      {"BREW", "/tasks", 405, "OTHER", "unmatched"},
      {"POST", "/docs/", 200, "POST", "/docs"},
      {"HEAD", "/swagger.json", 200, "HEAD", "/swagger.json"},
      {"GET", "/docs/redoc.standalone.js", 200, "GET", "/docs/redoc.standalone.js"},
  };
  metrics::ServiceMetrics metrics;
  const RequestCounting counting(metrics);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    metrics::RouteMetrics* route = metrics.Route(c.countedMethod, c.countedRoute);
    ASSERT_NE(route, nullptr);
    const std::uint64_t before = route->Count(c.status);
    const restapi::Response given =
        counting.Count(request(c.method, c.target), answer(c.status), std::chrono::steady_clock::now());
    EXPECT_EQ(given.status, c.status);
    EXPECT_EQ(route->Count(c.status), before + 1);
  }
  EXPECT_EQ(metrics.Route("BREW", "unmatched"), nullptr) << "made-up methods share OTHER";
}

TEST(RequestCounting, OnlyTheOperationsRoutesAreCountedByTheirOperations) {
  EXPECT_TRUE(RequestCounting::CountedByOperation(request("GET", "/tasks/5")));
  EXPECT_TRUE(RequestCounting::CountedByOperation(request("POST", "/tasks")));
  EXPECT_FALSE(RequestCounting::CountedByOperation(request("DELETE", "/tasks/5")));
  EXPECT_FALSE(RequestCounting::CountedByOperation(request("GET", "/docs")));
  EXPECT_FALSE(RequestCounting::CountedByOperation(request("GET", "/swagger.json")));
  EXPECT_FALSE(RequestCounting::CountedByOperation(request("GET", "/nowhere")));
}

}  // namespace
}  // namespace kestrane::handlers
