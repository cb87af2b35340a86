// The executor against fake seams and a real store and runtime root: version detection,
// property fetches, launches, completion checks, stop and liveness, adoption of units after a
// restart, the loops and the park at shutdown.
#include "scheduler/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "scheduler/executor_fakes.h"
#include "storage/claiming.h"
#include "storage/events.h"
#include "storage/processes.h"
#include "storage/tasks.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;
using scheduler::Executor;
using scheduler::UnitProperties;

// Stores a task and moves it to the wanted status, by default "claimed", the state in which a
// launch receives it. The ID comes from the store, which fills it in at creation. Failures are
// reported without ending the test, so the ID returned after one may belong to no task.
std::int64_t StoreTask(storage::Storage& store, std::vector<std::string> cmd,
                       models::TaskStatus status = models::TaskStatus::kClaimed,
                       std::map<std::string, std::string> env = {}) {
  models::Task task;
  task.RequestorID = "trace-1";
  task.Description = "test task";
  task.Cmd = std::move(cmd);
  // An empty map leaves Env as a new Task has it, so these tasks look like ones created without an
  // environment.
  if (!env.empty()) task.Env = std::move(env);
  EXPECT_OK(storage::CreateTask(store, task));
  // Creation already leaves the task "new", so that status needs no second write.
  if (status != models::TaskStatus::kNew) EXPECT_OK(storage::UpdateTaskStatusById(store, task.ID, status));
  return task.ID;
}

// The read can fail, and it can succeed without finding a task; both are reported here. The caller
// then gets a blank task instead of a crash, and its own comparisons fail in turn.
models::Task LoadTask(storage::Storage& store, std::int64_t id) {
  auto task = storage::GetTaskById(store, id);
  EXPECT_TRUE(task.has_value() && task->has_value());
  return task.value_or(std::nullopt).value_or(models::Task{});
}

// Creates a try of the task, as "new" or "started". Another status passed here would leave it
// "new": tests that need an ended process call CompleteProcess on a started one.
models::Process NewProcess(storage::Storage& store, std::int64_t taskId,
                           models::ProcessStatus status = models::ProcessStatus::kNew) {
  models::Process process;
  process.TaskID = taskId;
  EXPECT_OK(storage::CreateProcess(store, process));
  if (status == models::ProcessStatus::kStarted) EXPECT_OK(storage::StartProcess(store, process));
  // The row is read back so that the caller gets what the store holds, such as the start time used
  // in the completion test. If the read does not give exactly one row, the local copy is returned.
  auto stored = storage::GetProcessesById(store, process.ID);
  return stored && stored->size() == 1 ? stored->front() : process;
}

std::string ProcessStatus(storage::Storage& store, std::int64_t id) {
  auto processes = storage::GetProcessesById(store, id);
  return processes && processes->size() == 1 ? processes->front().Status : "<none>";
}

// A missing file and an empty one differ: nullopt means that nothing was written, "" that the file
// exists and was emptied. The launch and completion tests rely on that difference.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Wraps the launcher's own status recording in the callback that startProcess and checkProcessEx
// take. Tests of failing updates pass a lambda of their own instead. The callback holds a
// reference, so it must not outlive the executor.
scheduler::StatusUpdate StoreUpdate(Executor& executor) {
  return [&executor](const models::Process& p, models::ProcessStatus status, std::string_view reason) {
    return ExecutorParts(executor).launcher().recordStatus(p, status, reason);
  };
}

// The try's last event: its message, or "" when it has none.
std::string LastTryEvent(storage::Storage& store, const models::Process& process) {
  // The events belong to the task and may come from several tries, so they are filtered by process
  // ID. The last match in the order of the store wins.
  auto events = storage::GetTaskEvents(store, process.TaskID);
  EXPECT_TRUE(events.has_value());
  std::string last;
  for (const storage::TaskEvent& event : events.value_or(std::vector<storage::TaskEvent>{})) {
    if (event.processId == process.ID) last = event.message;
  }
  return last;
}

// A process that exists in no store, for calls that need nothing but the two IDs, such as those of
// the stopper.
models::Process Proc(std::int64_t id, std::int64_t taskId) {
  models::Process process;
  process.ID = id;
  process.TaskID = taskId;
  return process;
}

// Converts to the unit of the fake's start and exit timestamps, microseconds since the epoch. The
// result is unsigned, so the time must not lie before the epoch.
std::uint64_t Micros(common::SysTime t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// --- Shared primitives --------------------------------------------------------------------------

TEST_F(ExecutorFixture, VersionDetectionParsesOrLogsAndFallsBackToZero) {
  // Each case gives what the tool returns, the version expected from it and the complete log
  // output, not just a part of it. Version 0 stands for a failed detection, whether the text could
  // not be parsed or the tool did not run.
  struct Case {
    scheduler::ToolRun run;
    int version;
    std::string line;
  };
  scheduler::ToolRun spaced;
  spaced.out = " 252\n";
  scheduler::ToolRun empty;
  scheduler::ToolRun garbage;
  // The parser takes digits with white space around them, as " 252" shows, but no prefix. The log
  // repeats the text untrimmed, hence the line break inside the expected message.
  garbage.out = "v252\n";
  scheduler::ToolRun notRun;
  // The tool could not be run at all, so there is no standard error text. The expected line
  // therefore ends in a space where the failed run above shows "(no bus)".
  notRun.error = Error{"fork/exec /tools/unitspawn: no such file or directory"};
  const Case cases[] = {
      {spaced, 252, "INFO Detected systemd version is 252\n"},
      {empty, 0, "ERROR Cannot parse systemd version: invalid syntax ()\n"},
      {garbage, 0, "ERROR Cannot parse systemd version: invalid syntax (v252\n)\n"},
      {FakeTools::Failed("no bus"), 0, "ERROR Cannot detect systemd version: exit status 1 (no bus)\n"},
      {notRun, 0, "ERROR Cannot detect systemd version: fork/exec /tools/unitspawn: no such file or directory \n"},
  };
  auto executor = NewExecutor();
  for (const Case& c : cases) {
    // Set between runs, while no other thread uses the tools: the fake reads this member without
    // taking its lock.
    tools_.answer = [&](const Words&) { return c.run; };
    const std::string before = log_.messages();
    EXPECT_EQ(ExecutorParts(*executor).units().fetchSystemdVersion(), c.version);
    // The captured log grows at its end, so cutting off the earlier length leaves exactly what
    // this call wrote.
    EXPECT_EQ(log_.messages().substr(before.size()), c.line);
  }
  EXPECT_EQ(tools_.calls().front(), Words{"version"});
}

TEST_F(ExecutorFixture, ToolErrorsCarryTheTrimmedStandardError) {
  auto executor = NewExecutor();
  // White space around the text is dropped before it goes into parentheses: "  busy\n" becomes
  // "exit status 1 (busy)". The blank text further down leaves the parentheses out altogether.
  tools_.answer = [](const Words&) { return FakeTools::Failed("  busy\n"); };
  auto cleaned = ExecutorParts(*executor).units().cleanupUnit("run-orvex-task-40.service");
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error().message, "exit status 1 (busy)");
  EXPECT_EQ(tools_.calls().back(), (Words{"cleanup", "run-orvex-task-40.service"}));
  tools_.answer = [](const Words&) { return FakeTools::Failed(" \n"); };
  EXPECT_EQ(ExecutorParts(*executor).units().systemdRun({"stop", "u"}).error().message, "exit status 1");
}

TEST_F(ExecutorFixture, PropertyFetchErrors) {
  // Without a published bus the fetch has to fail with a message of its own, as happens when a
  // check comes before the connection is set up.
  auto unconnected = NewExecutor(TestConfig(), false);
  auto notSetUp = ExecutorParts(*unconnected).units().fetchUnitProperties("run-orvex-task-1.service", {"LoadState"});
  ASSERT_FALSE(notSetUp.has_value());
  EXPECT_EQ(notSetUp.error().message,
            "Cannot fetch 'run-orvex-task-1.service' unit properties: dbus connection is not set up yet");

  auto executor = NewExecutor();
  // The unit shows one of the three properties asked for. The message names the two missing ones
  // in alphabetical order, although ExecMainPID was requested before ExecMainCode.
  bus_.SetUnit("u.service", {{"LoadState", std::string("loaded")}});
  auto missing =
      ExecutorParts(*executor).units().fetchUnitProperties("u.service", {"LoadState", "ExecMainPID", "ExecMainCode"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "Some 'u.service' unit properties are missing: map[ExecMainCode:true ExecMainPID:true]");

  bus_.failure = Error{"Access denied"};
  EXPECT_EQ(ExecutorParts(*executor).units().fetchUnitProperties("u.service", {}).error().message,
            "Cannot fetch 'u.service' unit properties: Access denied");
  // An ordinary bus error goes back to the caller alone. The fatal callback, which the fixture
  // turns into a list of lines, must stay unused.
  EXPECT_TRUE(fatal_.empty());

  // The closed connection is told by its kind, not by its words.
  bus_.failure = Error{"dbus: connection closed by user", ErrorKind::kBus};
  (void)ExecutorParts(*executor).units().fetchUnitProperties("u.service", {});
  EXPECT_TRUE(fatal_.empty());

  bus_.failure = Error{"dbus: connection closed by user", ErrorKind::kBusClosed};
  (void)ExecutorParts(*executor).units().fetchUnitProperties("u.service", {});
  // One line in total: the earlier failures added none, including the one with the same words and
  // a different kind. The whole error text is passed on, since this line is what explains the
  // exit.
  EXPECT_EQ(fatal_,
            (std::vector<std::string>{"kestrane exits to restart due to dbus error: dbus: connection closed by user"}));
}

TEST_F(ExecutorFixture, TriggerLoopDoesNothingWithExecutionDisabled) {
  config::Config config = TestConfig();
  config.Disable.Execution = true;
  config.Disable.Probing = true;
  auto executor = NewExecutor(config, false);
  // With execution and probing off nothing needs the bus, so the factory must not be called. If it
  // is, the test fails here and Start gets an error.
  ASSERT_OK(executor->Start([]() -> Result<std::unique_ptr<scheduler::EventBus>> {
    ADD_FAILURE() << "no bus connection with execution and probing off";
    return Fail("unexpected");
  }));
  EXPECT_TRUE(tools_.calls().empty()) << "no version detection either";
  // Only the garbage collector runs: its first run is at once, then it pauses for the period.
  EXPECT_EQ(clock_.WaitForSleeps(1), std::vector<common::Duration>{config.Timeouts.GC.CleanupPeriod});
  EXPECT_NE(log_.messages().find("DEBUG GC has removed old tasks (0 from DB, 0 from FS) in 0s\n"), std::string::npos);
  // Without a bus the liveness cannot be known. The answer is "not alive" together with an error,
  // so a caller must look at the error before it takes the process for ended.
  auto liveness = ExecutorParts(*executor).stopper().IsAlive(Proc(3, 1));
  EXPECT_FALSE(liveness.alive);
  EXPECT_EQ(liveness.error->message,
            "Cannot fetch process properties: Cannot fetch 'run-orvex-task-3.service' unit properties: dbus connection "
            "is not set up yet");
}

// --- Launcher -----------------------------------------------------------------------------------

TEST_F(ExecutorFixture, StartProcessRunsTheUnitAndMarksItStarted) {
  auto executor = NewExecutor();
  const std::int64_t taskId =
      StoreTask(store(), {"/bin/echo", "hi"}, models::TaskStatus::kClaimed, {{"PASSWORD", "s3cret"}});
  const models::Process process = NewProcess(store(), taskId);
  files::TaskFiles taskFiles = FilesOf(process);
  // Leftover output in the file shows that a launch empties it: the check below expects "" and not
  // a missing file.
  ASSERT_OK(taskFiles.Stdout.Write("old output"));
  const std::string unit = scheduler::getUnitName(process.ID);
  // Set before the launch because the launcher reads the PID from the unit's properties right
  // after the run. Code 0 with a PID means that the main process is running.
  bus_.SetUnit(unit, FakeBus::Ended("loaded", 0, 0, 4242));

  ASSERT_OK(ExecutorParts(*executor).launcher().startProcess(LoadTask(store(), taskId), process, taskFiles,
                                                             StoreUpdate(*executor)));
  // The unload comes first so that a leftover unit of the same name cannot get in the way of the
  // new one. No "version" run appears, since the fixture sets the systemd version directly.
  EXPECT_EQ(tools_.calledForms(), (Words{"cleanup", "--remain-after-exit"}));
  EXPECT_EQ(ReadFile(taskFiles.Stdout.GetFilePath()), "");
  EXPECT_EQ(ReadFile(taskFiles.Stderr.GetFilePath()), "");
  EXPECT_EQ(ReadFile(taskFiles.Pid.GetFilePath()), "4242");
  // The environment travels in a file of its own, one quoted assignment per line, on this systemd
  // version; the test with version 227 shows the other route.
  EXPECT_EQ(ReadFile(taskFiles.Env.GetFilePath()), "PASSWORD=\"s3cret\"\n");
  // One status update moves both rows: the process becomes "started" and its task "processing".
  EXPECT_EQ(ProcessStatus(store(), process.ID), "started");
  EXPECT_EQ(LoadTask(store(), taskId).Status, "processing");
  EXPECT_EQ(LastTryEvent(store(), process), fmt::format("try {} started as unit {} with PID 4242", process.ID, unit));
  const std::string log = log_.messages();
  EXPECT_NE(log.find(fmt::format("INFO task={} process={} trace=trace-1 Starting as '{}' systemd unit with command: "
                                 "[/bin/echo hi]\n",
                                 taskId, process.ID, unit)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("DEBUG task={} process={} trace=trace-1 Executing: [/tools/unitspawn "
                                 "--remain-after-exit --quiet --unit {} ",
                                 taskId, process.ID, unit)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("will be started"), std::string::npos);
}

TEST_F(ExecutorFixture, UnitOfATaskStoppedWhileItStartsIsStoppedAndTheTaskKeepsItsStatus) {
  struct Case {
    models::TaskStatus stoppedAs;  // what a client's stop (and retry) writes while the unit starts
    UnitProperties unit;
    std::string failingForm;
    Words forms;
    std::string process;
  };
  const Case cases[] = {
      {models::TaskStatus::kFailure,
       FakeBus::Ended("loaded", 0, 0, 4242),
       "",
       {"cleanup", "--remain-after-exit", "stop", "cleanup"},
       "stopped"},
      {models::TaskStatus::kRetriableFailure,
       FakeBus::Ended("loaded", 0, 0, 4242),
       "",
       {"cleanup", "--remain-after-exit", "stop", "cleanup"},
       "stopped"},
      // Its command ended at once: nothing to stop, but the unit is unloaded.
      {models::TaskStatus::kFailure,
       FakeBus::Ended("loaded", 1, 0, 4242),
       "",
       {"cleanup", "--remain-after-exit", "cleanup"},
       "stopped"},
      // The unit cannot be stopped: the process stays "new" for the checks that follow the unit.
      {models::TaskStatus::kFailure,
       FakeBus::Ended("loaded", 0, 0, 4242),
       "stop",
       {"cleanup", "--remain-after-exit", "stop"},
       "new"},
  };
  // Each case has its own tools and executor, so the recorded runs start from an empty list and
  // can be compared whole.
  for (const Case& c : cases) {
    const std::int64_t taskId = StoreTask(store(), {"/bin/sleep", "60"});
    const models::Process process = NewProcess(store(), taskId);
    const std::string unit = scheduler::getUnitName(process.ID);
    const std::string label = fmt::format("{} {}", c.stoppedAs, c.forms.size());
    bus_.SetUnit(unit, c.unit);
    FakeTools tools;
    tools.answer = [&](const Words& args) {
      // Writing the client's status from inside the run puts the stop exactly between the claim
      // and the "started" update. This is the window in which the launcher has to notice that the
      // task is no longer its own.
      if (args[0] == "--remain-after-exit") EXPECT_OK(storage::UpdateTaskStatusById(store(), taskId, c.stoppedAs));
      // An empty failingForm matches no run of the launch, so such a case has no failing tool.
      return args[0] == c.failingForm ? FakeTools::Failed("x") : scheduler::ToolRun{};
    };
    Executor local(TestConfig(), store(), runtime_, tools, clock_);
    ExecutorParts(local).units().publishBus(&bus_);
    const std::size_t before = log_.messages().size();

    files::TaskFiles taskFiles = FilesOf(process);
    // The start counts as a success even when the unit was stopped again or could not be stopped.
    // An error would make the caller treat it as a failed start and record an end of its own.
    ASSERT_OK(ExecutorParts(local).launcher().startProcess(LoadTask(store(), taskId), process, taskFiles,
                                                           StoreUpdate(local)));
    EXPECT_EQ(tools.calledForms(), c.forms) << label;
    EXPECT_EQ(ProcessStatus(store(), process.ID), c.process) << label;
    // The status written by the client must survive. For "retriable_failure" it matters most:
    // overwriting it would lose the retry that was asked for.
    EXPECT_EQ(models::StatusOf(LoadTask(store(), taskId)), c.stoppedAs) << label;
    const std::string log = log_.messages().substr(before);
    EXPECT_NE(log.find(fmt::format("INFO task={} process={} The task was stopped while its '{}' systemd unit was "
                                   "starting: stopping the unit\n",
                                   taskId, process.ID, unit)),
              std::string::npos)
        << log;
    if (c.failingForm == "stop") {
      EXPECT_NE(
          log.find(fmt::format("ERROR task={} process={} Failed to stop the process unit '{}': exit status 1 (x)\n",
                               taskId, process.ID, unit)),
          std::string::npos)
          << log;
    }
  }
}

TEST_F(ExecutorFixture, EnvironmentValuesNeverReachTheLog) {
  auto executor = NewExecutor();
  ExecutorParts(*executor).units().setSystemdVersion(227);  // values travel on the command line as --setenv pairs
  const std::int64_t taskId =
      StoreTask(store(), {"/bin/true"}, models::TaskStatus::kClaimed, {{"DB_PASSWORD", "hunter2"}});
  const models::Process process = NewProcess(store(), taskId);
  files::TaskFiles taskFiles = FilesOf(process);
  // A running unit with a PID lets the launch reach its end, so that the log lines of the whole
  // launch are searched and not those of an early failure.
  bus_.SetUnit(scheduler::getUnitName(process.ID), FakeBus::Ended("loaded", 0, 0, 7));
  ASSERT_OK(ExecutorParts(*executor).launcher().startProcess(LoadTask(store(), taskId), process, taskFiles,
                                                             StoreUpdate(*executor)));
  EXPECT_NE(std::find(tools_.calls().back().begin(), tools_.calls().back().end(), "DB_PASSWORD=hunter2"),
            tools_.calls().back().end());
  // The whole captured text is searched, not one expected line, so the value cannot slip in
  // through another message. The next check shows that the variable's name stays visible with its
  // value masked.
  EXPECT_EQ(log_.text().find("hunter2"), std::string::npos) << log_.text();
  EXPECT_NE(log_.text().find("--setenv DB_PASSWORD=***"), std::string::npos);
}

TEST_F(ExecutorFixture, StartProcessFailuresBeforeAndAtTheRun) {
  struct Case {
    std::string failingForm;
    std::string error;
    Words forms;
    bool truncated;
  };
  // The two cases pin the order of a launch: unload the old unit, empty the output files, run. A
  // failed unload leaves "kept" in the file; a failed run finds the file already emptied.
  const Case cases[] = {
      {"cleanup",
       "Failed to unload 'run-orvex-task-{}.service' unit before use: exit status 1 (busy)",
       {"cleanup"},
       false},
      {"--remain-after-exit",
       "Failed to start the process: exit status 1 (busy)",
       {"cleanup", "--remain-after-exit"},
       true},
  };
  auto executor = NewExecutor();
  for (const Case& c : cases) {
    FakeTools tools;
    tools.answer = [&](const Words& args) {
      return args[0] == c.failingForm ? FakeTools::Failed("busy\n") : scheduler::ToolRun{};
    };
    auto local = std::make_unique<Executor>(TestConfig(), store(), runtime_, tools, clock_);
    ExecutorParts(*local).units().setSystemdVersion(252);
    ExecutorParts(*local).units().publishBus(&bus_);
    const models::Process process = NewProcess(store(), StoreTask(store(), {"/bin/true"}));
    files::TaskFiles taskFiles = FilesOf(process);
    ASSERT_OK(taskFiles.Stdout.Write("kept"));
    auto started = ExecutorParts(*local).launcher().startProcess(LoadTask(store(), process.TaskID), process, taskFiles,
                                                                 StoreUpdate(*local));
    ASSERT_FALSE(started.has_value());
    // The pattern comes from the table, so it needs fmt::runtime: plain fmt::format wants a format
    // string known at compile time. A message without "{}" ignores the ID.
    EXPECT_EQ(started.error().message, fmt::format(fmt::runtime(c.error), process.ID));
    EXPECT_EQ(tools.calledForms(), c.forms);
    EXPECT_EQ(ReadFile(taskFiles.Stdout.GetFilePath()), c.truncated ? "" : "kept");
    // startProcess reports the failure and leaves the row alone. Recording it is the work of
    // startTask, whose test follows below.
    EXPECT_EQ(ProcessStatus(store(), process.ID), "new");
  }

  // A command without words cannot be launched, and the start has to fail instead of running an
  // empty command line.
  models::Task empty = LoadTask(store(), StoreTask(store(), {}));
  const models::Process process = NewProcess(store(), empty.ID);
  files::TaskFiles taskFiles = FilesOf(process);
  EXPECT_FALSE(
      ExecutorParts(*executor).launcher().startProcess(empty, process, taskFiles, StoreUpdate(*executor)).has_value());
}

TEST_F(ExecutorFixture, FailuresAfterTheRunAreLoggedAndTheStartStillSucceeds) {
  auto executor = NewExecutor();
  const models::Process process = NewProcess(store(), StoreTask(store(), {"/bin/true"}));
  files::TaskFiles taskFiles = FilesOf(process);
  bus_.SetUnit(scheduler::getUnitName(process.ID), {{"LoadState", std::string("loaded")}});  // no ExecMainPID
  std::vector<std::string> updates;
  // Records each status it is asked for and refuses it, like a database that stays locked. The
  // message is built as the real update would word it, so it can be found in the log.
  auto failingUpdate = [&](const models::Process&, models::ProcessStatus status, std::string_view) -> Status {
    updates.emplace_back(models::TextOf(status));
    return Fail("Failed to update process status to '{}': database is locked", status);
  };
  // Succeeds although the PID is unknown and no update was stored: the unit is already running,
  // and reporting a failed start would disown a live process.
  ASSERT_OK(ExecutorParts(*executor).launcher().startProcess(LoadTask(store(), process.TaskID), process, taskFiles,
                                                             failingUpdate));
  // After "started" is refused the launcher tries "failure" once and then gives up. Both refusals
  // are logged, the second with the first as its context.
  EXPECT_EQ(updates, (std::vector<std::string>{"started", "failure"}));
  const std::string prefix = fmt::format("ERROR task={} process={} trace=trace-1 ", process.TaskID, process.ID);
  const std::string log = log_.messages();
  EXPECT_NE(log.find(prefix + fmt::format("Cannot fetch process PID: Some 'run-orvex-task-{}.service' unit properties "
                                          "are missing: map[ExecMainPID:true]\n",
                                          process.ID)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(prefix + "Failed to update process status to 'started': database is locked\n"), std::string::npos);
  EXPECT_NE(log.find(prefix + "After failing to update status to 'started': Failed to update process status to "
                              "'failure': database is locked\n"),
            std::string::npos);
}

TEST_F(ExecutorFixture, StartTaskCompletesAFailedStartAsFailure) {
  auto executor = NewExecutor();
  // The unload before the launch succeeds and the run fails, so the failure comes from systemd
  // refusing the unit and not from the preparation.
  tools_.answer = [](const Words& args) {
    return args[0] == "cleanup" ? scheduler::ToolRun{} : FakeTools::Failed("Failed to start transient service unit: x");
  };
  const std::int64_t taskId = StoreTask(store(), {"/bin/true"});
  ExecutorParts(*executor).launcher().startTask(LoadTask(store(), taskId));
  // startTask creates the process row itself and returns nothing, so the test finds the try
  // through its task.
  auto processes = storage::GetProcessesByTaskId(store(), taskId);
  ASSERT_TRUE(processes && processes->size() == 1);
  EXPECT_EQ(processes->front().Status, "failure");
  EXPECT_EQ(LoadTask(store(), taskId).Status, "failure");
  // The reason passes through each layer: the tool's standard error goes in parentheses after the
  // exit status, then into the start error, then into the event of the try.
  EXPECT_EQ(LastTryEvent(store(), processes->front()),
            fmt::format("try {} could not start: Failed to start the process: exit status 1 (Failed to start transient "
                        "service unit: x)",
                        processes->front().ID));
  // Nobody stopped it: the task's timeline says its try failed.
  auto events = storage::GetTaskEvents(store(), taskId);
  ASSERT_TRUE(events && !events->empty());
  // The task's own event comes after the event of its try, so the last entry of the timeline tells
  // why the task ended.
  EXPECT_EQ(events->back().kind, "failure");
  EXPECT_EQ(events->back().message, fmt::format("ended in failure: its try {} failed", processes->front().ID));
  EXPECT_NE(log_.messages().find(fmt::format("ERROR task={} process={} trace=trace-1 Start failed: Failed to start the "
                                             "process: exit status 1 (Failed to start transient service unit: x)\n",
                                             taskId, processes->front().ID)),
            std::string::npos)
      << log_.messages();
}

// A launch whose outcome the store did not take (no process row, or a failed start it could
// not complete) is recorded by the next probe; nothing else would before a restart, and the
// task would stay "claimed".
TEST_F(ExecutorFixture, LaunchesTheStoreCouldNotRecordAreRecordedByTheNextProbe) {
  auto executor = NewExecutor();
  const std::string db = dir_.str() + "/db";
  const std::int64_t noProcess = StoreTask(store(), {"/bin/true"});
  // Loaded before the database goes away, since reading the task would fail as well.
  const models::Task noProcessTask = LoadTask(store(), noProcess);
  // Moving the directory makes the store unusable without closing it, and moving it back restores
  // it with its rows. Here the launch cannot even create its process row.
  std::filesystem::rename(db, db + ".away");
  ExecutorParts(*executor).launcher().startTask(noProcessTask);
  std::filesystem::rename(db + ".away", db);
  auto none = storage::GetProcessesByTaskId(store(), noProcess);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // The store goes away while the unit fails to start.
  const std::int64_t failedStart = StoreTask(store(), {"/bin/true"});
  tools_.answer = [&](const Words& args) {
    if (args[0] == "cleanup") return scheduler::ToolRun{};
    // Moved away from inside the run, when the process row already exists and the failed start has
    // not been recorded. The row stays "new" and the task "claimed", as checked below.
    std::filesystem::rename(db, db + ".away");
    return FakeTools::Failed("Failed to start transient service unit: x");
  };
  ExecutorParts(*executor).launcher().startTask(LoadTask(store(), failedStart));
  std::filesystem::rename(db + ".away", db);
  auto started = storage::GetProcessesByTaskId(store(), failedStart);
  ASSERT_TRUE(started && started->size() == 1);
  EXPECT_EQ(started->front().Status, "new");
  // Both tasks look like launches still in progress. Without the probe nothing in this test would
  // move them on.
  for (std::int64_t id : {noProcess, failedStart}) EXPECT_EQ(LoadTask(store(), id).Status, "claimed") << id;

  // The probe treats the two differently. The task without a process never ran, so its claim is
  // released for another try; the failed start has a try with a known outcome, so its process and
  // task become "failure".
  executor->probeOnce();
  EXPECT_EQ(LoadTask(store(), noProcess).Status, "retriable_failure");
  EXPECT_EQ(ProcessStatus(store(), started->front().ID), "failure");
  EXPECT_EQ(LoadTask(store(), failedStart).Status, "failure");
  EXPECT_NE(log_.messages().find(fmt::format("INFO task={} trace=trace-1 Claim released for another try: its launch "
                                             "could not be recorded\n",
                                             noProcess)),
            std::string::npos)
      << log_.messages();
}

// --- Completion ---------------------------------------------------------------------------------

TEST_F(ExecutorFixture, CompletionCheckFromUnitProperties) {
  // The fake clock stands still, so unit times set relative to it give exact durations in the
  // messages.
  const common::SysTime now = clock_.Now();
  struct Case {
    std::string name;
    UnitProperties unit;
    // For a unit that has not ended this is the status it had before the check.
    std::string status;                   // of the process afterwards
    // Absent means that the file must not exist, as for a unit that is gone: its exit code cannot
    // be known any more.
    std::optional<std::string> exitCode;  // status.txt
    // Units are unloaded only after an end was read from them. One that still runs or is not
    // loaded must cause no tool run.
    bool unloaded;
    std::string logged;  // a line the check writes, "" for none
  };
  // A plain exit stores its status, 3 as "3". Signals are stored as negative numbers: code 2 with
  // status 15 gives "-15", code 3 with status 11 gives "-111". A "timeout" result outranks the
  // signal, so the same code 2 and status 15 end as "timeout" instead of "stopped". An exit code
  // with PID 0 does not count as an end. The duration in the first line is 2 s less 0.5 s, hence
  // 1.5s.
  const Case cases[] = {
      {"success", FakeBus::Ended("loaded", 1, 0, 9, "success", Micros(now - 2s), Micros(now - 500ms)), "success", "0",
       true,
       "INFO task={t} process={p} Finished with exit code 0 and 'success' status in {in}, unit finished in 1.5s\n"},
      {"failure", FakeBus::Ended("loaded", 1, 3, 9, "exit-code", Micros(now - 2s), Micros(now - 1s)), "failure", "3",
       true, ""},
      {"signal", FakeBus::Ended("loaded", 2, 15, 9, "signal", Micros(now - 2s), Micros(now - 1s)), "stopped", "-15",
       true, ""},
      {"timeout", FakeBus::Ended("loaded", 2, 15, 9, "timeout", Micros(now - 2s), Micros(now - 1s)), "timeout", "-15",
       true, ""},
      {"unexpected", FakeBus::Ended("loaded", 3, 11, 9, "exit-code", Micros(now - 2s), Micros(now - 1s)), "stopped",
       "-111", true,
       "WARNING task={t} process={p} Unexpected 'run-orvex-task-{p}.service' unit state (ExecMainCode=3, "
       "ExecMainStatus=11)\n"},
      {"late", FakeBus::Ended("loaded", 1, 0, 9, "success", Micros(now - 30s), Micros(now - 20s)), "success", "0", true,
       "WARNING task={t} process={p} Process exit is being handled 20s after it has actually exited. Unless this "
       "happens at Kestrane startup, this indicates either a lost dbus event, or an overloaded event loop.\n"},
      {"not loaded", FakeBus::Ended("not-found", 0, 0, 0), "stopped", std::nullopt, false,
       "INFO task={t} process={p} Finished with 'stopped' status: Unit 'run-orvex-task-{p}.service' is not loaded "
       "(LoadState=not-found), so no additional information\n"},
      {"running", FakeBus::Ended("loaded", 0, 0, 9), "started", std::nullopt, false, ""},
      {"no pid yet", FakeBus::Ended("loaded", 1, 0, 0), "started", std::nullopt, false, ""},
  };
  auto executor = NewExecutor();
  for (const Case& c : cases) {
    const models::Process process =
        NewProcess(store(), StoreTask(store(), {"/bin/true"}), models::ProcessStatus::kStarted);
    const std::string unit = scheduler::getUnitName(process.ID);
    bus_.SetUnit(unit, c.unit);
    files::TaskFiles taskFiles = FilesOf(process);
    const std::size_t callsBefore = tools_.calls().size();
    const std::string before = log_.messages();
    ExecutorParts(*executor).completion().checkProcessEx(process, taskFiles, StoreUpdate(*executor));
    const std::string log = log_.messages().substr(before.size());
    EXPECT_EQ(ProcessStatus(store(), process.ID), c.status) << c.name;
    EXPECT_EQ(ReadFile(taskFiles.ExitCode.GetFilePath()), c.exitCode) << c.name;
    const auto calls = tools_.calls();
    // A new tool run must appear exactly when the table says that the unit is unloaded; the last
    // run is then the cleanup of this very unit.
    EXPECT_EQ(calls.size() > callsBefore, c.unloaded) << c.name;
    if (c.unloaded) {
      EXPECT_EQ(calls.back(), (Words{"cleanup", unit})) << c.name;
    }
    std::string expected = c.logged;
    // The IDs and the start time exist only after the row was created, so the table uses
    // placeholders. "{in}" is the time from the stored start to the clock's now.
    for (auto [key, value] : {std::pair<std::string, std::string>{"{t}", std::to_string(process.TaskID)},
                              {"{p}", std::to_string(process.ID)},
                              {"{in}", common::FormatDuration(now - process.Started->utc)}}) {
      // Replaces each occurrence, since a line may name the process twice. The loop ends because
      // no replacement contains its own key.
      for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key))
        expected.replace(at, key.size(), value);
    }
    if (!expected.empty()) {
      EXPECT_NE(log.find(expected), std::string::npos) << c.name << "\n" << log;
    }
    // The other units ended at most 2 s ago or show no end at all, so none of them may cause the
    // warning about late handling.
    if (c.name != "late") {
      EXPECT_EQ(log.find("after it has actually exited"), std::string::npos) << c.name;
    }
  }
}

// The event of a try's end says how its unit ended: the exit code, the signal, the time-out,
// with the unit and the PID.
TEST_F(ExecutorFixture, TryEndEventsSayHowTheUnitEnded) {
  struct Case {
    std::string name;
    UnitProperties unit;
    std::string event;  // {p}: the process ID
  };
  // The time-out lasts from 1'000'000 to 1'201'500'000 microseconds, which is 1200.5 s, or
  // 20m0.5s. With both times left at 0 the text omits the duration instead of showing a wrong one.
  // In the signal case the first 9 is the signal and the second the PID. A unit that is gone has
  // neither PID nor exit code to report.
  const Case cases[] = {
      {"success", FakeBus::Ended("loaded", 1, 0, 9, "success"),
       "try {p} (unit run-orvex-task-{p}.service, PID 9) exited with code 0"},
      {"exit code", FakeBus::Ended("loaded", 1, 3, 9, "exit-code"),
       "try {p} (unit run-orvex-task-{p}.service, PID 9) exited with code 3"},
      {"signal", FakeBus::Ended("loaded", 2, 9, 9, "signal"),
       "try {p} (unit run-orvex-task-{p}.service, PID 9) was killed by signal 9"},
      {"core dump", FakeBus::Ended("loaded", 3, 11, 9, "core-dump"),
       "try {p} (unit run-orvex-task-{p}.service, PID 9) was killed by signal 11 (core dumped)"},
      {"timeout", FakeBus::Ended("loaded", 2, 15, 9, "timeout", 1'000'000, 1'201'500'000),
       "try {p} (unit run-orvex-task-{p}.service, PID 9) ran past its time-out and was stopped after 20m0.5s: its "
       "process was killed by signal 15"},
      {"timeout, times unknown", FakeBus::Ended("loaded", 2, 15, 9, "timeout"),
       "try {p} (unit run-orvex-task-{p}.service, PID 9) ran past its time-out and was stopped: its process was "
       "killed by signal 15"},
      {"not loaded", FakeBus::Ended("not-found", 0, 0, 0),
       "try {p} ended: its unit run-orvex-task-{p}.service is gone"},
  };
  auto executor = NewExecutor();
  for (const Case& c : cases) {
    const models::Process process =
        NewProcess(store(), StoreTask(store(), {"/bin/true"}), models::ProcessStatus::kStarted);
    bus_.SetUnit(scheduler::getUnitName(process.ID), c.unit);
    files::TaskFiles taskFiles = FilesOf(process);
    ExecutorParts(*executor).completion().checkProcessEx(process, taskFiles, StoreUpdate(*executor));
    std::string expected = c.event;
    for (auto at = expected.find("{p}"); at != std::string::npos; at = expected.find("{p}"))
      expected.replace(at, 3, std::to_string(process.ID));
    // Compared as a whole, so the wording, the unit name and the PID are all part of what the
    // timeline promises.
    EXPECT_EQ(LastTryEvent(store(), process), expected) << c.name;
  }
}

// An end that cannot be recorded in full (its exit code file, its status row) keeps the unit,
// so the next check records the same end once the disk or the database takes writes again:
// unloaded at once, the unit would read as "stopped" to that check and the exit code be lost.
TEST_F(ExecutorFixture, CompletionThatCannotBeRecordedKeepsTheUnitForTheNextCheck) {
  auto executor = NewExecutor();
  const common::SysTime now = clock_.Now();
  struct Case {
    std::string name;
    bool blockExitCodeFile;  // a plain file where the process directory belongs
    // The second fault lies in the status row. It comes after the exit code file, so both steps
    // that must succeed before the unload are covered.
    bool failUpdate;
    std::string logged;
  };
  const Case cases[] = {
      {"exit code file", true, false, "ERROR task={t} process={p} Cannot write process exit code 0: "},
      {"status update", false, true,
       "ERROR task={t} process={p} Failed to update process status to 'success': "
       "database or disk is full\n"},
  };
  for (const Case& c : cases) {
    const models::Process process =
        NewProcess(store(), StoreTask(store(), {"/bin/true"}), models::ProcessStatus::kStarted);
    const std::string unit = scheduler::getUnitName(process.ID);
    bus_.SetUnit(unit, FakeBus::Ended("loaded", 1, 0, 9, "success", Micros(now - 2s), Micros(now - 1s)));
    files::TaskFiles taskFiles = FilesOf(process);
    std::string processDir = taskFiles.ExitCode.GetTaskPath();
    // The path ends in a separator, which has to go before the same name can be created as a plain
    // file.
    processDir.pop_back();
    if (c.blockExitCodeFile) {
      std::filesystem::create_directories(std::filesystem::path(processDir).parent_path());
      // With a file in this place the process directory cannot be created, so the exit code cannot
      // be written. The stream is a temporary and closes at the end of the statement.
      std::ofstream(processDir) << "in the way";
    }
    // Either refuses before anything is written or passes on to the real update. The refusal is
    // returned, not thrown, as the callback's Status type asks.
    auto update = [&](const models::Process& p, models::ProcessStatus status, std::string_view reason) -> Status {
      if (c.failUpdate) return Fail("Failed to update process status to '{}': database or disk is full", status);
      return ExecutorParts(*executor).completion().updateProcessStatus(p, status, reason);
    };
    const std::size_t callsBefore = tools_.calls().size();
    const std::string before = log_.messages();
    ExecutorParts(*executor).completion().checkProcessEx(process, taskFiles, update);
    std::string expected = c.logged;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{t}", std::to_string(process.TaskID)},
                              {"{p}", std::to_string(process.ID)}}) {
      for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key))
        expected.replace(at, key.size(), value);
    }
    EXPECT_NE(log_.messages().substr(before.size()).find(expected), std::string::npos) << c.name << "\n"
                                                                                       << log_.messages();
    EXPECT_EQ(ProcessStatus(store(), process.ID), "started") << c.name;
    // No tool run at all during the failed check: the loaded unit is the one place that still
    // holds the exit code.
    EXPECT_EQ(tools_.calls().size(), callsBefore) << c.name << ": the unit was unloaded";

    // The fault is gone: the next check records the end and only then unloads the unit.
    if (c.blockExitCodeFile) std::filesystem::remove(processDir);
    ExecutorParts(*executor).completion().checkProcessEx(process, taskFiles, StoreUpdate(*executor));
    EXPECT_EQ(ProcessStatus(store(), process.ID), "success") << c.name;
    EXPECT_EQ(ReadFile(taskFiles.ExitCode.GetFilePath()), "0") << c.name;
    // Exactly one run more than before both checks, so the unload belongs to the second check and
    // happens once.
    ASSERT_EQ(tools_.calls().size(), callsBefore + 1) << c.name;
    EXPECT_EQ(tools_.calls().back(), (Words{"cleanup", unit})) << c.name;
  }
}

TEST_F(ExecutorFixture, LateHandlingWarningOnlyBeyondFifteenSeconds) {
  const common::SysTime now = clock_.Now();
  auto executor = NewExecutor();
  // The limit itself does not warn, and one microsecond more does. That is the smallest step the
  // unit's timestamps can express, so the pair fixes the comparison as "more than 15 s".
  for (auto [exitAt, warned] : {std::pair{now - 15s, false}, std::pair{now - 15s - 1us, true}}) {
    const models::Process process =
        NewProcess(store(), StoreTask(store(), {"/bin/true"}), models::ProcessStatus::kStarted);
    // The start lies before either exit time, so both cases describe a unit with a sensible run
    // time.
    bus_.SetUnit(scheduler::getUnitName(process.ID),
                 FakeBus::Ended("loaded", 1, 0, 9, "success", Micros(now - 20s), Micros(exitAt)));
    files::TaskFiles taskFiles = FilesOf(process);
    const std::size_t before = log_.messages().size();
    ExecutorParts(*executor).completion().checkProcessEx(process, taskFiles, StoreUpdate(*executor));
    EXPECT_EQ(log_.messages().substr(before).find("Process exit is being handled") != std::string::npos, warned);
  }
}

TEST_F(ExecutorFixture, WorkerSkipsUnknownAndFinishedProcesses) {
  auto executor = NewExecutor();
  // No process 999 is stored. The worker has to warn and return, because a queued ID may belong to
  // a row that no longer exists.
  ExecutorParts(*executor).completion().handlePendingProcess(999);
  EXPECT_NE(log_.messages().find("WARNING process=999 Skipping pending process update since a single matching process "
                                 "wasn't found in DB: found 0 instead\n"),
            std::string::npos);
  const models::Process process =
      NewProcess(store(), StoreTask(store(), {"/bin/true"}), models::ProcessStatus::kStarted);
  bus_.SetUnit(scheduler::getUnitName(process.ID), FakeBus::Ended("loaded", 1, 0, 9));
  ExecutorParts(*executor).completion().handlePendingProcess(
      process.ID);  // two events for one end: the second is skipped
  ExecutorParts(*executor).completion().handlePendingProcess(process.ID);
  const std::string log = log_.messages();
  EXPECT_NE(
      log.find(fmt::format("DEBUG task={} process={} Handling pending process update\n", process.TaskID, process.ID)),
      std::string::npos);
  EXPECT_NE(
      log.find(fmt::format("DEBUG task={} process={} Skipping pending process update as it is already 'success'\n",
                           process.TaskID, process.ID)),
      std::string::npos)
      << log;
  // One unload for both calls: the second sees the stored "success" and stops before it reads the
  // unit or runs a tool.
  EXPECT_EQ(tools_.calledForms(), Words{"cleanup"});
}

TEST_F(ExecutorFixture, UnitEventsQueueChecksOfEndedProcessUnits) {
  auto executor = NewExecutor();
  const std::size_t before = log_.messages().size();
  // A unit whose name is not that of a process is passed over without a log line; the exact
  // comparison below would show one.
  ExecutorParts(*executor).completion().handleUnitUpdate("other.service", std::string("exited"));
  ExecutorParts(*executor).completion().handleUnitUpdate("run-orvex-task-5.service", std::string("start"));
  // The value may be of another type or absent, as here and in the next call. Neither may be taken
  // for an ended state, and the log shows them as "3" and "<nil>".
  ExecutorParts(*executor).completion().handleUnitUpdate("run-orvex-task-6.service", std::int32_t{3});
  ExecutorParts(*executor).completion().handleUnitUpdate("run-orvex-task-7.service", std::nullopt);
  // Of these updates only this one queues a check. The process ID is taken from the unit name, and
  // no row is needed at this point: none of these processes is stored.
  ExecutorParts(*executor).completion().handleUnitUpdate("run-orvex-task-8.service", std::string("exited"));
  ExecutorParts(*executor).completion().handleMissedEvent(Error{"update channel is full"});
  EXPECT_EQ(log_.messages().substr(before),
            "DEBUG process=5 Skipping unit 'run-orvex-task-5.service' update SubState=start\n"
            "DEBUG process=6 Skipping unit 'run-orvex-task-6.service' update SubState=3\n"
            "DEBUG process=7 Skipping unit 'run-orvex-task-7.service' update SubState=<nil>\n"
            "DEBUG process=8 Added pending process update from unit events monitor (monitorSystemdUnits, "
            "'run-orvex-task-8.service' unit update to SubState=exited)\n"
            "WARNING Systemd unit events monitor missed an event: update channel is full\n");
}

// An end that a unit event announced is the event's; an end found by a check nothing announced
// (the probe's) was caught up, and is counted as such once its end is recorded.
TEST_F(ExecutorFixture, EndsRecordedWithoutAUnitEventAreCountedAsCaughtUp) {
  // Three processes cover the outcomes: an end that was announced, an end that was not, and no end
  // at all. The worker's step is called directly, as its threads are not started.
  auto executor = NewExecutor();
  const models::Process announced =
      NewProcess(store(), StoreTask(store(), {"/bin/true"}), models::ProcessStatus::kStarted);
  const models::Process unannounced =
      NewProcess(store(), StoreTask(store(), {"/bin/true"}), models::ProcessStatus::kStarted);
  const models::Process running =
      NewProcess(store(), StoreTask(store(), {"/bin/true"}), models::ProcessStatus::kStarted);
  bus_.SetUnit(scheduler::getUnitName(announced.ID), FakeBus::Ended("loaded", 1, 0, 9));
  bus_.SetUnit(scheduler::getUnitName(unannounced.ID), FakeBus::Ended("loaded", 1, 3, 9));
  bus_.SetUnit(scheduler::getUnitName(running.ID), FakeBus::Ended("loaded", 0, 0, 9));

  // This call leaves the note that the end was announced; the check after it uses the note up and
  // does not count the end as caught up.
  ExecutorParts(*executor).completion().handleUnitUpdate(scheduler::getUnitName(announced.ID), std::string("exited"));
  ExecutorParts(*executor).completion().handlePendingProcess(announced.ID);
  EXPECT_EQ(ProcessStatus(store(), announced.ID), "success");
  EXPECT_EQ(executor->Metrics().endsCaughtUp.Value(), 0u);

  ExecutorParts(*executor).completion().handlePendingProcess(running.ID);  // still running: nothing to catch up
  EXPECT_EQ(executor->Metrics().endsCaughtUp.Value(), 0u);

  // No unit update came before this check, so it stands for one queued by the probe, and the
  // recorded end raises the counter from 0 to 1.
  ExecutorParts(*executor).completion().handlePendingProcess(unannounced.ID);
  EXPECT_EQ(ProcessStatus(store(), unannounced.ID), "failure");
  EXPECT_EQ(executor->Metrics().endsCaughtUp.Value(), 1u);

  // The announcement went with its check: the next end of that process without one counts.
  ExecutorParts(*executor).completion().handlePendingProcess(announced.ID);  // already ended: skipped
  EXPECT_EQ(executor->Metrics().endsCaughtUp.Value(), 1u);
}

TEST_F(ExecutorFixture, FullCheckQueueDropsWithAnErrorLine) {
  auto executor = NewExecutor();
  // Adds 255 checks. Nothing takes them out, because the worker threads are not started; the queue
  // has room for one more.
  for (int i = 1; i < 256; ++i) ExecutorParts(*executor).completion().addPendingProcessCheck(i, "test");
  const std::size_t before = log_.messages().size();
  ExecutorParts(*executor).completion().addPendingProcessCheck(256, "test");
  // The queue holds 256 checks, so number 257 is dropped. It must leave an error line, since the
  // end of that process is now left to a later check.
  ExecutorParts(*executor).completion().addPendingProcessCheck(257, "the probe");
  EXPECT_EQ(log_.messages().substr(before),
            "DEBUG process=256 Added pending process update from test\n"
            "ERROR process=257 Lost pending process update from the probe due to full "
            "channel\n");
}

// One check reads whatever the unit shows by then, so a process waits in the queue at most
// once; a request lost all the same to a full queue asks for the probe once the worker has
// caught up, instead of leaving the unit's end unseen for a whole probe period.
TEST_F(ExecutorFixture, ACheckIsQueuedOncePerProcessAndALostOneBringsTheProbeForward) {
  // The completion part is built by hand to count how often it asks for a probe. What it is given
  // is declared before it, so it is destroyed first and cannot be left with dangling references.
  scheduler::UnitControl units(tools_);
  scheduler::Stopper stopper(units);
  scheduler::ProcessLocks locks;
  metrics::SchedulerMetrics metrics;
  int probes = 0;
  scheduler::Completion completion(
      store(), runtime_, units, stopper, clock_, locks, [] {}, [&] { ++probes; }, metrics);
  // Fills the queue to its limit of 256.
  for (int i = 1; i <= 256; ++i) completion.addPendingProcessCheck(i, "test");
  const std::size_t before = log_.messages().size();
  // Process 7 is already waiting, so this request is not lost although the queue is full: the
  // waiting check will read the same unit. Process 257 has nothing to join and is lost.
  completion.addPendingProcessCheck(7, "the unit events monitor");
  completion.addPendingProcessCheck(257, "the probe");
  EXPECT_EQ(log_.messages().substr(before),
            "DEBUG process=7 Pending process update from the unit events monitor joins the one already queued\n"
            "ERROR process=257 Lost pending process update from the probe due to full channel\n");

  std::stop_source source;
  // Checks come out in the order they went in. Even after the last one is taken no probe was asked
  // for: that happens when the worker returns and finds the queue empty.
  for (int i = 1; i <= 256; ++i) {
    ASSERT_EQ(completion.nextPendingProcess(source.get_token()), i);
    EXPECT_EQ(probes, 0) << "the worker has not caught up yet";
  }
  completion.addPendingProcessCheck(7, "the unit events monitor");  // taken already: queued again
  EXPECT_EQ(completion.nextPendingProcess(source.get_token()), 7);
  // Requested before the next call because the queue is empty now, and without a stop the call
  // would wait for work.
  source.request_stop();
  EXPECT_EQ(completion.nextPendingProcess(source.get_token()), std::nullopt);
  // The call found the queue empty after a lost request, asked for the probe and then returned
  // nothing because of the stop. The request is used up: the next call asks for no other.
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(completion.nextPendingProcess(source.get_token()), std::nullopt);
  EXPECT_EQ(probes, 1) << "one probe per lost request";
}

TEST_F(ExecutorFixture, StatusUpdateRefusesToMakeAProcessNewAgain) {
  auto executor = NewExecutor();
  const models::Process process =
      NewProcess(store(), StoreTask(store(), {"/bin/true"}), models::ProcessStatus::kStarted);
  // Returns success although nothing was written: the attempt is ignored and logged, and the
  // caller gets no error to handle.
  ASSERT_OK(ExecutorParts(*executor).completion().updateProcessStatus(process, models::ProcessStatus::kNew));
  EXPECT_EQ(ProcessStatus(store(), process.ID), "started");
  EXPECT_NE(log_.messages().find(
                fmt::format("ERROR task={} process={} Ignored incorrect attempt to change process status to 'new'\n",
                            process.TaskID, process.ID)),
            std::string::npos);
}

// --- Stop and liveness --------------------------------------------------------------------------

TEST_F(ExecutorFixture, StopOnlyAliveUnits) {
  struct Case {
    std::string name;
    UnitProperties unit;
    std::string failingForm;
    // alive is what IsAlive reports, stopped what StopProcess returns. stopped stays true when the
    // stop itself failed, so it says that a live unit was found and a stop tried; error tells
    // whether it worked.
    bool alive, stopped;
    std::string error;
    Words forms;
    std::string logged;
  };
  // A unit counts as alive when it is loaded and has not shown an end. Code 1 with PID 9 has
  // ended, while code 1 with PID 0 has not yet got its main process and is still stopped. A failed
  // stop skips the unload. A failed unload after a good stop is only logged, since the process is
  // gone by then.
  const Case cases[] = {
      {"ended but loaded", FakeBus::Ended("loaded", 1, 0, 9), "", false, false, "", {}, ""},
      {"not loaded", FakeBus::Ended("not-found", 0, 0, 0), "", false, false, "", {}, ""},
      {"running",
       FakeBus::Ended("loaded", 0, 0, 9),
       "",
       true,
       true,
       "",
       {"stop", "cleanup"},
       "DEBUG task=1 process={p} Process was stopped by Kestrane\n"},
      {"before its main process", FakeBus::Ended("loaded", 1, 0, 0), "", true, true, "", {"stop", "cleanup"}, ""},
      {"stop fails",
       FakeBus::Ended("loaded", 0, 0, 9),
       "stop",
       true,
       true,
       "Failed to stop the process unit 'run-orvex-task-{p}.service': exit status 1 (x)",
       {"stop"},
       ""},
      {"unload fails",
       FakeBus::Ended("loaded", 0, 0, 9),
       "cleanup",
       true,
       true,
       "",
       {"stop", "cleanup"},
       "ERROR task=1 process={p} Failed to unload 'run-orvex-task-{p}.service' unit during StopProcess: exit status 1 "
       "(x)\n"},
  };
  auto executor = NewExecutor();
  // These IDs belong to no stored process: the stopper works from the unit alone. A new one for
  // each case keeps the units on the shared bus apart.
  std::int64_t id = 100;
  for (const Case& c : cases) {
    const models::Process process = Proc(++id, 1);
    // The ID is known only inside the loop, so the table's texts carry "{p}" and are filled in
    // here.
    auto fill = [&](std::string text) {
      for (auto at = text.find("{p}"); at != std::string::npos; at = text.find("{p}"))
        text.replace(at, 3, std::to_string(id));
      return text;
    };
    bus_.SetUnit(scheduler::getUnitName(id), c.unit);
    FakeTools tools;
    tools.answer = [&](const Words& args) {
      return args[0] == c.failingForm ? FakeTools::Failed("x") : scheduler::ToolRun{};
    };
    Executor local(TestConfig(), store(), runtime_, tools, clock_);
    ExecutorParts(local).units().publishBus(&bus_);
    // Asking for liveness reads properties and runs no tool, so the runs compared below come from
    // StopProcess alone.
    EXPECT_EQ(ExecutorParts(local).stopper().IsAlive(process).alive, c.alive) << c.name;
    EXPECT_FALSE(ExecutorParts(local).stopper().IsAlive(process).error) << c.name;
    const std::size_t before = log_.messages().size();
    const scheduler::StopOutcome outcome = ExecutorParts(local).stopper().StopProcess(process);
    EXPECT_EQ(outcome.stopped, c.stopped) << c.name;
    EXPECT_EQ(outcome.error ? outcome.error->message : "", fill(c.error)) << c.name;
    EXPECT_EQ(tools.calledForms(), c.forms) << c.name;
    if (!c.logged.empty()) {
      EXPECT_NE(log_.messages().substr(before).find(fill(c.logged)), std::string::npos) << c.name;
    }
  }

  auto unconnected = NewExecutor(TestConfig(), false);
  const scheduler::StopOutcome outcome = ExecutorParts(*unconnected).stopper().StopProcess(Proc(5, 2));
  // When liveness cannot be read nothing is stopped, and the error says why. The caller must not
  // take this for a process that has already ended.
  EXPECT_FALSE(outcome.stopped);
  EXPECT_EQ(outcome.error->message,
            "Cannot fetch process properties: Cannot fetch 'run-orvex-task-5.service' unit "
            "properties: dbus connection is not set up yet");
  EXPECT_NE(log_.messages().find("ERROR task=2 process=5 IsAlive failed during StopProcess ('run-orvex-task-5.service' "
                                 "unit): Cannot fetch process properties: "),
            std::string::npos);
}

// --- Restart adoption, loops and shutdown -------------------------------------------------------

TEST_F(ExecutorFixture, UnitsOfClaimedTasksAreAdoptedAndOnlyUnstartedTasksReleased) {
  // The service died between each unit's start and its "started" update.
  const models::Process running = NewProcess(store(), StoreTask(store(), {"/bin/sleep", "60"}));
  const models::Process ended = NewProcess(store(), StoreTask(store(), {"/bin/true"}));
  // This one gets no unit on the bus, so it reads as not loaded: its launch was cut short before
  // the run.
  const models::Process neverStarted = NewProcess(store(), StoreTask(store(), {"/bin/true"}));
  bus_.SetUnit(scheduler::getUnitName(running.ID), FakeBus::Ended("loaded", 0, 0, 321));
  bus_.SetUnit(scheduler::getUnitName(ended.ID), FakeBus::Ended("loaded", 1, 0, 322));
  auto executor = NewExecutor();
  // Both loaded units count, the running one and the ended one: a command that has finished must
  // not be run a second time.
  EXPECT_EQ(ExecutorParts(*executor).recovery().adoptStartedUnits(), 2);
  // Has to follow the adoption. It releases what is still claimed, so run earlier it would hand
  // out tasks whose units are already loaded.
  auto released = storage::RetryClaimedTasks(store());
  ASSERT_OK(released);
  EXPECT_EQ(*released, 1);
  EXPECT_EQ(ProcessStatus(store(), running.ID), "started");
  EXPECT_EQ(LoadTask(store(), running.TaskID).Status, "processing");
  // The adoption catches up on the launch's missing steps: the status of process and task, and the
  // PID file.
  EXPECT_EQ(ReadFile(FilesOf(running).Pid.GetFilePath()), "321");
  // The try that never ran is closed as "stopped" and its task becomes "retriable_failure", so the
  // next launch gets a new process.
  EXPECT_EQ(ProcessStatus(store(), neverStarted.ID), "stopped");
  EXPECT_EQ(LoadTask(store(), neverStarted.TaskID).Status, "retriable_failure");
  EXPECT_NE(
      log_.messages().find(fmt::format("INFO task={} process={} trace=trace-1 Adopted 'run-orvex-task-{}.service' "
                                       "systemd unit started before the restart\n",
                                       running.TaskID, running.ID, running.ID)),
      std::string::npos);
  // Adopted processes are queued: the ended one completes once, the running one waits.
  ExecutorParts(*executor).completion().handlePendingProcess(running.ID);
  // The adoption left this process "started" like the other; its end is recorded by this normal
  // check, which also completes the task.
  ExecutorParts(*executor).completion().handlePendingProcess(ended.ID);
  EXPECT_EQ(ProcessStatus(store(), running.ID), "started");
  EXPECT_EQ(ProcessStatus(store(), ended.ID), "success");
  EXPECT_EQ(LoadTask(store(), ended.TaskID).Status, "success");
}

TEST_F(ExecutorFixture, StartUpPassesOverAStoreThatCannotBeReadSayWhichPassFailed) {
  auto executor = NewExecutor();
  // A closed store makes each read fail, so both passes run into the same error.
  ASSERT_OK(store().Close());
  const std::size_t before = log_.messages().size();
  // A pass that cannot read the store returns 0, the same number as for no work found, so the log
  // line is the one sign of the failure. It names the pass because the error text is identical.
  EXPECT_EQ(ExecutorParts(*executor).recovery().adoptStartedUnits(), 0);
  EXPECT_EQ(ExecutorParts(*executor).recovery().finishInterruptedCompletions(), 0);
  EXPECT_EQ(log_.messages().substr(before),
            "ERROR Adoption of units of claimed tasks failed: the store is not open\n"
            "ERROR Completion of interrupted task status updates failed: the store is not open\n");
}

TEST_F(ExecutorFixture, UnitThatEndedBeforeItsAdoptionKeepsItsPidWhenItsEndIsRecorded) {
  // The service died between the unit's start and its "started" update, and after the restart
  // the unit's end reached a completion worker before the adoption read the unit.
  const models::Process cutShort = NewProcess(store(), StoreTask(store(), {"/bin/true"}));
  // The unit has already ended while its process row is still "new", so no launch step has written
  // the PID file.
  bus_.SetUnit(scheduler::getUnitName(cutShort.ID), FakeBus::Ended("loaded", 1, 0, 324));
  auto executor = NewExecutor();
  // The check takes the process from "new" straight to "success". It writes the PID file as well,
  // because a later adoption would no longer pick up an ended process.
  ExecutorParts(*executor).completion().handlePendingProcess(cutShort.ID);
  EXPECT_EQ(ProcessStatus(store(), cutShort.ID), "success");
  EXPECT_EQ(ReadFile(FilesOf(cutShort).Pid.GetFilePath()), "324");
}

TEST_F(ExecutorFixture, UnitOfAProcessStartedWhileItsTaskStayedClaimedIsAdoptedNotRunAgain) {
  // The service died after the process row said "started" and before the task said "processing".
  models::Process started = NewProcess(store(), StoreTask(store(), {"/bin/true"}), models::ProcessStatus::kStarted);
  // Starting the process also moves its task on, so the claimed status is put back to recreate the
  // moment between the two updates.
  ASSERT_OK(storage::UpdateTaskStatusById(store(), started.TaskID, models::TaskStatus::kClaimed));
  const models::Process gone = NewProcess(store(), StoreTask(store(), {"/bin/true"}), models::ProcessStatus::kStarted);
  ASSERT_OK(storage::UpdateTaskStatusById(store(), gone.TaskID, models::TaskStatus::kClaimed));
  bus_.SetUnit(scheduler::getUnitName(started.ID), FakeBus::Ended("loaded", 1, 0, 323));
  // The second process has the same rows but no unit. Only the unit decides which of the two tasks
  // is adopted and which is released.
  bus_.SetUnit(scheduler::getUnitName(gone.ID), FakeBus::Ended("not-found", 0, 0, 0));
  auto executor = NewExecutor();
  // The adoption looks at claimed tasks whose process already says "started" too, not just at
  // "new" ones. Passing over this one would let its command run twice.
  EXPECT_EQ(ExecutorParts(*executor).recovery().adoptStartedUnits(), 1);
  auto released = storage::RetryClaimedTasks(store());
  ASSERT_OK(released);
  EXPECT_EQ(*released, 1);
  EXPECT_EQ(LoadTask(store(), started.TaskID).Status, "processing");
  // The row said "started", but there is no unit to follow, so the release closes the try and the
  // task may be tried again.
  EXPECT_EQ(ProcessStatus(store(), gone.ID), "stopped");
  EXPECT_EQ(LoadTask(store(), gone.TaskID).Status, "retriable_failure");
  ExecutorParts(*executor).completion().handlePendingProcess(started.ID);
  EXPECT_EQ(ProcessStatus(store(), started.ID), "success");
  EXPECT_EQ(LoadTask(store(), started.TaskID).Status, "success");
}

TEST_F(ExecutorFixture, TaskLeftProcessingAfterItsProcessEndedGetsTheLastProcessStatus) {
  // The service died after each process row was completed and before its task was updated.
  struct Case {
    std::vector<models::ProcessStatus> processes;  // statuses in creation order
    models::TaskStatus task;                       // the task status afterwards
  };
  // The last process in creation order decides: stopped then success gives success, success then
  // failure gives failure. A timeout becomes "failure", as a task has no such status.
  const Case cases[] = {
      {{models::ProcessStatus::kSuccess}, models::TaskStatus::kSuccess},
      {{models::ProcessStatus::kTimeout}, models::TaskStatus::kFailure},
      {{models::ProcessStatus::kStopped, models::ProcessStatus::kSuccess}, models::TaskStatus::kSuccess},
      {{models::ProcessStatus::kSuccess, models::ProcessStatus::kFailure}, models::TaskStatus::kFailure},
      // Still running, or never run: left to the probe and the task loop.
      {{models::ProcessStatus::kFailure, models::ProcessStatus::kStarted}, models::TaskStatus::kProcessing},
      {{}, models::TaskStatus::kProcessing},
  };
  std::vector<std::int64_t> tasks;
  for (const Case& c : cases) {
    tasks.push_back(StoreTask(store(), {"/bin/true"}, models::TaskStatus::kProcessing));
    for (models::ProcessStatus status : c.processes) {
      models::Process process = NewProcess(store(), tasks.back(), models::ProcessStatus::kStarted);
      // An ended process goes through "started" first, as in a real run; a process that should
      // still run stays as it is.
      if (status != models::ProcessStatus::kStarted) ASSERT_OK(storage::CompleteProcess(store(), process, status));
    }
    // Starting and completing a process also change the task, so its status is set back to
    // recreate a service that died just before that step.
    ASSERT_OK(storage::UpdateTaskStatusById(store(), tasks.back(), models::TaskStatus::kProcessing));
  }
  auto executor = NewExecutor();
  // The first four cases are finished. The last two are not counted and keep "processing": one has
  // a process that still runs, the other has none.
  EXPECT_EQ(ExecutorParts(*executor).recovery().finishInterruptedCompletions(), 4);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(models::StatusOf(LoadTask(store(), tasks[i])), cases[i].task) << i;
}

TEST_F(ExecutorFixture, UnitsLeftLoadedForEndedOrForgottenProcessesAreUnloadedAtStart) {
  // The service died between recording a completion and unloading the unit.
  models::Process ended = NewProcess(store(), StoreTask(store(), {"/bin/true"}, models::TaskStatus::kProcessing),
                                     models::ProcessStatus::kStarted);
  ASSERT_OK(storage::CompleteProcess(store(), ended, models::ProcessStatus::kSuccess));
  const models::Process running =
      NewProcess(store(), StoreTask(store(), {"/bin/sleep", "9"}, models::TaskStatus::kProcessing),
                 models::ProcessStatus::kStarted);
  // An ID with no row in the store, far enough from the stored ones that it meets none of them.
  const std::string forgotten = scheduler::getUnitName(running.ID + 100);  // its task was removed
  for (const std::string& unit : {scheduler::getUnitName(ended.ID), scheduler::getUnitName(running.ID), forgotten,
                                  std::string("other.service")}) {
    // The units show the same properties, so the difference in treatment can come only from the
    // process rows and the unit names.
    bus_.SetUnit(unit, FakeBus::Ended("loaded", 1, 0, 7));
  }
  auto executor = NewExecutor();
  // The ended and the forgotten unit are unloaded. The process still recorded as "started" keeps
  // its unit, although that has ended: its exit code has not been recorded yet. The foreign unit
  // is left alone.
  EXPECT_EQ(ExecutorParts(*executor).recovery().unloadUnitsOfEndedProcesses(), 2);
  std::vector<Words> calls = tools_.calls();
  // Sorted because the test does not depend on the order in which the units are unloaded.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<Words>{{"cleanup", scheduler::getUnitName(ended.ID)}, {"cleanup", forgotten}}));
  // If the units cannot be listed, the pass unloads nothing and logs the error instead of guessing
  // which units are left.
  bus_.failure = Error{"dbus: no answer"};
  EXPECT_EQ(ExecutorParts(*executor).recovery().unloadUnitsOfEndedProcesses(), 0);
  EXPECT_NE(log_.messages().find("ERROR Cannot list systemd units: dbus: no answer\n"), std::string::npos);
}

TEST_F(ExecutorFixture, UnitOfATryRecordedEndedBeforeItsCheckIsUnloadedByTheNextCollection) {
  // A client's stop found the unit ended by itself (still loaded) and recorded the try
  // "stopped"; the check that the unit's end queued then skips a process already ended.
  const models::Process stopped = NewProcess(
      store(), StoreTask(store(), {"/bin/true"}, models::TaskStatus::kProcessing), models::ProcessStatus::kStarted);
  const std::string unit = scheduler::getUnitName(stopped.ID);
  bus_.SetUnit(unit, FakeBus::Ended("loaded", 1, 0, 7));
  // Completes the row directly in the store and leaves the unit loaded, which is the state after
  // such a stop.
  ASSERT_OK(storage::CompleteProcess(store(), stopped, models::ProcessStatus::kStopped));
  auto executor = NewExecutor();
  ExecutorParts(*executor).completion().handlePendingProcess(stopped.ID);
  // The check stops at the ended status and does not unload, so without a later pass the unit
  // would stay loaded.
  EXPECT_TRUE(tools_.calls().empty());
  executor->cleanOnce();
  EXPECT_EQ(tools_.calls(), (std::vector<Words>{{"cleanup", unit}}));
  EXPECT_NE(log_.messages().find("INFO process=" + std::to_string(stopped.ID) + " Unloaded '" + unit +
                                 "' systemd unit, left loaded after its process ended\n"),
            std::string::npos)
      << log_.messages();
}

// The service died while the launch of a task stopped by a client stopped its unit: the try
// was left "new" (or "started") under a task that neither the release of claimed tasks nor the
// probe looks at. Start-up ends it, whether its unit is gone or still runs.
TEST_F(ExecutorFixture, TriesOfStoppedTasksLeftUnfinishedAreStoppedAtStart) {
  struct Case {
    models::TaskStatus task;
    models::ProcessStatus process;
    std::optional<UnitProperties> unit;  // absent: not loaded
    Words forms;                         // the tool runs it takes
    std::string after;
  };
  // The status of the task decides. Under a failed or retriable task the try is ended: a running
  // unit takes a stop and an unload, an ended or missing one just the unload. Under a claimed or
  // processing task the same kind of try must be left alone.
  const Case cases[] = {
      {models::TaskStatus::kFailure, models::ProcessStatus::kNew, std::nullopt, {"cleanup"}, "stopped"},
      {models::TaskStatus::kRetriableFailure,
       models::ProcessStatus::kStarted,
       FakeBus::Ended("loaded", 0, 0, 7),
       {"stop", "cleanup"},
       "stopped"},
      {models::TaskStatus::kFailure,
       models::ProcessStatus::kNew,
       FakeBus::Ended("loaded", 1, 0, 7),
       {"cleanup"},
       "stopped"},
      // Followed by adoption and the release of claimed tasks, and by the probe.
      {models::TaskStatus::kClaimed, models::ProcessStatus::kNew, FakeBus::Ended("loaded", 0, 0, 7), {}, "new"},
      {models::TaskStatus::kProcessing,
       models::ProcessStatus::kStarted,
       FakeBus::Ended("loaded", 0, 0, 7),
       {},
       "started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} with a try {}", c.task, c.process));
    const std::int64_t taskId = StoreTask(store(), {"/bin/sleep", "9"}, models::TaskStatus::kProcessing);
    const models::Process process = NewProcess(store(), taskId, c.process);
    // Set after the process was created, because starting a process moves the task to
    // "processing".
    ASSERT_OK(storage::UpdateTaskStatusById(store(), taskId, c.task));
    if (c.unit) bus_.SetUnit(scheduler::getUnitName(process.ID), *c.unit);
    FakeTools tools;
    Executor local(TestConfig(), store(), runtime_, tools, clock_);
    ExecutorParts(local).units().publishBus(&bus_);
    // One try is stopped where the table expects tool runs, and none where it expects none.
    // Earlier cases are closed at the end of the loop body and add nothing to this number.
    EXPECT_EQ(ExecutorParts(local).recovery().stopTriesOfStoppedTasks(), c.forms.empty() ? 0 : 1);
    EXPECT_EQ(tools.calledForms(), c.forms);
    EXPECT_EQ(ProcessStatus(store(), process.ID), c.after);
    EXPECT_EQ(models::StatusOf(LoadTask(store(), taskId)), c.task) << "the task keeps its status";
    ASSERT_OK(
        storage::CompleteProcess(store(), process, models::ProcessStatus::kStopped));  // out of the next case's way
    // Leaves the task failed with an ended try, which the next case's pass has no reason to touch.
    ASSERT_OK(storage::UpdateTaskStatusById(store(), taskId, models::TaskStatus::kFailure));
  }
}

TEST_F(ExecutorFixture, TaskLoopLaunchesEveryClaimedTaskAndTheProbeCompletesThem) {
  config::Config config = TestConfig();
  config.Disable.GC = true;
  auto eventBus = std::make_unique<FakeBus>();
  // Kept because the bus moves into the executor below; through this pointer the test can still
  // set units until then.
  FakeBus* units = eventBus.get();
  const std::int64_t ok1 = StoreTask(store(), {"/bin/true"}, models::TaskStatus::kNew);
  // A task without a command takes its place between two good ones: its failure must not stop the
  // loop from launching the one after it.
  const std::int64_t broken = StoreTask(store(), {}, models::TaskStatus::kNew);
  const std::int64_t ok2 = StoreTask(store(), {"/bin/true"}, models::TaskStatus::kNew);
  // Every started unit has ended successfully by the time anyone looks.
  for (std::int64_t id = 1; id <= 3; ++id)
    units->SetUnit(scheduler::getUnitName(id), FakeBus::Ended("loaded", 1, 0, 9));
  auto executor = std::make_unique<Executor>(config, store(), runtime_, tools_, clock_);
  // The factory moves the bus out, so it can serve one call. From here on the executor owns the
  // bus, and its threads use it.
  ASSERT_OK(executor->Start([&]() -> Result<std::unique_ptr<scheduler::EventBus>> { return std::move(eventBus); }));
  EXPECT_EQ(ExecutorParts(*executor).units().systemdVersion(), 252);
  // The probe's first run is at once; it then pauses for the probe period.
  EXPECT_EQ(clock_.WaitForSleeps(1).front(), config.Timeouts.Process.ProbePeriod);
  // The version; the unloads of the three units the fake shows before their processes exist
  // (units of no process); then an unload and a run per startable task; the empty command
  // runs nothing.
  ASSERT_TRUE(tools_.WaitForCalls(8));
  // Waiting for the launches as well makes sure that their "started" updates are stored, so the
  // probe released below finds the processes.
  ASSERT_TRUE(executor->WaitForLaunches(10s));
  EXPECT_EQ(LoadTask(store(), broken).Status, "failure");
  // The next probe run (the first may have come before the launches) queues what is still
  // started; the worker completes and unloads both processes.
  clock_.Release(1);
  // The eight runs so far and one unload for each completed process. The completion unloads after
  // it has recorded the end, so the statuses are stored by now.
  ASSERT_TRUE(tools_.WaitForCalls(10));
  ASSERT_TRUE(executor->Shutdown(10s));
  // Destroyed before the last checks, so that no executor thread still writes to the store or the
  // log while they are read.
  executor.reset();
  for (std::int64_t id : {ok1, ok2})
    EXPECT_EQ(LoadTask(store(), id).Status, "success") << id << "\n" << log_.messages();
}

// A claim that fails (the database cannot be used for a while) is tried again after the next
// probe: nothing else may wake the task loop, and tasks already waiting would wait for good.
TEST_F(ExecutorFixture, AFailedClaimIsTriedAgainAfterTheNextProbe) {
  config::Config config = TestConfig();
  config.Disable.GC = true;
  const std::int64_t waiting = StoreTask(store(), {"/bin/true"}, models::TaskStatus::kNew);
  const std::string db = dir_.str() + "/db";
  // Away before the start, so the first claim must fail. The task was stored earlier and is
  // already waiting; nothing announces it again.
  std::filesystem::rename(db, db + ".away");
  auto eventBus = std::make_unique<FakeBus>();
  auto executor = std::make_unique<Executor>(config, store(), runtime_, tools_, clock_);
  // The start itself succeeds: an unusable database at this moment is something the executor has
  // to get over, not a reason to give up.
  ASSERT_OK(executor->Start([&]() -> Result<std::unique_ptr<scheduler::EventBus>> { return std::move(eventBus); }));
  const auto logged = [&](const std::string& line) { return log_.WaitFor(line); };
  ASSERT_TRUE(logged("ERROR ClaimTasks failed: the database file " + db + "/db.sqlite3 has been moved or removed\n"))
      << log_.messages();
  // Waits until the first probe is over and its pause has begun, so the release below brings a
  // probe that runs with the database back in place.
  clock_.WaitForSleeps(1);

  std::filesystem::rename(db + ".away", db);
  clock_.Release(1);
  // A log line with the task and a process shows that the task was claimed and a try created for
  // it.
  ASSERT_TRUE(logged(fmt::format("task={} process=", waiting))) << log_.messages();
  ASSERT_TRUE(executor->WaitForLaunches(10s));
  // The exact status depends on how far the try has got by then; that it has left "new" is what
  // matters here.
  EXPECT_NE(LoadTask(store(), waiting).Status, "new");
  ASSERT_TRUE(executor->Shutdown(10s));
}

TEST_F(ExecutorFixture, WithExecutionOffStartedProcessesStillComplete) {
  config::Config config = TestConfig();
  // Switches off the claiming of tasks but not the probe, so processes started earlier are still
  // followed to their end.
  config.Disable.Execution = true;
  config.Disable.GC = true;
  const std::int64_t waiting = StoreTask(store(), {"/bin/true"}, models::TaskStatus::kNew);
  const models::Process started = NewProcess(
      store(), StoreTask(store(), {"/bin/true"}, models::TaskStatus::kProcessing), models::ProcessStatus::kStarted);
  auto eventBus = std::make_unique<FakeBus>();
  eventBus->SetUnit(scheduler::getUnitName(started.ID), FakeBus::Ended("loaded", 1, 0, 9));
  auto executor = std::make_unique<Executor>(config, store(), runtime_, tools_, clock_);
  ASSERT_OK(executor->Start([&]() -> Result<std::unique_ptr<scheduler::EventBus>> { return std::move(eventBus); }));
  // Wakes the task loop on purpose: with execution off even an explicit trigger must not claim the
  // waiting task.
  executor->TriggerLoop();
  // The version, then the unload after the completion that the probe's first run queued.
  ASSERT_TRUE(tools_.WaitForCalls(2));
  // Ends the executor's threads before the store is read, so the checks see the final state.
  executor.reset();
  EXPECT_EQ(ProcessStatus(store(), started.ID), "success");
  EXPECT_EQ(LoadTask(store(), waiting).Status, "new") << "nothing is claimed";
  // Exactly two runs: no unit is launched for the waiting task.
  EXPECT_EQ(tools_.calledForms(), (Words{"version", "cleanup"}));
}

// A check ends with the unload of its unit, a tool run that systemd may answer slowly while it
// starts other units: the ends of other tries must not wait behind it.
TEST_F(ExecutorFixture, ASlowUnloadHoldsNoOtherTrysCompletion) {
  config::Config config = TestConfig();
  config.Disable.Execution = true;
  config.Disable.GC = true;
  const models::Process slow = NewProcess(store(), StoreTask(store(), {"/bin/true"}, models::TaskStatus::kProcessing),
                                          models::ProcessStatus::kStarted);
  const models::Process other = NewProcess(store(), StoreTask(store(), {"/bin/true"}, models::TaskStatus::kProcessing),
                                           models::ProcessStatus::kStarted);
  // Declared before the executor, so they outlive its threads, one of which waits on the future
  // inside the fake tool.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string slowUnit = scheduler::getUnitName(slow.ID);
  tools_.answer = [&](const Words& args) {
    scheduler::ToolRun run;
    if (args == Words{"version"}) run.out = "252\n";
    // Holds the unload of one unit for as long as the test wants. Other runs, among them the
    // version at the start, answer at once.
    if (args == Words{"cleanup", slowUnit}) released.wait();
    return run;
  };
  auto eventBus = std::make_unique<FakeBus>();
  for (const models::Process& p : {slow, other})
    eventBus->SetUnit(scheduler::getUnitName(p.ID), FakeBus::Ended("loaded", 1, 0, 9));
  auto executor = std::make_unique<Executor>(config, store(), runtime_, tools_, clock_);
  // The probe's first run queues both checks, the slow one first.
  ASSERT_OK(executor->Start([&]() -> Result<std::unique_ptr<scheduler::EventBus>> { return std::move(eventBus); }));
  // The version, the held unload, and the other try's unload after its end was recorded.
  const bool otherUnloaded = tools_.WaitForCalls(3);
  // Released before the assertion: if the assertion ended the test with the unload still held, the
  // executor's worker could not finish and its destruction would hang.
  release.set_value();
  ASSERT_TRUE(otherUnloaded) << log_.messages();
  EXPECT_EQ(ProcessStatus(store(), other.ID), "success");
  ASSERT_TRUE(executor->Shutdown(10s));
  executor.reset();
  // Read after the executor is gone, so the held check has run to its end as well.
  EXPECT_EQ(ProcessStatus(store(), slow.ID), "success");
}

TEST_F(ExecutorFixture, ShutdownWaitsForALaunchUpToItsStartedUpdateAndAdmitsNoNewWork) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the run itself, after the unload and before the "started" update. This is the moment at
  // which a shutdown would do the most harm.
  tools_.answer = [&](const Words& args) {
    if (args[0] == "--remain-after-exit") released.wait();
    return scheduler::ToolRun{};
  };
  auto executor = NewExecutor();
  const std::int64_t taskId = StoreTask(store(), {"/bin/true"});
  // The first process in a fresh store gets ID 1. Its unit is set in advance because startTask
  // creates the process inside the other thread.
  bus_.SetUnit("run-orvex-task-1.service", FakeBus::Ended("loaded", 0, 0, 77));
  // The launch runs in its own thread because it blocks inside the tool; the jthread joins by
  // itself at the end of the test.
  std::jthread launch([&] { ExecutorParts(*executor).launcher().startTask(LoadTask(store(), taskId)); });
  ASSERT_TRUE(tools_.WaitForCalls(2));  // the run has begun and is held
  // With no time to wait, the shutdown reports that work is still in flight. It has begun all the
  // same, and the call below goes on waiting for the same launch.
  EXPECT_FALSE(executor->Shutdown(0s)) << "the launch is in flight";
  // Runs in another thread so that the test can release the launch while the shutdown waits for
  // it.
  auto shutdown = std::async(std::launch::async, [&] { return executor->Shutdown(30s); });
  release.set_value();
  EXPECT_TRUE(shutdown.get());
  // If the shutdown returned earlier, the caller could close the store under the launch, and a
  // running unit would be left with a process recorded as "new".
  EXPECT_EQ(ProcessStatus(store(), 1), "started") << "the launch ran to its update before the store could close";

  const std::int64_t late = StoreTask(store(), {"/bin/true"});
  // Called directly, past the task loop, to show that the launcher itself refuses new work.
  ExecutorParts(*executor).launcher().startTask(LoadTask(store(), late));
  auto processes = storage::GetProcessesByTaskId(store(), late);
  ASSERT_OK(processes);
  EXPECT_TRUE(processes->empty()) << "no launch begins once shutdown has started";
  // The task stays claimed with no try. The pass that releases claimed tasks can pick it up after
  // a restart, so the refusal loses nothing.
  EXPECT_EQ(LoadTask(store(), late).Status, "claimed");
}

}  // namespace
}  // namespace kestrane::testing
