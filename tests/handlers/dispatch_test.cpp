// The service's dispatch as a function of the request, without sockets: every route of both API
// documents, each refinement of a route before the route's own operation, the documents, 404,
// 405 and HEAD, each with the answer that shows which row served it. Rows of a route in another
// order give other answers here. Also which answers the dispatch counts itself.
#include "handlers/dispatch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/files.h"
#include "handlers/handlers.h"
#include "handlers/operations_routes.h"
#include "restapi/swagger_document.h"
#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "test_util.h"

namespace kestrane::handlers {
namespace {

// Sends requests straight into a Dispatch built over a real store and runtime root, and compares
// status, body and headers with tables. Setup binds the task API and the operations API, creates
// the two holders of waiting requests, and hands them all to the dispatch along with one metrics
// object. A request is either answered at once or deferred, and the serve helper checks that
// exactly one of these happened. Teardown runs in reverse, because the dispatch points at the
// holders and the holders use the store.
class DispatchTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_OK(runtime_.MakeRoot());
    Dependencies deps;
    deps.store = &store();
    deps.runtimeFiles = &runtime_;
    // The scheduler is stubbed: triggering does nothing and stopping returns a default outcome, so
    // no process is started or stopped by these tests.
    deps.scheduler = {[] {}, [](const models::Process&) { return StopOutcome{}; }};
    auto bound = BindHandlers(std::move(deps));
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    // Shared ownership lets the dispatch keep the API after this local pointer is gone.
    std::shared_ptr<restapi::KestraneAPI> api(std::move(*bound));
    (void)api->Serve(CountRequests(metrics_, api->APIDocument().routes));
    OperationsDependencies operations;
    operations.Store = &store();
    // The same object goes to the operations, the counting wrapper and the dispatch, so a request
    // counted by two of them would show as 2.
    operations.Metrics = &metrics_;
    auto extensions = BindOperations(std::move(operations));
    ASSERT_TRUE(extensions.has_value()) << extensions.error().text();
    // Created here rather than as plain members because they need the store, which is ready once
    // the base setup has run. They must exist before Build, which takes their addresses.
    taskWaits_.emplace(store());
    changeWaits_.emplace(store());
    auto dispatch = Dispatch::Build({.operations = api,
                                     .extensions = std::move(*extensions),
                                     .store = &store(),
                                     .runtimeFiles = &runtime_,
                                     .taskWaits = &*taskWaits_,
                                     .changeWaits = &*changeWaits_,
                                     .metrics = &metrics_});
    ASSERT_TRUE(dispatch.has_value()) << dispatch.error().text();
    dispatch_ = std::move(*dispatch);
  }
  void TearDown() override {
    // Goes first, as it holds pointers to both wait holders; the base teardown comes last, since
    // the holders were built on its store.
    dispatch_.reset();
    taskWaits_.reset();  // answers what they hold
    changeWaits_.reset();
    StoreFixture::TearDown();
  }

  // The answer, or nothing when it was deferred.
  std::optional<restapi::Response> serve(const restapi::Request& request) {
    // The factory supplies an answer whose callback discards the response, so a wait that is
    // released later, at teardown for instance, has somewhere to go.
    restapi::Deferral deferral([] { return restapi::NewDeferredAnswer([](restapi::Response) {}, {}).first; });
    std::optional<restapi::Response> answered = dispatch_->Serve(request, deferral);
    // An empty result without a deferral would be a lost request, and a result with one would be
    // answered twice.
    EXPECT_EQ(answered.has_value(), !deferral.Deferred());
    return answered;
  }

  // A route without metrics counts as 0, so a misspelled route in a table fails the later
  // comparison instead of crashing.
  std::uint64_t counted(std::string_view method, std::string_view route, int status) {
    metrics::RouteMetrics* found = metrics_.Route(method, route);
    return found != nullptr ? found->Count(status) : 0;
  }

  files::RuntimeFiles runtime_{dataDir_.str(), files::Real()};
  metrics::ServiceMetrics metrics_;
  std::optional<TaskWaits> taskWaits_;
  std::optional<ChangeWaits> changeWaits_;
  std::unique_ptr<Dispatch> dispatch_;
};

// Takes the first header with exactly this name; the comparison is case-sensitive.
std::optional<std::string> headerOf(const restapi::Response& response, std::string_view name) {
  for (const restapi::Header& h : response.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

TEST_F(DispatchTest, AnswersEachRouteRefinementAndFailureByItsRow) {
  // Stored as processing and left so, which is why a wait on this task has nothing to answer with
  // and is deferred.
  const std::int64_t running = testing::StoreTask(store(), std::nullopt, models::TaskStatus::kProcessing);
  models::Process process = testing::StoreProcess(store(), running);
  files::TaskFiles files = runtime_.NewRuntimeFiles(running);
  // Ties the files to the process, so that the output written next can be fetched through the
  // process's own stdout route.
  files.SetProcessId(process.ID);
  ASSERT_OK(files.Stdout.Write("0123456789"));
  const std::string task = std::to_string(running);
  const std::string proc = std::to_string(process.ID);
  // The feed's newest change: a wait after it has nothing to answer with yet.
  const std::optional<restapi::Response> feed = serve({"GET", "/changes", {{"Accept", "application/json"}}, {}});
  ASSERT_TRUE(feed.has_value());
  // Written back as JSON text so that it can be appended to a query as it is.
  const std::string cursor = nlohmann::json::parse(feed->body).at("cursor").dump();

  struct Case {
    std::string method, target;
    std::vector<restapi::Header> headers;
    std::optional<int> status;  // nothing: deferred
    std::string inBody;         // a part of the body that names the row
    std::string allow = {};
  };
  const restapi::Header json{"Accept", "application/json"};
  const restapi::Header text{"Accept", "text/plain"};
  // Rows run in order on one store. Pause is followed by resume, which leaves claiming running for
  // the rest. The id 99 stands for a task or process that was never stored. The two stdout rows
  // with a Range header differ in whether it is usable: "bytes=2-4" gives 206 with "234", while
  // "bytes=a-" is ignored and gives the whole output with 200.
  const Case cases[] = {
      // The task and process API.
      {"GET", "/tasks", {}, 200, "\"id\":" + task},
      {"POST", "/tasks", {{"Content-Type", "application/json"}}, 422, "body in body is required"},
      {"GET", "/tasks/" + task, {}, 200, "\"status\":\"processing\""},
      {"GET", "/tasks/99", {}, 404, "The task with ID=99 is not found"},
      {"GET", "/tasks/" + task + "/proc", {}, 200, "\"taskId\":" + task},
      {"POST", "/tasks/99/stop", {}, 404, "The task with ID=99 is not found"},
      {"POST", "/tasks/99/retry", {}, 404, "The task with ID=99 is not found"},
      {"GET", "/proc", {}, 200, "\"id\":" + proc},
      {"GET", "/proc/99", {}, 404, "The process with ID=99 is not found"},
      {"POST", "/proc/99/stop", {}, 404, "Single started process with ID=99 is not found"},
      {"GET", "/proc/" + proc + "/stdout", {}, 200, "0123456789"},
      {"GET", "/swagger", {}, 200, "\"swagger\":\"2.0\""},
      // The operations document.
      {"GET", "/healthz", {}, 200, "\"status\""},
      {"POST", "/queue/pause", {}, 200, "\"claiming\":\"paused\""},
      {"POST", "/queue/resume", {}, 200, "\"claiming\":\"running\""},
      {"GET", "/metrics", {}, 200, "kestrane_"},
      {"GET", "/tasks/99/events", {}, 404, "99"},
      {"GET", "/changes", {json}, 200, "\"cursor\""},
      // Refinements, each before the route's own operation.
      {"GET", "/changes?wait=5m&after=" + cursor, {json}, std::nullopt, ""},
      {"GET", "/changes?wait=5m", {text}, 406, "unsupported media type requested"},
      {"GET", "/changes?wait=soon", {json}, 422, "wait"},
      {"GET", "/tasks?limit=x", {}, 422, "limit"},
      {"GET", "/proc?limit=x", {}, 422, "limit"},
      {"GET", "/proc/" + proc + "/stdout", {{"Range", "bytes=2-4"}}, 206, "234"},
      {"GET", "/proc/" + proc + "/stdout", {{"Range", "bytes=a-"}}, 200, "0123456789"},
      {"GET", "/proc/99/stdout", {{"Range", "bytes=2-4"}}, 404, "The process with ID=99 is not found"},
      {"GET", "/tasks/" + task + "?wait=5m", {}, std::nullopt, ""},
      {"GET", "/tasks/" + task + "?wait=20m", {}, 422, "wait in query must be a duration"},
      {"GET", "/tasks/99?wait=5m", {}, 404, "The task with ID=99 is not found"},
      // The documents, whatever the method.
      {"GET", "/swagger.json", {}, 200, "\"swagger\": \"2.0\""},
      {"POST", "/docs", {}, 200, "<redoc"},
      {"GET", "/extensions.json", {}, 200, "getChanges"},
      {"POST", "/extensions.json", {}, 405, "method POST is not allowed", "GET"},
      // No route.
      {"GET", "/nowhere", {}, 404, "path /nowhere was not found"},
      {"DELETE", "/tasks", {}, 405, "method DELETE is not allowed", "GET,POST"},
      {"POST", "/healthz", {}, 405, "method POST is not allowed", "GET"},
      // HEAD: the GET answer's headers without a body, where a path is answered whatever the method.
      {"HEAD", "/swagger.json", {}, 200, ""},
      {"HEAD", "/tasks/" + task, {}, 405, "", "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::optional<restapi::Response> answer = serve({c.method, c.target, c.headers, {}});
    // Compares answered with deferred before the status is read; a deferred row has neither a
    // status nor an answer to dereference.
    ASSERT_EQ(answer.has_value(), c.status.has_value()) << (answer ? answer->body : "");
    if (!answer) continue;
    EXPECT_EQ(answer->status, *c.status) << answer->body;
    // An empty expectation means the body must be empty. It needs its own branch, because
    // searching for an empty string succeeds in every body.
    if (c.inBody.empty()) {
      EXPECT_EQ(answer->body, "");
    } else {
      EXPECT_NE(answer->body.find(c.inBody), std::string::npos) << answer->body;
    }
    // Checked on each answered row, so an Allow header on an answer whose row names none fails as
    // well.
    EXPECT_EQ(headerOf(*answer, "Allow").value_or(""), c.allow);
  }
}

// Some requests are counted inside the operation and others by the dispatch. Each row must raise
// its counter by exactly one, which catches both a request nobody counted and one counted on both
// sides.
TEST_F(DispatchTest, CountsWhatNoOperationCountsAndTheRestOnce) {
  struct Case {
    std::string method, target;
    std::string countedMethod, countedRoute;
    int status;
  };
  // The counted labels can differ from the request. PUT is counted as OTHER, and a known path
  // refused for its method goes under "unmatched", just like an unknown path. An id in the path is
  // replaced by the route's pattern.
  const Case cases[] = {
      {"GET", "/tasks/99", "GET", "/tasks/{id}", 404},           // by the operation
      {"GET", "/tasks/99?wait=20m", "GET", "/tasks/{id}", 422},  // by the dispatch
      {"GET", "/tasks?limit=x", "GET", "/tasks", 422},           // by the dispatch
      {"GET", "/healthz", "GET", "/healthz", 200},               // by the operation
      {"GET", "/swagger.json", "GET", "/swagger.json", 200},     // by the dispatch
      {"GET", "/nowhere", "GET", "unmatched", 404},              // by the dispatch
      {"PUT", "/tasks", "OTHER", "unmatched", 405},              // by the dispatch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Read before the request so that each row checks its own increase, whatever earlier rows
    // added to the same counter.
    const std::uint64_t before = counted(c.countedMethod, c.countedRoute, c.status);
    const std::optional<restapi::Response> answer = serve({c.method, c.target, {}, {}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(counted(c.countedMethod, c.countedRoute, c.status), before + 1);
  }
}

}  // namespace
}  // namespace kestrane::handlers
