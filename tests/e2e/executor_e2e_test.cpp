// The executor end to end: the kestrane binary claims tasks stored before it starts, runs them
// as transient units of real systemd 252 (or unithost acting as 252 where systemd cannot boot)
// and of unithost acting as older versions, through the stand-in unitspawn and limitexec, and
// records exit codes, statuses and output; stop, restart recovery, bus loss and concurrency.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "common/child_process.h"
#include "files/files.h"
#include "scheduler/executor.h"
#include "scheduler/executor_parts.h"
#include "scheduler/systemd_bus.h"
#include "scheduler/tool_runner.h"
#include "storage/processes.h"
#include "storage/storage.h"
#include "storage/tasks.h"
#include "test_util.h"
#include "tools/private_bus.h"
#include "tools/real_systemd.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;
using scheduler::ExecutorParts;
constexpr const char* kBinary = KESTRANE_BINARY;
constexpr auto kDeadline = 60s;

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets one environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The systemd a test runs against: real systemd for 252 when it boots here, else unithost.
struct Systemd {
  std::unique_ptr<PrivateBus> standIn;
  std::string address;
  bool real = false;

  static Systemd For(const std::string& version) {
    Systemd sd;
    if (version == "252") {
      RealSystemd& shared = RealSystemd::Shared();
      if (shared.available()) {
        sd.address = shared.address();
        sd.real = true;
        return sd;
      }
      if (!shared.refused()) ADD_FAILURE() << "real systemd did not boot: " << shared.problem();
    }
    auto bus = PrivateBus::Start(version);
    if (!bus) {
      ADD_FAILURE() << "private bus: " << bus.error().message;
      return sd;
    }
    sd.standIn = std::move(*bus);
    sd.address = sd.standIn->address();
    return sd;
  }
};

struct TaskRecipe {
  std::vector<std::string> cmd;
  std::string stdin;
  std::map<std::string, std::string> env;
  std::optional<std::int64_t> timeout;
  std::vector<std::string> tags;
};

// A tools directory with `unitspawn` replaced by a shell script around the real one.
std::string WrappedToolsDir(const std::string& dir, const std::string& realTools, const std::string& script) {
  const std::string tools = dir + "/wrapped-tools";
  std::filesystem::create_directories(tools);
  std::ofstream(tools + "/unitspawn") << "#!/bin/sh\n" << script;
  ::chmod((tools + "/unitspawn").c_str(), 0755);
  std::filesystem::create_symlink(realTools + "/limitexec", tools + "/limitexec");
  return tools;
}

// A unitspawn that kills the service right after a unit has started, before the service can
// record it: the window in which a restart used to run the task twice.
std::string DyingTools(const std::string& realTools) {
  return "\"" + realTools + "/unitspawn\" \"$@\"\nrc=$?\n" +
         "if [ \"$1\" = --remain-after-exit ]; then kill -9 $PPID; fi\nexit $rc\n";
}

// A unitspawn that kills the service first and only then, a second later, starts the unit:
// the tool outlives the service, and the restarted service looks before it.
std::string LateTools(const std::string& realTools) {
  return "if [ \"$1\" = --remain-after-exit ]; then kill -9 $PPID; sleep 1; fi\nexec \"" + realTools +
         "/unitspawn\" \"$@\"\n";
}

class ExecutorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);  // units of real systemd run as lumoadm
    data_ = dir_.str() + "/data";
  }

  std::string data_;

  void WriteConfig(const std::string& extra = "") {
    std::ofstream(dir_.str() + "/kestrane.yml") << "tools: {dir: " << toolsDir_ << "}\n"
                                                << "timeouts: {process: {stop: 1s, probePeriod: 1s}}\n"
                                                << extra;
  }

  // Stores the tasks (and their standard input) before the service starts; returns their ids.
  std::vector<std::int64_t> StoreTasks(const std::vector<TaskRecipe>& recipes) {
    OpenStore();
    EXPECT_TRUE(runtime_.MakeRoot().has_value());
    std::vector<std::int64_t> ids;
    for (const TaskRecipe& recipe : recipes) {
      models::Task task;
      task.RequestorID = "e2e";
      task.Description = "end-to-end task";
      task.Cmd = recipe.cmd;
      if (!recipe.env.empty()) task.Env = recipe.env;
      task.Timeout = recipe.timeout;
      if (!recipe.tags.empty()) task.ConcurrencyRules = recipe.tags;
      EXPECT_OK(storage::CreateTask(store(), task));
      EXPECT_OK(runtime_.NewRuntimeFiles(task.ID).Stdin.Write(recipe.stdin));
      ids.push_back(task.ID);
    }
    CloseStore();
    return ids;
  }

  void OpenStore() {
    auto opened = storage::Init(data_);
    EXPECT_TRUE(opened.has_value());
    if (opened) store_ = std::move(*opened);
  }
  void CloseStore() {
    if (store_) (void)store_->Close();
    store_.reset();
  }
  storage::Storage& store() { return *store_; }

  // The service on the bus at `address`, its log on standard error; killed by the
  // ChildProcess on every path that does not stop it.
  std::optional<ChildProcess> StartService(const std::string& address) {
    auto service = ChildProcess::Start({kBinary, "-data", data_, "-socket", dir_.str() + "/api.sock", "-config",
                                        dir_.str() + "/kestrane.yml", "-log", "stderr", "-v", "DEBUG"},
                                       {.extraEnv = {"DBUS_SYSTEM_BUS_ADDRESS=" + address}});
    if (!service) {
      ADD_FAILURE() << service.error().message;
      return std::nullopt;
    }
    return std::move(*service);
  }

  // SIGHUP, then the exit status (expected 0) and the whole log.
  std::string StopService(ChildProcess& service) {
    service.Signal(SIGHUP);
    const ProcessResult result = service.Wait(kDeadline);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.err;
  }

  // The stored task and its processes, read after the service has stopped.
  struct Outcome {
    std::string taskStatus;
    std::vector<models::Process> processes;
  };
  std::map<std::int64_t, Outcome> ReadOutcomes(const std::vector<std::int64_t>& ids) {
    OpenStore();
    EXPECT_TRUE(runtime_.MakeRoot().has_value());
    std::map<std::int64_t, Outcome> outcomes;
    for (std::int64_t id : ids) {
      auto task = storage::GetTaskById(store(), id);
      auto processes = storage::GetProcessesByTaskId(store(), id);
      if (task && *task) outcomes[id].taskStatus = (*task)->Status;
      if (processes) outcomes[id].processes = *processes;
    }
    CloseStore();
    return outcomes;
  }

  std::string ProcessFile(std::int64_t taskId, std::int64_t processId, const std::string& name) {
    return ReadFile(fmt::format("{}/runtime/{}/{}/{}", data_, taskId, processId, name)).value_or("<missing>");
  }

  // Stores one task that appends "run" to `marks`/runs, and runs the service with unitspawn
  // wrapped in `script` until the script kills it; returns the task's id.
  std::vector<std::int64_t> RunMarkedTaskUntilTheToolKillsTheService(const std::string& address,
                                                                     const std::string& script, const TempDir& marks) {
    const std::string realTools = toolsDir_;
    toolsDir_ = WrappedToolsDir(dir_.str(), realTools, script);
    WriteConfig();
    toolsDir_ = realTools;
    EXPECT_EQ(::chmod(marks.str().c_str(), 0777), 0);
    // The unit outlives a slow restart (a loaded machine, the sanitizers), so that the restarted
    // service finds it running and adopts it rather than seeing it end first.
    const auto ids = StoreTasks({{{"/bin/sh", "-c", "echo run >> " + marks.str() + "/runs; sleep 4"}, "", {}, {}, {}}});
    auto service = StartService(address);
    if (!service) return ids;
    const ProcessResult killed = service->Wait(kDeadline);
    EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
    return ids;
  }

  // Starts the service again after a kill and expects the one task of `ids` to end in
  // success with its single process, never started a second time; returns the log.
  std::string RestartAndExpectOneSuccessfulRun(const std::string& address, const std::vector<std::int64_t>& ids) {
    auto service = StartService(address);
    if (!service) return {};
    EXPECT_TRUE(service->WaitForError(" Finished with exit code 0 and 'success' status", kDeadline))
        << service->errText();
    const std::string log = StopService(*service);
    EXPECT_EQ(log.find("Starting as"), std::string::npos) << "the task is not started again\n" << log;
    auto outcome = ReadOutcomes(ids)[ids[0]];
    EXPECT_EQ(outcome.taskStatus, "success");
    EXPECT_EQ(outcome.processes.size(), 1u);
    if (!outcome.processes.empty()) {
      EXPECT_EQ(outcome.processes.front().Status, "success");
    }
    return log;
  }

  // An executor for tests that launch processes themselves (its task loop and collector off),
  // connected to the bus of DBUS_SYSTEM_BUS_ADDRESS; the store and runtime root are opened.
  std::unique_ptr<scheduler::Executor> LaunchingExecutor(scheduler::ToolRunner& tools) {
    if (!store_) OpenStore();
    EXPECT_TRUE(runtime_.MakeRoot().has_value());
    config::Config config = config::Defaults();
    config.Tools.Dir = toolsDir_;
    config.Disable.GC = true;
    config.Disable.Execution = true;
    auto executor = std::make_unique<scheduler::Executor>(config, store(), runtime_, tools, clock_);
    Status started = executor->Start([]() -> Result<std::unique_ptr<scheduler::EventBus>> {
      auto connected = scheduler::SystemdBus::Connect();
      if (!connected) return std::unexpected(connected.error());
      if (auto subscribed = (*connected)->Subscribe(); !subscribed) return std::unexpected(subscribed.error());
      return std::unique_ptr<scheduler::EventBus>(std::move(*connected));
    });
    EXPECT_OK(started);
    return started ? std::move(executor) : nullptr;
  }

  // A claimed task running `cmd`, with its empty input and a "new" process, in the open store.
  std::pair<models::Task, models::Process> ClaimedTaskWithProcess(std::vector<std::string> cmd) {
    EXPECT_TRUE(runtime_.MakeRoot().has_value());
    models::Task task;
    task.RequestorID = "e2e";
    task.Description = "stopped task";
    task.Cmd = std::move(cmd);
    EXPECT_OK(storage::CreateTask(store(), task));
    EXPECT_OK(storage::UpdateTaskStatusById(store(), task.ID, models::TaskStatus::kClaimed));
    EXPECT_OK(runtime_.NewRuntimeFiles(task.ID).Stdin.Write(""));
    models::Process process;
    process.TaskID = task.ID;
    EXPECT_OK(storage::CreateProcess(store(), process));
    return {task, process};
  }

  TempDir dir_;
  std::unique_ptr<storage::Storage> store_;                           // open between OpenStore and CloseStore
  files::RuntimeFiles runtime_{dir_.str() + "/data", files::Real()};  // under data_
  std::string toolsDir_ = StandInToolsDir();
  scheduler::SystemClock clock_;
};

// --- Real commands in every launch form ---------------------------------------------------------

class LaunchForms : public ExecutorE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(LaunchForms, RealCommandsEndWithTheirExitCodesStatusesAndOutput) {
  const std::string version = GetParam();
  Systemd sd = Systemd::For(version);
  ASSERT_FALSE(sd.address.empty());
  const bool native = version == "252" || version == "239";  // RuntimeMaxSec rather than limitexec
  WriteConfig();
  const auto ids = StoreTasks({
      {{"/bin/sh", "-c", "cat; echo \"out $GREETING\"; echo err >&2"}, "in\n", {{"GREETING", "s3cret"}}, {}, {}},
      {{"/bin/sh", "-c", "exit 3"}, "", {}, {}, {}},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "", {}, {}, {}},
      {{"/bin/sleep", "30"}, "", {}, 1, {}},
      // Ignores the stop request: ended by SIGKILL once the stop time-out has passed.
      {{"/bin/sh", "-c", "trap '' TERM; sleep 30"}, "", {}, 1, {}},
  });
  auto service = StartService(sd.address);
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->WaitForErrorCount(" Finished with exit code ", ids.size(), kDeadline)) << service->errText();
  const std::string log = StopService(*service);
  EXPECT_NE(log.find(fmt::format(" Detected systemd version is {}\n", version == "0" ? 0 : std::stoi(version))),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << "environment values stay out of the log";
  // Ends are learnt from systemd's property-change events, not only from the probe.
  EXPECT_NE(log.find("update to SubState=exited)"), std::string::npos) << log;
  RecordProperty("systemd", sd.real ? "real" : "unithost");

  struct Expected {
    std::string status, taskStatus, exitCode;
  };
  const Expected expected[] = {
      {"success", "success", "0"},
      {"failure", "failure", "3"},
      {"stopped", "failure", "-15"},
      {"timeout", "failure", native ? "-15" : "124"},
      {"timeout", "failure", native ? "-9" : "124"},
  };
  auto outcomes = ReadOutcomes(ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Outcome& outcome = outcomes[ids[i]];
    ASSERT_EQ(outcome.processes.size(), 1u) << "task " << ids[i];
    const models::Process& process = outcome.processes.front();
    EXPECT_EQ(process.Status, expected[i].status) << "task " << ids[i] << "\n" << log;
    EXPECT_EQ(outcome.taskStatus, expected[i].taskStatus) << "task " << ids[i];
    EXPECT_EQ(ProcessFile(ids[i], process.ID, "status.txt"), expected[i].exitCode) << "task " << ids[i];
    EXPECT_NE(ProcessFile(ids[i], process.ID, "pid.txt"), "<missing>");
    EXPECT_NE(log.find(fmt::format(" task={} process={} Finished with exit code {} and '{}' status in ", ids[i],
                                   process.ID, expected[i].exitCode, expected[i].status)),
              std::string::npos)
        << log;
  }
  const std::int64_t first = outcomes[ids[0]].processes.front().ID;
  EXPECT_EQ(ProcessFile(ids[0], first, "stdout.txt"), "in\nout s3cret\n");
  EXPECT_EQ(ProcessFile(ids[0], first, "stderr.txt"), "err\n");
}

INSTANTIATE_TEST_SUITE_P(Versions, LaunchForms, ::testing::Values("252", "239", "235", "227", "0"),
                         [](const auto& info) { return std::string("v") + info.param; });

// --- Stop and liveness through the real seams ---------------------------------------------------

TEST_F(ExecutorE2E, StopProcessStopsARunningUnitWhichThenCompletesAsStopped) {
  Systemd sd = Systemd::For("252");
  ASSERT_FALSE(sd.address.empty());
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", sd.address);
  scheduler::ToolProcessRunner tools(toolsDir_ + "/unitspawn");
  {
    auto executor = LaunchingExecutor(tools);
    ASSERT_TRUE(executor);
    auto [task, process] = ClaimedTaskWithProcess({"/bin/sleep", "30"});
    files::TaskFiles taskFiles = runtime_.NewRuntimeFiles(task.ID);
    taskFiles.SetProcessId(process.ID);
    ASSERT_OK(ExecutorParts(*executor).launcher().startProcess(
        task, process, taskFiles, [&](const models::Process& p, models::ProcessStatus s, std::string_view reason) {
          return ExecutorParts(*executor).launcher().recordStatus(p, s, reason);
        }));
    EXPECT_TRUE(ExecutorParts(*executor).stopper().IsAlive(process).alive);
    const scheduler::StopOutcome stopped = ExecutorParts(*executor).stopper().StopProcess(process);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.error) << stopped.error->message;
    const scheduler::Liveness after = ExecutorParts(*executor).stopper().IsAlive(process);
    EXPECT_FALSE(after.alive);
    EXPECT_FALSE(after.error);
    const scheduler::StopOutcome again = ExecutorParts(*executor).stopper().StopProcess(process);
    EXPECT_FALSE(again.stopped);
    // The check of the stopped process (the worker's, whichever of event and probe comes
    // first, or this one) completes it as stopped; a second check skips it.
    ExecutorParts(*executor).completion().handlePendingProcess(process.ID);
    auto completed = storage::GetProcessesById(store(), process.ID);
    ASSERT_TRUE(completed && completed->size() == 1);
    EXPECT_EQ(completed->front().Status, "stopped");
  }
  CloseStore();
}

// The real unitspawn, after which a client's stop lands: the unit has started, its process is
// not marked started yet, so the stop finds nothing to stop.
class StopLandingAfterTheStart : public scheduler::ToolRunner {
 public:
  StopLandingAfterTheStart(const std::string& tool, storage::Storage& store, std::int64_t taskId)
      : real_(tool), store_(store), taskId_(taskId) {}
  scheduler::ToolRun Run(const std::vector<std::string>& args, bool captureStdout) override {
    scheduler::ToolRun run = real_.Run(args, captureStdout);
    if (!args.empty() && args[0] == "--remain-after-exit") {
      EXPECT_OK(storage::UpdateTaskStatusById(store_, taskId_, models::TaskStatus::kFailure));
    }
    return run;
  }

 private:
  scheduler::ToolProcessRunner real_;
  storage::Storage& store_;
  std::int64_t taskId_;
};

TEST_F(ExecutorE2E, UnitOfATaskStoppedWhileItStartedIsStoppedByTheLauncher) {
  Systemd sd = Systemd::For("252");
  ASSERT_FALSE(sd.address.empty());
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", sd.address);
  OpenStore();
  auto [task, process] = ClaimedTaskWithProcess({"/bin/sleep", "30"});
  StopLandingAfterTheStart tools(toolsDir_ + "/unitspawn", store(), task.ID);
  {
    auto executor = LaunchingExecutor(tools);
    ASSERT_TRUE(executor);
    files::TaskFiles taskFiles = runtime_.NewRuntimeFiles(task.ID);
    taskFiles.SetProcessId(process.ID);
    ASSERT_OK(ExecutorParts(*executor).launcher().startProcess(
        task, process, taskFiles, [&](const models::Process& p, models::ProcessStatus s, std::string_view reason) {
          return ExecutorParts(*executor).launcher().recordStatus(p, s, reason);
        }));
    const scheduler::Liveness after = ExecutorParts(*executor).stopper().IsAlive(process);
    EXPECT_FALSE(after.alive);
    EXPECT_FALSE(after.error);
    auto recorded = storage::GetProcessesById(store(), process.ID);
    ASSERT_TRUE(recorded && recorded->size() == 1);
    EXPECT_EQ(recorded->front().Status, "stopped");
    auto stored = storage::GetTaskById(store(), task.ID);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->Status, "failure");
  }
  CloseStore();
}

// --- Restart recovery ---------------------------------------------------------------------------

TEST_F(ExecutorE2E, UnitStartedJustBeforeAKillIsAdoptedAndRunsOnce) {
  Systemd sd = Systemd::For("252");
  ASSERT_FALSE(sd.address.empty());
  TempDir marks;
  const auto ids = RunMarkedTaskUntilTheToolKillsTheService(sd.address, DyingTools(toolsDir_), marks);
  ASSERT_FALSE(HasFatalFailure());
  auto claimed = ReadOutcomes(ids)[ids[0]];
  ASSERT_EQ(claimed.taskStatus, "claimed");
  ASSERT_EQ(claimed.processes.size(), 1u);
  ASSERT_EQ(claimed.processes.front().Status, "new");

  WriteConfig();  // the real tools again
  const std::string log = RestartAndExpectOneSuccessfulRun(sd.address, ids);
  EXPECT_NE(log.find(fmt::format("Adopted 'run-orvex-task-{}.service' systemd unit started before the restart",
                                 claimed.processes.front().ID)),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(marks.str() + "/runs"), "run\n");
}

TEST_F(ExecutorE2E, UnitStartedByAToolThatOutlivedTheServiceIsAdoptedAndRunsOnce) {
  Systemd sd = Systemd::For("252");
  ASSERT_FALSE(sd.address.empty());
  TempDir marks;
  const auto ids = RunMarkedTaskUntilTheToolKillsTheService(sd.address, LateTools(toolsDir_), marks);
  ASSERT_FALSE(HasFatalFailure());
  // Started again at once, while the tool of the killed run still waits to start the unit.
  WriteConfig();  // the real tools again
  (void)RestartAndExpectOneSuccessfulRun(sd.address, ids);
  EXPECT_EQ(ReadFile(marks.str() + "/runs"), "run\n");
}

TEST_F(ExecutorE2E, UnitRunningThroughAKillCompletesOnceAfterTheRestart) {
  Systemd sd = Systemd::For("252");
  ASSERT_FALSE(sd.address.empty());
  WriteConfig();
  const auto ids = StoreTasks({{{"/bin/sleep", "2"}, "", {}, {}, {}}});
  {
    auto service = StartService(sd.address);
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->WaitForError("Updating process status to 'started'", kDeadline)) << service->errText();
    service->Signal(SIGKILL);
    EXPECT_EQ(service->Wait(kDeadline).signal, SIGKILL);
  }
  (void)RestartAndExpectOneSuccessfulRun(sd.address, ids);
}

// --- The bus ------------------------------------------------------------------------------------

TEST_F(ExecutorE2E, LostBusEndsTheServiceWithStatusOne) {
  auto bus = PrivateBus::Start("252");
  ASSERT_OK(bus);
  WriteConfig();
  (void)StoreTasks({});
  auto service = StartService((*bus)->address());
  ASSERT_TRUE(service);
  // The garbage collector starts once the executor has subscribed.
  ASSERT_TRUE(service->WaitForError("GC has removed old tasks", kDeadline)) << service->errText();
  (void)(*bus)->Stop();
  const ProcessResult result = service->Wait(kDeadline);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  EXPECT_NE(result.err.find("ERROR "), std::string::npos);
  EXPECT_NE(result.err.find(" kestrane exits to restart due to dbus error: dbus: connection closed by user\n"),
            std::string::npos)
      << result.err;
}

TEST_F(ExecutorE2E, NoBusAtStartIsFatal) {
  WriteConfig();
  (void)StoreTasks({});
  auto service = StartService("unix:path=" + dir_.str() + "/no-such-bus");
  ASSERT_TRUE(service);
  const ProcessResult result = service->Wait(kDeadline);
  EXPECT_EQ(result.exitCode, 1) << result.err;
  const std::string log = result.err;
  EXPECT_NE(log.find("ERROR "), std::string::npos);
  EXPECT_NE(log.find(" Cannot detect systemd version: exit status 1 ("), std::string::npos) << log;
  EXPECT_NE(log.find(" Cannot connect to systemd dbus: "), std::string::npos) << log;
}

// --- Concurrency across real runs ---------------------------------------------------------------

TEST_F(ExecutorE2E, NeverMoreUnitsAtOnceThanATagAllows) {
  Systemd sd = Systemd::For("252");
  ASSERT_FALSE(sd.address.empty());
  WriteConfig("concurrency: {tags: {solo: 1}}\n");
  TempDir shared;
  ASSERT_EQ(::chmod(shared.str().c_str(), 0777), 0);
  // Each run holds a directory as a lock: a second unit at the same time fails with 9.
  const std::string lock = shared.str() + "/held";
  const TaskRecipe solo{
      {"/bin/sh", "-c", "mkdir " + lock + " || exit 9; sleep 0.3; rmdir " + lock}, "", {}, {}, {"solo"}};
  const auto ids = StoreTasks({solo, solo, solo});
  auto service = StartService(sd.address);
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->WaitForErrorCount(" Finished with exit code ", ids.size(), kDeadline)) << service->errText();
  const std::string log = StopService(*service);
  for (auto& [id, outcome] : ReadOutcomes(ids)) {
    EXPECT_EQ(outcome.taskStatus, "success") << id << "\n" << log;
  }
}

}  // namespace
}  // namespace kestrane::testing
