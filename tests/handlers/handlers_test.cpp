// The eleven handlers behind the real dispatch, against a fresh task store and runtime root,
// with a recording scheduler and a clock that advances 1ms per reading (so the debug lines
// show where each handler reads it).
#include "handlers/handlers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/runtime_fixture.h"
#include "restapi/swagger_document.h"
#include "storage/events.h"
#include "storage/processes.h"
#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "storage/tasks.h"

namespace kestrane::handlers {
namespace {

using restapi::Request;
using restapi::Response;
using namespace std::chrono_literals;

// Records every call; StopProcess answers per process id (stopped without error by default).
struct FakeScheduler {
  // Counts calls and is not reset between requests, so tests with several requests compare against
  // a running total or a saved earlier value.
  int triggers = 0;
  std::vector<models::Process> stopped;  // the processes StopProcess was given, in order
  // Keyed by process ID. The flag and the optional error combine: {true, none} is a stop that
  // worked, {true, error} a stop that failed, and {false, ...} a unit that was no longer there to
  // stop.
  std::map<std::int64_t, StopOutcome> outcomes;

  // Both lambdas capture this, so the fake must outlive the Scheduler it hands out and must not be
  // moved after the call.
  Scheduler seam() {
    return Scheduler{[this] { triggers++; },
                     [this](const models::Process& p) {
                       // Recorded before the outcome is looked up, so a stop that is answered with
                       // an error still counts in the list.
                       stopped.push_back(p);
                       auto it = outcomes.find(p.ID);
                       return it != outcomes.end() ? it->second : StopOutcome{true, std::nullopt};
                     }};
  }
};

// Binds the real handlers once per test and sends requests through the dispatch function they
// return. The store and the captured log come from the base fixture; tests reach behind the API
// through both to arrange state and to check what a request left.
class HandlersTest : public testing::StoreFixture {
 protected:
  // The base set-up must run first because the store it opens is handed to the handlers here. The
  // handlers get pointers to the store and the runtime files and a clock that captures this, so
  // they are valid only while the fixture lives.
  void SetUp() override {
    StoreFixture::SetUp();
    // The handlers report their timings at DEBUG level, and the exact log comparisons below need
    // those lines.
    logger::SetLevel("DEBUG");
    ASSERT_OK(runtime_.MakeRoot());
    // The clock steps before it answers, so the first reading is 1ms and two neighbouring readings
    // differ by exactly 1ms. A logged duration therefore equals the number of readings from its
    // start to its end, which makes the timing text predictable.
    Dependencies deps{
        scheduler_.seam(), &store(), &runtime_,
        [this] { return std::chrono::steady_clock::time_point(++ticks_ * std::chrono::steady_clock::duration(1ms)); }};
    auto api = BindHandlers(std::move(deps));
    ASSERT_TRUE(api.has_value()) << api.error().text();
    api_ = std::move(*api);
    serve_ = api_->Serve();
    // Drops what the set-up logged, so a test can compare the whole log with what its own requests
    // wrote.
    log_.clear();
  }

  // Sends one request through the dispatch as a client would. No peer is set on it, which is why
  // the log lines expected from these calls say "an unknown peer".
  Response call(std::string method, std::string target, std::string body = {}) {
    std::vector<restapi::Header> headers;
    // The content type is declared only when there is a body; a POST without one, such as a stop
    // or a retry, carries no headers at all.
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return serve_(Request{std::move(method), std::move(target), std::move(headers), std::move(body)});
  }

  // A stored process of the task, "started" unless told otherwise, with its pid file.
  models::Process startedProcess(std::int64_t taskId, std::int64_t pid = 0) {
    models::Process p = testing::StoreProcess(store(), taskId);
    EXPECT_OK(storage::StartProcess(store(), p));
    // A pid of 0 means no pid file is written, which is the state of a process whose pid is not
    // known.
    if (pid != 0) writeFile(p, "pid", std::to_string(pid));
    return p;
  }

  // Writes one runtime file of a process, chosen by a short name. A name that is not listed falls
  // through to the stderr file, so a typing error in a test would write there without a complaint.
  void writeFile(const models::Process& p, const std::string& which, const std::string& content) {
    files::TaskFiles f = runtime_.NewRuntimeFiles(p.TaskID);
    // The process ID has to be set before a file is picked, because the files of a process are
    // told apart by it, while the input belongs to the task.
    f.SetProcessId(p.ID);
    files::TaskFile& file = which == "pid"      ? f.Pid
                            : which == "status" ? f.ExitCode
                            : which == "stdin"  ? f.Stdin
                            : which == "stdout" ? f.Stdout
                                                : f.Stderr;
    EXPECT_OK(file.Write(content));
  }

  // The outer result says whether the query worked, the inner one whether the row exists. If
  // either is missing the expectation fails and an empty text is returned, so the test goes on
  // without reading an absent value.
  std::string taskStatus(std::int64_t id) {
    auto task = storage::GetTaskById(store(), id);
    EXPECT_TRUE(task.has_value() && task->has_value());
    return task.has_value() && task->has_value() ? (*task)->Status : "";
  }

  // The query by ID answers a list, so exactly one row is required before the front element is
  // read; otherwise the result is an empty text.
  std::string processStatus(std::int64_t id) {
    auto p = storage::GetProcessesById(store(), id);
    EXPECT_TRUE(p.has_value() && p->size() == 1);
    return p.has_value() && p->size() == 1 ? p->front().Status : "";
  }

  // Builds the exact JSON error answer. The message goes through dump(), which adds the quotes and
  // escapes it, so texts with quotes or backslashes still compare byte for byte.
  static std::string errorBody(const std::string& message) {
    return R"({"code":null,"description":null,"message":)" + nlohmann::json(message).dump() + "}\n";
  }
  // The same body as the stream route writes it when text is negotiated: no newline.
  static std::string textErrorBody(const std::string& message) {
    std::string body = errorBody(message);
    // errorBody always ends in a newline, so removing one character takes off just that.
    body.pop_back();
    return body;
  }

  // Members are destroyed in reverse order: the serving function and the API go first, then the
  // runtime files, the file system, the scheduler and the tick count they refer to. Keep the two
  // API members last, and fs_ ahead of runtime_, which is constructed from it.
  std::chrono::steady_clock::rep ticks_ = 0;
  FakeScheduler scheduler_;
  testing::FakeFileSystem fs_;  // the real file system, recording syncs
  files::RuntimeFiles runtime_{dataDir_.str(), fs_};
  std::unique_ptr<restapi::KestraneAPI> api_;
  restapi::HTTPHandler serve_;
};

// Carries fields a client has no say in: the answer shows id 1 and status "new" despite the 42 and
// "success" sent here. The env names are out of order on purpose of comparison, since they come
// back sorted, and the stdin value is base64 for "hello".
const char* const kCreateBody =
    R"({"cmd":["/bin/echo","hi"],"description":"say hi","requestorId":"trace-7","env":{"B":"2","A":"1"},)"
    R"("stdin":"aGVsbG8=","id":42,"status":"success","created":"2021-03-10T11:21:07Z","timeout":0})";

TEST_F(HandlersTest, CreateStoresTaskWritesItsInputAndWakesTheScheduler) {
  const Response r = call("POST", "/tasks", kCreateBody);
  EXPECT_EQ(r.status, 201);
  // The whole body is compared as text, so key order, the milliseconds added to "created" and the
  // closing newline are all part of the check. The input is not echoed back.
  EXPECT_EQ(r.body, R"({"cmd":["/bin/echo","hi"],"concurrencyRules":null,"created":"2021-03-10T11:21:07.000Z",)"
                    R"("description":"say hi","env":{"A":"1","B":"2"},"id":1,"requestorId":"trace-7","status":"new",)"
                    R"("timeout":0})"
                    "\n");
  EXPECT_EQ(taskStatus(1), "new");
  // The fallback text keeps a missing file apart from an empty one, which would both look like ""
  // otherwise.
  EXPECT_EQ(runtime_.NewRuntimeFiles(1).Stdin.Read().value_or("(missing)"), "hello");
  EXPECT_EQ(scheduler_.triggers, 1);
  // The parts add up to the total: 2 + 1 + 1 = 4ms. The input is written inside the database
  // transaction, so its 1ms is reported on its own and the time around it makes up the 2ms of the
  // database.
  EXPECT_EQ(log_.messages(),
            "DEBUG task=1 trace=trace-7 API: Task created: db updated in 2ms, runtime updated in 1ms, "
            "scheduler triggered in 1ms, took in total 4ms\n"
            "INFO task=1 trace=trace-7 API: Task creation requested by an unknown peer\n");

  // Without input the task still gets an empty input file.
  ASSERT_EQ(call("POST", "/tasks", R"({"cmd":["true"],"description":"","requestorId":""})").status, 201);
  EXPECT_EQ(runtime_.NewRuntimeFiles(2).Stdin.Read().value_or("(missing)"), "");
}

TEST_F(HandlersTest, CreateRefusedByTheStoreIs400WithNoFileAndNoWakeUp) {
  // The environment name begins with a digit, which the store refuses. The refusal is answered as
  // the client's error, 400, and not as a server failure.
  const Response r =
      call("POST", "/tasks", R"({"cmd":["true"],"description":"d","requestorId":"trace-9","env":{"1BAD":"x"}})");
  const std::string message = "CreateTask failed: Invalid environment variable name: 1BAD (storage error)";
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, errorBody(message));
  EXPECT_EQ(log_.messages(), "ERROR trace-9 " + message + "\n");
  EXPECT_EQ(scheduler_.triggers, 0);
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.RootPath()));
}

TEST_F(HandlersTest, CreateWhoseInputCannotBeWrittenIsTakenBackWhole) {
  // The first task of a fresh store gets ID 1, so a plain file with that name blocks the creation
  // of its directory and makes the input write fail.
  std::ofstream(runtime_.RootPath() + "/1") << "a file where the task directory goes";
  const Response r = call("POST", "/tasks", R"({"cmd":["true"],"description":"d","requestorId":"trace-3"})");
  EXPECT_EQ(r.status, 500);
  const std::string message = nlohmann::json::parse(r.body).at("message");
  // Only the start and the end of the message are fixed; the text between them comes from the file
  // operation that failed.
  EXPECT_TRUE(message.starts_with("Stdin.Write failed: ")) << message;
  EXPECT_TRUE(message.ends_with(" (file error)")) << message;
  EXPECT_EQ(log_.messages(), "ERROR trace-3 " + message + "\n");
  // On this path the scheduler is woken once although no task remains, unlike a create the store
  // refuses, where the count stays at 0.
  EXPECT_EQ(scheduler_.triggers, 1);
  // No task without its input: the row is gone, and so is what stood in the input's way.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.RootPath()));

  // The next task is stored with its input as usual.
  ASSERT_EQ(call("POST", "/tasks", R"({"cmd":["true"],"description":"d","requestorId":"trace-3"})").status, 201);
  // The files are looked up under ID 2: the ID of the create that was taken back is not given out
  // again.
  EXPECT_EQ(runtime_.NewRuntimeFiles(2).Stdin.Read().value_or("(missing)"), "");
}

// Watches the create through the file-system seam and the database's commit: every sync of the
// input happens while the row is still invisible to other readers, then the row commits, then
// the answer comes.
TEST_F(HandlersTest, CreateSyncsItsInputBeforeTheRowCommitsAndAnswersAfter) {
  testing::FakeFileSystem& recording = fs_;
  // A second connection to the same database file sees only committed rows, so it stands for any
  // other reader while the store's own connection is still in its transaction.
  auto reader = storage::Connection::Open(dataDir_.str() + "/db/db.sqlite3");
  ASSERT_OK(reader);
  // Prepares the count anew for each call, so every answer is a fresh read and no statement stays
  // open between the syncs.
  auto visibleToOthers = [&] {
    auto count = reader->Prepare("SELECT COUNT(*) FROM tasks");
    EXPECT_OK(count);
    auto row = count->Step();
    EXPECT_TRUE(row.has_value() && *row);
    return count->ColumnInt64(0) > 0;
  };
  std::vector<std::string>& events = recording.events;
  // Runs after the fake has recorded the sync itself, so each "sync ..." entry is followed by what
  // another reader could see at that moment.
  recording.onSync = [&](const std::string&) { events.push_back(visibleToOthers() ? "visible" : "invisible"); };
  ASSERT_OK(store().Run([&](storage::Connection& db) -> Status {
    // SQLite calls the hook just before a commit takes effect, and a return of 0 lets it go ahead.
    // It takes a plain function pointer, so the lambda captures nothing and gets the event list
    // through the user pointer.
    sqlite3_commit_hook(
        db.Handle(),
        [](void* log) {
          static_cast<std::vector<std::string>*>(log)->push_back("commit");
          return 0;
        },
        &events);
    return {};
  }));

  const Response r = call("POST", "/tasks", kCreateBody);
  EXPECT_EQ(r.status, 201);
  const std::string& root = runtime_.RootPath();
  // Three syncs, from the inside out: the file for its content, the task directory for the file's
  // entry, and the root for the directory's entry. Only then does the commit follow, so a row that
  // survives a crash has its input on disk.
  EXPECT_EQ(events, (std::vector<std::string>{"sync " + root + "/1/stdin.txt", "invisible", "sync " + root + "/1/",
                                              "invisible", "sync " + root, "invisible", "commit"}));
  EXPECT_TRUE(visibleToOthers());
  EXPECT_EQ(runtime_.NewRuntimeFiles(1).Stdin.Read().value_or("(missing)"), "hello");
}

TEST_F(HandlersTest, CreateWhoseRowCannotCommitLeavesNoInputBehind) {
  ASSERT_OK(store().Run([&](storage::Connection& db) -> Status {
    // A non-zero return from the commit hook makes SQLite roll the transaction back. By then the
    // input has been written, so this reaches the clean-up that a refusal before the write never
    // needs.
    sqlite3_commit_hook(
        db.Handle(), [](void*) { return 1; }, nullptr);
    return {};
  }));
  const Response r = call("POST", "/tasks", kCreateBody);
  // A commit that fails is answered like any other store error of the create, with 400, while a
  // failed input write gives 500.
  EXPECT_EQ(r.status, 400);
  const std::string message = nlohmann::json::parse(r.body).at("message");
  EXPECT_TRUE(message.starts_with("CreateTask failed: ")) << message;
  EXPECT_TRUE(message.ends_with(" (storage error)")) << message;
  EXPECT_EQ(log_.messages(), "ERROR trace-7 " + message + "\n");
  EXPECT_EQ(scheduler_.triggers, 0);
  EXPECT_TRUE(std::filesystem::is_empty(runtime_.RootPath()));
}

TEST_F(HandlersTest, ListAndGetTasks) {
  // With no tasks the answer is an empty JSON list, not null and not an error.
  EXPECT_EQ(call("GET", "/tasks").body, "[]\n");
  const std::int64_t first = testing::StoreTask(store());
  testing::StoreTask(store());
  log_.clear();

  const Response list = call("GET", "/tasks");
  EXPECT_EQ(list.status, 200);
  // Written row by row, the list reads exactly as the records written whole.
  auto stored = storage::GetAllTasks(store());
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  // Comparing with the stored records written in one go catches a missing comma, bracket or field
  // in the row-by-row writing. Two rows are the fewest that need a separator.
  EXPECT_EQ(list.body, models::WriteJSON(*stored) + "\n");
  EXPECT_EQ(log_.messages(), "DEBUG API: Listed tasks: db queried in 1ms, list length is 2\n");

  log_.clear();
  const Response one = call("GET", "/tasks/" + std::to_string(first));
  EXPECT_EQ(one.status, 200);
  const auto task = nlohmann::json::parse(one.body);
  EXPECT_EQ(task.at("id"), first);
  EXPECT_EQ(task.at("status"), "new");
  EXPECT_TRUE(task.contains("created") && task.contains("updated"));
  EXPECT_EQ(log_.messages(), "DEBUG task=1 trace=trace-1 API: Fetched task by ID: db queried in 1ms\n");

  log_.clear();
  const Response missing = call("GET", "/tasks/99");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, errorBody("The task with ID=99 is not found"));
  // A lookup that finds nothing writes no log line, not even the timing at DEBUG level.
  EXPECT_EQ(log_.messages(), "");
}

TEST_F(HandlersTest, EveryStoreFailureIsAnsweredWithTheFailedCallAndTheErrorType) {
  // With the store closed, the first store call of every handler fails with the same cause, so the
  // name in front of it shows which call each handler makes first.
  ASSERT_OK(store().Close());
  const std::string cause = "the store is not open (storage error)";
  struct Case {
    const char* method;
    const char* target;
    int status;
    // Name of the store call expected at the front of the error message.
    std::string call;
  };
  const std::vector<Case> cases = {
      {"GET", "/tasks", 500, "GetAllTasks"},
      {"GET", "/tasks/1", 500, "GetTaskByID"},
      {"POST", "/tasks/1/stop", 500, "GetTaskByID"},
      {"POST", "/tasks/1/retry", 500, "GetTaskByID"},
      {"GET", "/tasks/1/proc", 500, "GetProcessesByTaskId"},
      {"GET", "/proc", 500, "GetAllProcesses"},
      {"GET", "/proc/1", 500, "GetProcessByID"},
      {"GET", "/proc/1/stdout", 500, "GetProcessByID"},
      {"POST", "/proc/1/stop", 500, "GetStartedProcessesById"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    const std::string message = c.call + " failed: " + cause;
    // The stdout route negotiates text, so its error body lacks the closing newline the other
    // routes write.
    EXPECT_EQ(r.body, std::string_view(c.target).ends_with("stdout") ? textErrorBody(message) : errorBody(message));
  }
  EXPECT_EQ(log_.messages(), "");  // only the create handler logs its failures
  const Response create = call("POST", "/tasks", R"({"cmd":[],"description":"","requestorId":"t"})");
  // The create answers 400 for the same cause that gives 500 elsewhere, and it logs the failure.
  EXPECT_EQ(create.status, 400);
  EXPECT_EQ(create.body, errorBody("CreateTask failed: " + cause));
  EXPECT_EQ(scheduler_.triggers, 0);
}

// Three processes cover the cases: one that is stopped normally, one whose unit has gone, and one
// already completed that must be left alone.
TEST_F(HandlersTest, StopTaskFailsItAndStopsAndCompletesEveryStartedProcess) {
  const std::int64_t task = testing::StoreTask(store());
  const models::Process running = startedProcess(task, 4242);
  const models::Process gone = startedProcess(task);
  const models::Process done = testing::StoreProcess(store(), task);
  ASSERT_OK(storage::CompleteProcess(store(), done, models::ProcessStatus::kSuccess));
  // With the flag false the error does not fail the request: the process still ends as "stopped"
  // and the answer is 204. It only gets no "Process of the task stopped" line, so the log below
  // names process 1 alone.
  scheduler_.outcomes[gone.ID] = StopOutcome{false, Error{"unit is gone"}};
  log_.clear();

  const Response r = call("POST", "/tasks/1/stop");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  // The completed process is never handed to the scheduler, so two calls are made for three rows.
  ASSERT_EQ(scheduler_.stopped.size(), 2u);
  EXPECT_EQ(scheduler_.stopped[0].ID, running.ID);
  EXPECT_EQ(scheduler_.stopped[0].Pid, 4242);  // the runtime files were read before the stop
  EXPECT_EQ(scheduler_.stopped[1].ID, gone.ID);
  EXPECT_EQ(processStatus(running.ID), "stopped");
  EXPECT_EQ(processStatus(gone.ID), "stopped");
  EXPECT_EQ(processStatus(done.ID), "success");
  EXPECT_EQ(taskStatus(task), "failure");
  // One wake-up for the whole request, not one per process.
  EXPECT_EQ(scheduler_.triggers, 1);
  EXPECT_EQ(log_.messages(),
            "INFO task=1 process=1 trace=trace-1 API: Process of the task stopped\n"
            "DEBUG task=1 trace=trace-1 API: Task stopped: db queried in 1ms, files read in 1ms, stopped in 1ms, "
            "took in total 3ms\n"
            "INFO task=1 trace=trace-1 API: Task stopped\n"
            "INFO task=1 trace=trace-1 API: Task stop requested by an unknown peer\n");
}

TEST_F(HandlersTest, StopTaskAlsoStopsAProcessStartedWhileTheTaskWasBeingFailed) {
  // The launch of the claimed task marks its process started just as the stop fails the task:
  // after the stop's first look for started processes, before the launch could see "failure".
  const std::int64_t task = testing::StoreTask(store(), std::nullopt, models::TaskStatus::kClaimed);
  const models::Process launching = testing::StoreProcess(store(), task);
  // The trigger fires within the very update that moves the task from "claimed" to "failure".
  // Before it the process is "new" and a lookup for started ones finds nothing, so the process can
  // be stopped only if the handler looks again after that update.
  Exec(
      "CREATE TRIGGER launch AFTER UPDATE OF status ON tasks WHEN OLD.status = 'claimed' AND NEW.status = 'failure' "
      "BEGIN UPDATE processes SET status = 'started' WHERE id = " +
      std::to_string(launching.ID) + "; END");

  EXPECT_EQ(call("POST", "/tasks/1/stop").status, 204);
  ASSERT_EQ(scheduler_.stopped.size(), 1u);
  EXPECT_EQ(scheduler_.stopped[0].ID, launching.ID);
  EXPECT_EQ(processStatus(launching.ID), "stopped");
  EXPECT_EQ(taskStatus(task), "failure");
}

TEST_F(HandlersTest, StopTaskOutcomes) {
  // A finished task without running processes still ends at "failure".
  const std::int64_t finished = testing::StoreTask(store(), std::nullopt, models::TaskStatus::kSuccess);
  EXPECT_EQ(call("POST", "/tasks/1/stop").status, 204);
  EXPECT_EQ(taskStatus(finished), "failure");
  // The scheduler is woken even when there was no process to stop.
  EXPECT_EQ(scheduler_.triggers, 1);

  EXPECT_EQ(call("POST", "/tasks/99/stop").body, errorBody("The task with ID=99 is not found"));

  // The first unit cannot be stopped: its text is the answer, nothing further is touched.
  const std::int64_t task = testing::StoreTask(store());
  const models::Process first = startedProcess(task);
  const models::Process second = startedProcess(task);
  const std::string stopError = "Failed to stop the process unit 'run-orvex-task-2.service': exit status 1";
  // With the flag true the error means the unit may still run, so the request ends with 500 and
  // the row must not be marked as stopped.
  scheduler_.outcomes[first.ID] = StopOutcome{true, Error{stopError}};
  scheduler_.stopped.clear();
  log_.clear();
  const Response r = call("POST", "/tasks/2/stop");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody(stopError));
  // The task is set to "failure" before its processes are stopped, so this status stays although
  // the stop itself did not succeed.
  EXPECT_EQ(taskStatus(task), "failure");
  EXPECT_EQ(processStatus(first.ID), "started");
  EXPECT_EQ(processStatus(second.ID), "started");
  EXPECT_EQ(scheduler_.stopped.size(), 1u);
  // Still the 1 from the stop at the top of the test: the failed stop adds no wake-up.
  EXPECT_EQ(scheduler_.triggers, 1);
  EXPECT_EQ(log_.messages(), "");
}

TEST_F(HandlersTest, StopTaskStoreFailuresAfterTheLookup) {
  const std::int64_t task = testing::StoreTask(store());
  const models::Process p = startedProcess(task);

  // The obstacles are added from the last step back to the first: completing the process, then
  // updating the task, then finding the started processes. Each new one is met before those
  // already in place, so they can pile up. RAISE(ABORT) undoes the statement and its text becomes
  // the store's error message.
  Exec("CREATE TRIGGER fail_process BEFORE UPDATE ON processes BEGIN SELECT RAISE(ABORT, 'no process update'); END");
  Response r = call("POST", "/tasks/1/stop");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, errorBody("CompleteProcess failed: no process update (storage error)"));
  EXPECT_EQ(processStatus(p.ID), "started");
  // The unit was stopped before the store failed, and that is logged.
  EXPECT_EQ(log_.messages(), "INFO task=1 process=1 trace=trace-1 API: Process of the task stopped\n");
  log_.clear();

  Exec("CREATE TRIGGER fail_task BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'no task update'); END");
  // The task is already at "failure" from the first call, and the update is still issued, which is
  // why this trigger is reached.
  r = call("POST", "/tasks/1/stop");
  EXPECT_EQ(r.body, errorBody("UpdateTaskStatusById failed: no task update (storage error)"));

  Exec("DROP TABLE processes");
  r = call("POST", "/tasks/1/stop");
  EXPECT_EQ(r.body, errorBody("GetStartedProcessesByTaskId failed: no such table: processes (storage error)"));
  EXPECT_EQ(scheduler_.triggers, 0);
  EXPECT_EQ(log_.messages(), "");
}

// Only "failure" may be retried. A task already at "retriable_failure" is refused too, so
// repeating the request does not wake the scheduler again.
TEST_F(HandlersTest, RetryOnlyFromFailure) {
  struct Case {
    models::TaskStatus status;
    int answer;
    std::string after;
  };
  // The failure case has to stay first: its expected log lines name task 1, the first ID of a
  // fresh store.
  const std::vector<Case> cases = {
      {models::TaskStatus::kFailure, 204, "retriable_failure"},
      {models::TaskStatus::kRetriableFailure, 404, "retriable_failure"},
      {models::TaskStatus::kSuccess, 404, "success"},
      {models::TaskStatus::kNew, 404, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(models::TextOf(c.status));
    const std::int64_t id = testing::StoreTask(store(), std::nullopt, c.status);
    // The count runs on over the cases, so each one is measured from its own starting value.
    const int triggers = scheduler_.triggers;
    log_.clear();
    const Response r = call("POST", "/tasks/" + std::to_string(id) + "/retry");
    EXPECT_EQ(r.status, c.answer);
    EXPECT_EQ(taskStatus(id), c.after);
    if (c.answer == 204) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(scheduler_.triggers, triggers + 1);
      EXPECT_EQ(log_.messages(),
                "DEBUG task=1 trace=trace-1 API: Task retry requested: db queried and updated in 1ms\n"
                "INFO task=1 trace=trace-1 API: Task retry requested\n"
                "INFO task=1 trace=trace-1 API: Task retry requested by an unknown peer\n");
    } else {
      EXPECT_EQ(r.body, errorBody("Task with ID=" + std::to_string(id) + " doesn't have 'failure' status"));
      EXPECT_EQ(scheduler_.triggers, triggers);
      EXPECT_EQ(log_.messages(), "");
    }
  }
  EXPECT_EQ(call("POST", "/tasks/99/retry").body, errorBody("The task with ID=99 is not found"));

  // Stored as "failure" so that the status check passes and the request gets as far as the update
  // that the trigger aborts.
  const std::int64_t failed = testing::StoreTask(store(), std::nullopt, models::TaskStatus::kFailure);
  Exec("CREATE TRIGGER fail_task BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'no task update'); END");
  EXPECT_EQ(call("POST", "/tasks/" + std::to_string(failed) + "/retry").body,
            errorBody("UpdateTaskStatusById failed: no task update (storage error)"));
}

TEST_F(HandlersTest, ProcessesCarryPidAndExitCodeFromTheirRuntimeFiles) {
  const std::int64_t task = testing::StoreTask(store());
  const models::Process fresh = testing::StoreProcess(store(), task);
  const models::Process ended = startedProcess(task, 300);
  // A negative exit code has to survive the way through the file and the JSON answer with its
  // sign.
  writeFile(ended, "status", "-9");
  log_.clear();

  const Response all = call("GET", "/proc");
  EXPECT_EQ(all.status, 200);
  const auto list = nlohmann::json::parse(all.body);
  ASSERT_EQ(list.size(), 2u);
  // The object is compared whole, so this also proves that "pid" and "exitCode" are left out when
  // there are no files, and not written as null or 0.
  EXPECT_EQ(list[0], (nlohmann::json{{"id", fresh.ID}, {"status", "new"}, {"taskId", task}}));
  EXPECT_EQ(list[1].at("pid"), 300);
  EXPECT_EQ(list[1].at("exitCode"), -9);
  EXPECT_EQ(log_.messages(),
            "DEBUG API: Fetched all processes: db queried in 1ms, files read in 1ms, took in total 2ms, list length "
            "is 2\n");

  log_.clear();
  const Response one = call("GET", "/proc/2");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(nlohmann::json::parse(one.body).at("pid"), 300);
  EXPECT_EQ(log_.messages(),
            "DEBUG task=1 process=2 API: Fetched process by ID: db queried in 1ms, files read in 1ms, took in total "
            "2ms\n");
  EXPECT_EQ(call("GET", "/proc/3").body, errorBody("The process with ID=3 is not found"));

  log_.clear();
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/tasks/1/proc").body), list);
  EXPECT_EQ(log_.messages(),
            "DEBUG task=1 API: Fetched processes by task ID: db queried in 1ms, files read in 1ms, took in total "
            "2ms, list length is 2\n");
  // An unknown task gives an empty list with 200 here, unlike the lookup of the task itself, which
  // answers 404.
  const Response none = call("GET", "/tasks/99/proc");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");
}

TEST_F(HandlersTest, StreamsAreReadWholeFromTheRuntimeFiles) {
  ASSERT_EQ(call("POST", "/tasks", R"({"cmd":["cat"],"description":"","requestorId":"t","stdin":"aW4="})").status, 201);
  const models::Process first = startedProcess(1);
  const models::Process second = startedProcess(1);
  // A control byte and a byte that is not valid UTF-8: the stream must come back byte for byte,
  // neither escaped nor replaced.
  writeFile(first, "stdout", "out\x01\xff");
  log_.clear();

  for (const models::Process& p : {first, second}) {
    const Response in = call("GET", "/proc/" + std::to_string(p.ID) + "/stdin");
    EXPECT_EQ(in.status, 200);
    EXPECT_EQ(in.body, "in");  // the task's input, shared by its processes
  }
  EXPECT_EQ(call("GET", "/proc/1/stdout").body, "out\x01\xff");
  EXPECT_EQ(log_.messages(),
            "DEBUG task=1 process=1 API: Fetched stream 'stdin' by process ID: db queried in 1ms, files read in 1ms, "
            "took in total 2ms\n"
            "DEBUG task=1 process=2 API: Fetched stream 'stdin' by process ID: db queried in 1ms, files read in 1ms, "
            "took in total 2ms\n"
            "DEBUG task=1 process=1 API: Fetched stream 'stdout' by process ID: db queried in 1ms, files read in "
            "1ms, took in total 2ms\n");

  // The process exists but its stderr file was never written. That is a 404 too, with a message
  // that names the file, so it can be told from an unknown process.
  const Response missing = call("GET", "/proc/2/stderr");
  EXPECT_EQ(missing.status, 404);
  const std::string message = nlohmann::json::parse(missing.body).at("message");
  EXPECT_TRUE(message.starts_with("Stream 'stderr' of the process with ID=2 is not found: ")) << message;
  EXPECT_NE(message.find("stderr.txt"), std::string::npos) << message;
  EXPECT_EQ(call("GET", "/proc/9/stdout").body, textErrorBody("The process with ID=9 is not found"));
}

TEST_F(HandlersTest, StopProcessOnlyOfAStartedOne) {
  const std::int64_t task = testing::StoreTask(store());
  const models::Process fresh = testing::StoreProcess(store(), task);
  const models::Process gone = startedProcess(task);
  const models::Process running = startedProcess(task, 77);
  // The flag is false without an error: the unit had ended before the stop. Here the row stays
  // "started" and nothing is logged or triggered, whereas a stop of the whole task marks such a
  // process as "stopped".
  scheduler_.outcomes[gone.ID] = StopOutcome{false, std::nullopt};
  log_.clear();

  // Process 1 exists but is "new"; it gets the same answer as an ID that does not exist.
  EXPECT_EQ(call("POST", "/proc/1/stop").body, errorBody("Single started process with ID=1 is not found"));

  // The unit had ended: answered at once, the unit monitor records the end.
  EXPECT_EQ(call("POST", "/proc/2/stop").status, 204);
  EXPECT_EQ(processStatus(gone.ID), "started");
  EXPECT_EQ(scheduler_.triggers, 0);
  EXPECT_EQ(log_.messages(), "");

  const Response r = call("POST", "/proc/3/stop");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(scheduler_.stopped.back().Pid, 77);
  EXPECT_EQ(processStatus(running.ID), "stopped");
  // Stopping a single process also ends its task in "failure".
  EXPECT_EQ(taskStatus(task), "failure");
  EXPECT_EQ(scheduler_.triggers, 1);
  EXPECT_EQ(log_.messages(),
            "DEBUG task=1 process=3 API: Process stopped: db queried in 1ms, files read in 1ms, stopped in 1ms, took "
            "in total 3ms\n"
            "INFO task=1 process=3 API: Process stopped\n"
            "INFO task=1 process=3 API: Process stop requested by an unknown peer\n");
  // The first stop moved the row out of "started", so a second request for the same process finds
  // nothing to stop.
  EXPECT_EQ(call("POST", "/proc/3/stop").body, errorBody("Single started process with ID=3 is not found"));
  EXPECT_EQ(processStatus(fresh.ID), "new");
}

TEST_F(HandlersTest, StopProcessFailures) {
  const std::int64_t task = testing::StoreTask(store());
  const models::Process p = startedProcess(task);
  scheduler_.outcomes[p.ID] = StopOutcome{true, Error{"Failed to stop the process unit 'u': boom"}};
  EXPECT_EQ(call("POST", "/proc/1/stop").body, errorBody("Failed to stop the process unit 'u': boom"));
  EXPECT_EQ(processStatus(p.ID), "started");

  // Back to the default outcome, a stop that works, so that the request gets past the scheduler
  // and fails at the database update instead.
  scheduler_.outcomes.clear();
  Exec("CREATE TRIGGER fail_process BEFORE UPDATE ON processes BEGIN SELECT RAISE(ABORT, 'no process update'); END");
  EXPECT_EQ(call("POST", "/proc/1/stop").body, errorBody("CompleteProcess failed: no process update (storage error)"));
  EXPECT_EQ(scheduler_.triggers, 0);
}

// Each change a client asks for says so in the task's timeline, with the client the server
// saw at the other end of the connection, and in a log line of its own.
TEST_F(HandlersTest, ChangesAClientAsksForSayWhatHappenedAndWhoAsked) {
  const common::Peer peer{1000, 4242, "kestranectl"};
  struct Event {
    std::string kind;
    std::string message;
    // Lets the expected and the recorded event lists be compared as whole vectors.
    bool operator==(const Event&) const = default;
  };
  struct Case {
    std::string name;
    std::optional<models::TaskStatus> stored;  // none: created by the request itself
    bool running;                              // with a started try, which the stop stops
    std::string method;
    std::string path;  // {task} and {try} stand for the ids
    // The newest events of the timeline, oldest first. Earlier ones come from the set-up and are
    // not compared.
    std::vector<Event> last;
    std::string logLine;
  };
  // The order of events differs between the two stops: stopping a task records the task first and
  // then its try, while stopping a try records the try first and then the failure of the task.
  const std::vector<Case> cases = {
      {"create",
       std::nullopt,
       false,
       "POST",
       "/tasks",
       {{"created", "created; it waits to be claimed"}},
       "API: Task creation requested by peer uid=1000 pid=4242 name=kestranectl"},
      {"stop of a task that ended in success",
       models::TaskStatus::kSuccess,
       false,
       "POST",
       "/tasks/{task}/stop",
       {{"stopped", "stopped at a client's request"}},
       "API: Task stop requested by peer uid=1000 pid=4242 name=kestranectl"},
      {"stop of a running task",
       models::TaskStatus::kProcessing,
       true,
       "POST",
       "/tasks/{task}/stop",
       {{"stopped", "stopped at a client's request"}, {"try_stopped", "try {try} was stopped at a client's request"}},
       "API: Task stop requested by peer uid=1000 pid=4242 name=kestranectl"},
      {"stop of a running try",
       models::TaskStatus::kProcessing,
       true,
       "POST",
       "/proc/{try}/stop",
       {{"try_stopped", "try {try} was stopped at a client's request"},
        {"failure", "ended in failure: its try {try} was stopped at a client's request"}},
       "API: Process stop requested by peer uid=1000 pid=4242 name=kestranectl"},
      {"retry",
       models::TaskStatus::kFailure,
       false,
       "POST",
       "/tasks/{task}/retry",
       {{"retry_requested", "retry requested by a client; it waits to be claimed again"}},
       "API: Task retry requested by peer uid=1000 pid=4242 name=kestranectl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t task = 0;
    std::int64_t tryId = 0;
    if (c.stored) {
      // A running case does not use its own stored status: the task is stored as "claimed" and its
      // process is then started the usual way.
      task = testing::StoreTask(store(), std::nullopt, c.running ? models::TaskStatus::kClaimed : *c.stored);
      if (c.running) tryId = startedProcess(task).ID;
    }
    // Puts the IDs in place of the placeholders, so with task 3 "/tasks/{task}/stop" becomes
    // "/tasks/3/stop". It captures by reference and reads the IDs at each call, and it replaces
    // only the first occurrence of each placeholder.
    auto fill = [&](std::string text) {
      for (const auto& [name, id] : {std::pair{"{task}", task}, std::pair{"{try}", tryId}}) {
        if (auto at = text.find(name); at != std::string::npos) text.replace(at, std::strlen(name), std::to_string(id));
      }
      return text;
    };
    log_.clear();
    Request request{c.method, fill(c.path), {}, ""};
    if (!c.stored) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = R"({"cmd":["true"],"description":"d","requestorId":"trace-9"})";
    }
    // The peer is part of the request and not of its headers or body, so this test builds the
    // request itself instead of using call().
    request.peer = peer;
    const Response r = serve_(request);
    ASSERT_LT(r.status, 300) << r.body;
    // A created task has its ID only from the answer, and it must be known before the timeline is
    // read.
    if (!c.stored) task = nlohmann::json::parse(r.body).at("id").get<std::int64_t>();

    auto events = storage::GetTaskEvents(store(), task);
    ASSERT_OK(events);
    // Must stop the test here: with fewer events than expected, the subtraction below would step
    // before the beginning of the list.
    ASSERT_GE(events->size(), c.last.size());
    std::vector<Event> last;
    for (auto e = events->end() - static_cast<std::ptrdiff_t>(c.last.size()); e != events->end(); ++e) {
      last.push_back({e->kind, e->message});
      EXPECT_EQ(e->peer, peer) << e->kind;
    }
    std::vector<Event> expected;
    for (const Event& e : c.last) expected.push_back({e.kind, fill(e.message)});
    EXPECT_EQ(last, expected);
    // The newline pins the end of the line, so extra text after the peer would fail. What stands
    // before it, such as the level and the IDs, is left open.
    EXPECT_NE(log_.messages().find(c.logLine + "\n"), std::string::npos) << log_.messages();
  }
}

TEST_F(HandlersTest, SwaggerAnswersTheWrittenDocumentWithoutLogging) {
  const Response r = call("GET", "/swagger");
  EXPECT_EQ(r.status, 200);
  // The ordered form keeps the keys in the order they were written, so a changed key order fails
  // while differences in white space do not.
  EXPECT_EQ(nlohmann::ordered_json::parse(r.body), nlohmann::ordered_json::parse(restapi::SwaggerJSON));
  EXPECT_EQ(log_.messages(), "");
  EXPECT_OK(api_->Validate());
}

}  // namespace
}  // namespace kestrane::handlers
