// The operations handlers behind their dispatch, against a fresh task store.
#include "handlers/operations_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "storage/service_state.h"
#include "storage/store_fixture.h"
#include "storage/task_factory.h"

namespace kestrane::handlers {
namespace {

using restapi::Request;
using restapi::Response;

// Runs each request straight through the dispatch that BindOperations builds, with no server or
// socket between. State lives in the fixture's store, so a change made by one request is seen by
// the next one in the same test.
class OperationsRoutesTest : public testing::StoreFixture {
 protected:
  // The answer to `method target` from the operations dispatch with `deps`, on the test's store.
  Response serve(const std::string& method, const std::string& target, OperationsDependencies deps = {}) {
    // The caller's Store is always overwritten, so a test sets only the dependencies it varies.
    // deps is a copy, which lets one OperationsDependencies serve several requests.
    deps.Store = &store();
    auto api = BindOperations(std::move(deps));
    EXPECT_TRUE(api.has_value()) << api.error().text();
    // The request has no headers, an empty body and nothing about who sent it, which is why the
    // pause and resume log lines expected below end in "an unknown peer".
    auto answer = api->Dispatch(Request{method, target, {}, ""});
    EXPECT_TRUE(answer.has_value()) << method << " " << target << " was not routed";
    // EXPECT_TRUE records a failure without leaving the function, so an unrouted request yields a
    // default Response instead of reading an empty optional.
    return answer.value_or(Response{});
  }
};

TEST_F(OperationsRoutesTest, HealthNamesEachPartAndWhetherClaimingIsPaused) {
  const Error busGone{"dbus: connection closed by user", ErrorKind::kBus};
  struct Case {
    const char* name;
    bool paused;
    // Null stands for a service without a bus check: the answer then has no "bus" member at all,
    // rather than a failing one.
    std::function<Status()> bus;
    int status;
    nlohmann::json body;
  };
  const Case cases[] = {
      {"store only", false, nullptr, 200, {{"status", "ok"}, {"claiming", "running"}, {"checks", {{"store", "ok"}}}}},
      {"paused, bus up",
       true,
       [] { return Status{}; },
       200,
       {{"status", "ok"}, {"claiming", "paused"}, {"checks", {{"store", "ok"}, {"bus", "ok"}}}}},
      {"bus gone",
       false,
       [&] { return Status(std::unexpected(busGone)); },
       503,
       {{"status", "failing"},
        {"claiming", "running"},
        {"checks", {{"store", "ok"}, {"bus", "dbus: connection closed by user"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, not just the paused one, because the flag persists in the store: "bus
    // gone" expects "running" right after a case that paused claiming.
    ASSERT_OK(storage::SetClaimingPaused(store(), c.paused));
    OperationsDependencies deps;
    deps.CheckBus = c.bus;
    const Response r = serve("GET", "/healthz", deps);
    EXPECT_EQ(r.status, c.status);
    // Compared as parsed JSON, so the order of members in the body does not matter.
    EXPECT_EQ(nlohmann::json::parse(r.body), c.body);
  }
}

TEST_F(OperationsRoutesTest, HealthFailsWhenTheStoreCannotWrite) {
  // A read-only store still answers reads: the health check must notice the failed write.
  Exec("CREATE TRIGGER refuse_probe BEFORE UPDATE ON service_state BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // SQLite triggers fire per affected row, so a row must exist for an update to hit the ABORT. The
  // insert itself passes, as the trigger covers updates only.
  Exec("INSERT INTO service_state (name, value) VALUES ('health_probe', 'ok')");
  Response r = serve("GET", "/healthz");
  EXPECT_EQ(r.status, 503);
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["status"], "failing");
  // With the store check failed, the answer reports neither "running" nor "paused", although reads
  // would still work here.
  EXPECT_EQ(body["claiming"], "unknown");
  EXPECT_NE(body["checks"]["store"].get<std::string>().find("disk says no"), std::string::npos) << r.body;

  ASSERT_OK(store().Close());
  r = serve("GET", "/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(nlohmann::json::parse(r.body)["checks"]["store"], "the store is not open");
}

// The steps form one sequence over a single stored flag, so their order matters: the first resume
// finds claiming already running, and the second pause finds it already paused; both answer
// changed:false.
TEST_F(OperationsRoutesTest, PauseAndResumeSayWhetherTheyChangedTheQueue) {
  int triggers = 0;
  OperationsDependencies deps;
  // Captures the counter by reference, so every copy of deps made for a request adds to the same
  // total; triggersAfter is therefore cumulative, not per step.
  deps.TriggerLoop = [&] { triggers++; };
  struct Step {
    const char* route;
    std::string body;
    int triggersAfter;   // only a resume that changed the state wakes the task loop
    const char* logged;  // the Info messages of a change, nullptr for none
  };
  const Step steps[] = {
      {"/queue/resume", R"({"claiming":"running","changed":false})", 0, nullptr},
      {"/queue/pause", R"({"claiming":"paused","changed":true})", 0,
       "Claiming paused: waiting tasks stay waiting until the queue is resumed\n"
       "INFO API: Claiming pause requested by an unknown peer"},
      {"/queue/pause", R"({"claiming":"paused","changed":false})", 0, nullptr},
      {"/queue/resume", R"({"claiming":"running","changed":true})", 1,
       "Claiming resumed\nINFO API: Claiming resume requested by an unknown peer"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.route);
    // Drops what earlier steps logged, so that the comparison below is exact and a step without a
    // change must log nothing at all.
    log_.clear();
    const Response r = serve("POST", step.route, deps);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, step.body + "\n");
    EXPECT_EQ(triggers, step.triggersAfter);
    // Only the first line gets its level word here; a second line carries its own "INFO" inside
    // the logged text, since messages() keeps the level and strips just the time.
    EXPECT_EQ(log_.messages(), step.logged != nullptr ? std::string("INFO ") + step.logged + "\n" : "");
  }
  EXPECT_EQ(storage::ClaimingPaused(store()), Result<bool>(false));
}

TEST_F(OperationsRoutesTest, PauseAnswersAStoreFailure) {
  ASSERT_OK(store().Close());
  const Response r = serve("POST", "/queue/pause");
  EXPECT_EQ(r.status, 500);
  // The x delimiter is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string early. Unlike the pause and resume answers, this body has
  // no trailing newline.
  EXPECT_EQ(r.body, R"x({"code":500,"message":"SetClaimingPaused failed: the store is not open (storage error)"})x");
}

// The default rules with `extra` merged in, and the given total.
config::ConcurrencySection concurrency(std::int64_t total, config::TagLimits extra = {}) {
  config::ConcurrencySection section = config::Defaults().Concurrency;
  // The total is set both here and in the rules merged below, so the section's limit and its total
  // rule agree.
  section.Limits.Total = total;
  config::Override(section.Rules, config::MakeConcurrencyRules(total, &extra));
  return section;
}

TEST_F(OperationsRoutesTest, TheTimelineOfAWaitingTaskSaysWhyItIsNotRunning) {
  using Tags = std::vector<std::string>;
  struct Case {
    const char* name;
    // Held by value because the dependencies take a pointer to it; the cases outlive every request
    // made with them.
    config::ConcurrencySection rules;
    std::vector<std::pair<Tags, models::TaskStatus>> others;  // tasks stored before it: tags, status
    Tags tags;
    bool paused;
    std::string waiting;
  };
  // Claimed and processing tasks count as active, new ones do not: with backup_a processing,
  // backup_b claimed and backup_c new, the rule backup_* has 2 active of its 2 allowed. For the
  // window, new and retriably failed tasks both count as waiting, so with a total of 2 the third
  // task falls outside.
  const Case cases[] = {
      {"nothing refuses it", concurrency(10), {}, {}, false, "no rule refuses it now: the next claiming pass takes it"},
      {"paused", concurrency(10), {}, {}, true, "claiming is paused (POST /queue/resume ends the pause)"},
      {"tag at its limit",
       concurrency(10, {{"backup_*", 2}}),
       {{{"backup_a"}, models::TaskStatus::kProcessing},
        {{"backup_b"}, models::TaskStatus::kClaimed},
        {{"backup_c"}, models::TaskStatus::kNew}},
       {"backup_d"},
       false,
       "tag backup_d is at its limit: the rule backup_* allows 2 active, and 2 are"},
      {"tag limited to 0",
       concurrency(10, {{"frozen", 0}}),
       {},
       {"frozen"},
       false,
       "tag frozen is limited to 0 by the rule frozen"},
      {"total at its limit",
       concurrency(1),
       {{{}, models::TaskStatus::kProcessing}},
       {},
       false,
       "tag __TOTAL__ is at its limit: the rule __TOTAL__ allows 1 active, and 1 are"},
      {"outside the window",
       concurrency(2),
       {{{}, models::TaskStatus::kNew}, {{}, models::TaskStatus::kRetriableFailure}},
       {},
       false,
       "outside the claiming window: a pass examines the 2 oldest waiting tasks, and 2 older ones are waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tasks left from an earlier case would count towards the active totals and the claiming
    // window.
    Exec("DELETE FROM tasks");
    ASSERT_OK(storage::SetClaimingPaused(store(), c.paused));
    for (const auto& [tags, status] : c.others) {
      testing::StoreTask(store(), tags.empty() ? std::nullopt : std::optional(tags), status);
    }
    // Stored after the others, so it is the youngest waiting task; an empty tag list is stored as
    // no tags.
    const std::int64_t id = testing::StoreTask(store(), c.tags.empty() ? std::nullopt : std::optional(c.tags));
    OperationsDependencies deps;
    deps.Concurrency = &c.rules;
    const Response r = serve("GET", "/tasks/" + std::to_string(id) + "/events", deps);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["taskId"], id);
    EXPECT_EQ(body["status"], "new");
    EXPECT_EQ(body["waiting"], c.waiting);
    ASSERT_EQ(body["events"].size(), 1u) << body;
    EXPECT_EQ(body["events"][0]["kind"], "created");
  }
}

TEST_F(OperationsRoutesTest, TheTimelineOfARunningTaskHasNoWaitingAndUnknownTasksAreNotFound) {
  // A task stored as processing has 2 events, against the single "created" of a new one.
  const std::int64_t id = testing::StoreTask(store(), std::nullopt, models::TaskStatus::kProcessing);
  OperationsDependencies deps;
  const config::ConcurrencySection rules = concurrency(10);
  deps.Concurrency = &rules;
  Response r = serve("GET", "/tasks/" + std::to_string(id) + "/events", deps);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = nlohmann::json::parse(r.body);
  EXPECT_FALSE(body.contains("waiting")) << body;
  EXPECT_EQ(body["events"].size(), 2u) << body;

  r = serve("GET", "/tasks/999/events", deps);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"code":404,"message":"The task with ID=999 is not found"})");
  // An ID that is not a number is refused with 400, whereas the well-formed but absent 999 above
  // gives 404.
  r = serve("GET", "/tasks/x1/events", deps);
  EXPECT_EQ(r.status, 400);
}

// The time-out a task's tries run with: its own above 0, else the configured default, which
// the answer leaves out when the dispatch was given none.
TEST_F(OperationsRoutesTest, TheTimelineSaysWhichTimeOutApplies) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<std::int64_t> own;
    std::optional<common::Duration> configured;
    nlohmann::json applied;  // null: no member
  };
  // 20min is expected as 1200 seconds and 1500ms as 1.5, so a default keeps its fraction. In the
  // last case the task's own 90 is not reported either, as no default was configured.
  const Case cases[] = {
      {"none of its own", std::nullopt, 20min, {{"seconds", 1200}, {"source", "default"}}},
      {"0 is none", 0, 20min, {{"seconds", 1200}, {"source", "default"}}},
      {"its own", 90, 20min, {{"seconds", 90}, {"source", "task"}}},
      {"a default in parts of a second", std::nullopt, 1500ms, {{"seconds", 1.5}, {"source", "default"}}},
      {"no default given", 90, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Task task = testing::NewTask();
    task.Timeout = c.own;
    // CreateTask fills in task.ID, which the request path needs. Earlier tasks may stay in the
    // store, since each request names its own task.
    ASSERT_OK(storage::CreateTask(store(), task));
    OperationsDependencies deps;
    deps.DefaultTimeout = c.configured;
    const Response r = serve("GET", "/tasks/" + std::to_string(task.ID) + "/events", deps);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto body = nlohmann::json::parse(r.body);
    if (c.applied.is_null()) {
      EXPECT_FALSE(body.contains("appliedTimeout")) << body;
    } else {
      // The JSON library compares integers and floating-point numbers by value, so 90 and 90.0
      // would both match.
      EXPECT_EQ(body["appliedTimeout"], c.applied) << body;
    }
  }
}

}  // namespace
}  // namespace kestrane::handlers
