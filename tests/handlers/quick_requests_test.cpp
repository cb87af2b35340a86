#include "handlers/quick_requests.h"

#include <gtest/gtest.h>

namespace kestrane::handlers {
namespace {

TEST(AnswersAtOnce, OnlyTheBoundedReadsAndTheDocumentRoutes) {
  struct Case {
    const char* method;
    const char* target;
    bool atOnce;
  };
  const Case cases[] = {
      {"GET", "/tasks/1", true},         {"GET", "//tasks/./1/", true},  // routed like /tasks/1
      {"GET", "/tasks/abc", true},                                       // refused by binding, at once
      {"GET", "/tasks/1/proc", true},    {"GET", "/proc/7", true},        {"GET", "/swagger.json", true},
      {"GET", "/docs?x=1", true},        {"GET", "/tasks", false},  // every task
      {"GET", "/proc", false},                                      // every process
      {"GET", "/proc/7/stdout", false},                             // a stream of any size
      {"POST", "/tasks", false},                                    // waits for the group commit
      {"POST", "/tasks/1/stop", false},                             // waits for the stop of a unit
      {"POST", "/tasks/1/retry", false}, {"POST", "/proc/7/stop", false}, {"HEAD", "/tasks/1", false},
  };
  for (const Case& c : cases) {
    restapi::Request request;
    request.method = c.method;
    request.target = c.target;
    EXPECT_EQ(AnswersAtOnce(request), c.atOnce) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace kestrane::handlers
