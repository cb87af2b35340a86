// Waiting for a task's end with GET /tasks/{id}?wait=DURATION, against the real binary:
// what answers a waiting request (the task's end, the wait's end, the shutdown), what is
// answered at once, and the values of `wait` that are refused. Execution is disabled; a stop
// of a new task is the status change that ends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/wait_e2e_fixture.h"

namespace kestrane::testing {
namespace {

class TaskWaitE2E : public WaitE2E {
 protected:
  // Until the service has registered the wait for `taskId` (`count` waits in all).
  void awaitWaiting(ChildProcess& service, const std::string& taskId, std::size_t count = 1) {
    ASSERT_TRUE(service.WaitForErrorCount("task=" + taskId + " is awaited", count, kDeadline)) << service.errText();
  }
};

TEST_F(TaskWaitE2E, AWaitingRequestIsAnsweredByTheTasksEndWithTheTaskAsGetAnswersIt) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  const std::string id = createTask();

  auto first = ask("/tasks/" + id + "?wait=5m");
  auto second = ask("/tasks/" + id + "?wait=10m");
  awaitWaiting(*service, id, 2);
  EXPECT_EQ(call("POST", "/tasks/" + id + "/stop").status, 204);

  const HttpAnswer ended = answerOf(*first);
  EXPECT_EQ(ended.status, 200);
  EXPECT_NE(ended.body.find("\"status\":\"failure\""), std::string::npos) << ended.body;
  const HttpAnswer plain = call("GET", "/tasks/" + id);
  EXPECT_EQ(ended.body, plain.body);
  EXPECT_EQ(ended.header("content-type"), plain.header("content-type"));
  EXPECT_EQ(answerOf(*second).body, plain.body);
  stop(*service);
}

TEST_F(TaskWaitE2E, AnEndedOrMissingTaskIsAnsweredAtOnceAndAPassedWaitWithTheTaskAsItIs) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  const std::string ended = createTask();
  ASSERT_EQ(call("POST", "/tasks/" + ended + "/stop").status, 204);
  const std::string waiting = createTask();

  // A ten-minute wait that is answered within the read's deadline: it was never held.
  auto atOnce = ask("/tasks/" + ended + "?wait=10m");
  const HttpAnswer endedAnswer = answerOf(*atOnce);
  EXPECT_EQ(endedAnswer.status, 200);
  EXPECT_EQ(endedAnswer.body, call("GET", "/tasks/" + ended).body);

  auto missing = ask("/tasks/999?wait=10m");
  const HttpAnswer missingAnswer = answerOf(*missing);
  EXPECT_EQ(missingAnswer.status, 404);
  EXPECT_EQ(missingAnswer.body, call("GET", "/tasks/999").body);

  const HttpAnswer passed = call("GET", "/tasks/" + waiting + "?wait=100ms");
  EXPECT_EQ(passed.status, 200);
  EXPECT_NE(passed.body.find("\"status\":\"new\""), std::string::npos) << passed.body;
  EXPECT_EQ(passed.body, call("GET", "/tasks/" + waiting).body);
  EXPECT_EQ(call("GET", "/tasks/" + waiting + "?wait=0s").body, passed.body);
  stop(*service);
}

TEST_F(TaskWaitE2E, TheShutdownAnswersEveryWaitingRequestAtOnce) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  const std::string id = createTask();
  const std::string before = call("GET", "/tasks/" + id).body;
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(ask("/tasks/" + id + "?wait=10m"));
  awaitWaiting(*service, id, waiting.size());

  service->Signal(SIGHUP);
  for (auto& connection : waiting) {
    const HttpAnswer answer = answerOf(*connection);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, before);
  }
  const ProcessResult result = service->Wait(kDeadline);
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST_F(TaskWaitE2E, AWaitTheParameterDoesNotAcceptIsRefusedNamingIt) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  const std::string id = createTask();
  const std::string accepts = "wait in query must be a duration from 0s to 10m0s such as 30s or 2m";
  struct Case {
    std::string query;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wait=x", accepts + R"(, not \"x\")"},
      {"wait=-1s", accepts + R"(, not \"-1s\")"},
      {"wait=10m1s", accepts + R"(, not \"10m1s\")"},
      {"wait=30", accepts + R"(, not \"30\")"},
      {"wait=", accepts + R"(, not \"\")"},
      {"wait=1s&wait=2s", "wait in query may be given once, not 2 times"},
  };
  for (const Case& c : cases) {
    const HttpAnswer refused = call("GET", "/tasks/" + id + "?" + c.query);
    EXPECT_EQ(refused.status, 422) << c.query;
    EXPECT_NE(refused.body.find(c.message), std::string::npos) << c.query << ": " << refused.body;
  }
  stop(*service);
}

}  // namespace
}  // namespace kestrane::testing
