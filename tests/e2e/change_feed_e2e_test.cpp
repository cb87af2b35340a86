// The feed of changes (GET /changes) against the real binary: a waiting request answered by
// the next commit, by the wait's end and by the shutdown; a client that resumes from its
// cursor sees every change once across an orderly restart and a kill -9; the parameters it
// refuses and the cursors it never gave. Execution is disabled; a stop of a new task is the
// status change.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/wait_e2e_fixture.h"

namespace kestrane::testing {
namespace {

// Turns the feed's JSON into values the tests can compare: a cursor and one line per change. A
// test takes the newest cursor, opens requests that wait, lets awaitWaiting confirm from the log
// that the service holds them, and only then makes a change and reads the answers. Expected
// cursors are counted from that first one, not written as fixed numbers.
class ChangeFeedE2E : public WaitE2E {
 protected:
  static nlohmann::json bodyOf(const HttpAnswer& answer) {
    // With exceptions off, a body that is not JSON parses to a discarded value, so the expectation
    // below reports the body's text instead of a parse error.
    nlohmann::json body = nlohmann::json::parse(answer.body, nullptr, false);
    EXPECT_TRUE(body.is_object()) << answer.body;
    return body;
  }
  // The cursor of the newest change.
  std::int64_t newest() { return bodyOf(call("GET", "/changes")).value("cursor", std::int64_t{-1}); }
  // The changes after `cursor` as "task kind status" lines.
  static std::vector<std::string> lines(const nlohmann::json& body) {
    std::vector<std::string> out;
    for (const nlohmann::json& change : body.value("changes", nlohmann::json::array())) {
      // A missing field falls back to 0 or an empty string, so it shows up as a differing line in
      // the comparison.
      out.push_back(std::to_string(change.value("taskId", 0)) + " " + change.value("kind", "") + " " +
                    change.value("status", ""));
    }
    return out;
  }
  // The ASSERT leaves only this helper: after a time-out the test is marked failed, but its caller
  // goes on.
  void awaitWaiting(ChildProcess& service, std::size_t count) {
    ASSERT_TRUE(service.WaitForErrorCount("changes after", count, kDeadline)) << service.errText();
  }
};

TEST_F(ChangeFeedE2E, AWaitingRequestIsAnsweredByTheNextCommitWithItsChange) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  const std::int64_t head = newest();
  auto all = ask("/changes?after=" + std::to_string(head) + "&wait=5m");
  auto fromNow = ask("/changes?wait=10m");
  auto stopped = ask("/changes?status=failure&wait=10m");
  // Without this, the creation could come before the request that has no `after`; that one starts
  // at the newest change and would then wait for another.
  awaitWaiting(*service, 3);
  const std::string id = createTask();

  for (auto* connection : {all.get(), fromNow.get()}) {
    const HttpAnswer answer = answerOf(*connection);
    EXPECT_EQ(answer.status, 200);
    const nlohmann::json body = bodyOf(answer);
    EXPECT_EQ(lines(body), std::vector<std::string>{id + " created new"}) << answer.body;
    EXPECT_EQ(body.value("cursor", 0), head + 1);
  }
  // Its filter let the creation pass: it waits on, for the stop.
  EXPECT_EQ(call("POST", "/tasks/" + id + "/stop").status, 204);
  const nlohmann::json body = bodyOf(answerOf(*stopped));
  EXPECT_EQ(lines(body), std::vector<std::string>{id + " status failure"});
  // The filtered-out creation still took a number: with head at 4, it is 5 and the stop is 6.
  EXPECT_EQ(body.value("cursor", 0), head + 2);
  stop(*service);
}

TEST_F(ChangeFeedE2E, APassedWaitAndTheShutdownAnswerWithNoChangeAndTheCursorToResumeFrom) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  createTask();
  const std::int64_t head = newest();
  // Compared byte for byte, including key order and the final newline.
  const std::string nothing = R"({"changes":[],"cursor":)" + std::to_string(head) + "}\n";
  const HttpAnswer passed = call("GET", "/changes?after=" + std::to_string(head) + "&wait=100ms");
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body, nothing);
  EXPECT_EQ(passed.header("content-type"), "application/json");

  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(ask("/changes?wait=10m"));
  // The signal must find all three requests waiting, since a later one might no longer be
  // accepted.
  awaitWaiting(*service, waiting.size());
  service->Signal(SIGHUP);
  for (auto& connection : waiting) {
    const HttpAnswer answer = answerOf(*connection);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, nothing);
  }
  EXPECT_EQ(service->Wait(kDeadline).exitCode, 0);
}

TEST_F(ChangeFeedE2E, AClientResumingFromItsCursorSeesEveryChangeOnceAcrossRestartsAndKills) {
  auto firstRun = start();
  ASSERT_TRUE(firstRun.has_value());
  const std::string first = createTask();
  const nlohmann::json seen = bodyOf(call("GET", "/changes?after=0"));
  EXPECT_EQ(lines(seen), std::vector<std::string>{first + " created new"});
  // Taken before the stop, so the status change of the first task is the first one this client has
  // not seen.
  const std::string cursor = std::to_string(seen.value("cursor", 0));
  EXPECT_EQ(call("POST", "/tasks/" + first + "/stop").status, 204);
  stop(*firstRun);

  auto secondRun = start();
  ASSERT_TRUE(secondRun.has_value());
  const std::string second = createTask();
  // The creation has already been answered, so it has to survive even though the service gets no
  // chance to shut down.
  secondRun->Signal(SIGKILL);
  (void)secondRun->Wait(kDeadline);

  auto thirdRun = start();
  ASSERT_TRUE(thirdRun.has_value());
  const std::string third = createTask();
  // One cursor spans all three runs. The exact list also shows that the restarts add no changes of
  // their own.
  EXPECT_EQ(lines(bodyOf(call("GET", "/changes?after=" + cursor))),
            (std::vector<std::string>{first + " status failure", second + " created new", third + " created new"}));
  stop(*thirdRun);
}

TEST_F(ChangeFeedE2E, ParametersItDoesNotAcceptAndCursorsItNeverGaveAreRefused) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  createTask();
  struct Case {
    std::string query;
    int status;
    std::string message;
  };
  // The raw strings keep their backslashes because they are searched for in the undecoded JSON
  // body, where quotes are escaped. A malformed or out-of-range value gives 422, such as a wait
  // one second over ten minutes; a well-formed cursor beyond the newest change gives 410.
  const std::vector<Case> cases = {
      {"after=x", 422, R"(after in query must be a whole number of at least 0, not \"x\")"},
      {"limit=0", 422, R"(limit in query must be a whole number from 1 to 10000, not \"0\")"},
      {"status=done", 422, "status in query should be one of [new claimed processing"},
      {"wait=10m1s&after=0", 422, "wait in query must be a duration from 0s to 10m0s"},
      {"after=99", 410, R"("oldest":0)"},
  };
  for (const Case& c : cases) {
    const HttpAnswer refused = call("GET", "/changes?" + c.query);
    EXPECT_EQ(refused.status, c.status) << c.query;
    EXPECT_NE(refused.body.find(c.message), std::string::npos) << c.query << ": " << refused.body;
  }
  stop(*service);
}

}  // namespace
}  // namespace kestrane::testing
