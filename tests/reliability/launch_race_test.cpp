// Races of a launch with a client's stop and retry, and with a kill of the service, driven
// through the kestrane binary against real systemd (the stand-in where it cannot boot), each
// placed exactly with a unitspawn held at a chosen point (held_tools.h):
// - a stop during a launch leaves the task's tag slot taken until its unit has ended;
// - one try per claim: a launch whose task was stopped, retried and claimed again meanwhile
//   never records its process started beside the newer claim's;
// - a kill during the stop of such a launch leaves no process "new" once the service is back.
// The units' own evidence files (task_mix.h) show what really ran and when.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "reliability/held_tools.h"
#include "reliability/service_under_test.h"
#include "reliability/systemd_under_test.h"
#include "reliability/task_mix.h"
#include "reliability/unit_runs.h"
#include "test_util.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class LaunchRace : public ::testing::Test {
 protected:
  void SetUp() override {
    systemd_ = SystemdUnderTest::Shared();
    ASSERT_TRUE(systemd_);
    evidence_ = dir_.str() + "/evidence";
    std::filesystem::create_directories(evidence_);
    std::filesystem::permissions(evidence_, std::filesystem::perms::all);  // units of real systemd run as lumoadm
    tools_ = std::make_unique<HeldTools>(dir_.str() + "/tools");
    service_ = std::make_unique<ServiceUnderTest>(dir_.str(), tools_->dir(), "concurrency: {limits: {total: 6}}\n");
    ASSERT_TRUE(service_->Start(systemd_->address()));
    ASSERT_TRUE(service_->WaitReady(60s)) << service_->Log(1);
  }

  // A task of the mix: `seconds` of sleep (0: exits at once), the given tags.
  PlannedTask Task(const std::string& key, int seconds, std::vector<std::string> tags) {
    PlannedTask task;
    task.key = key;
    task.kind = seconds > 0 ? TaskKind::kLong : TaskKind::kShort;
    task.sleepSeconds = seconds;
    task.tags = std::move(tags);
    return task;
  }

  std::int64_t Create(const PlannedTask& task) {
    auto answer = service_->Request("POST", "/tasks", CreateBody(task, evidence_));
    EXPECT_TRUE(answer && answer->status == 201) << (answer ? answer->body : "no answer");
    if (!answer || answer->status != 201) return 0;
    return nlohmann::json::parse(answer->body).at("id").get<std::int64_t>();
  }

  void Post(const std::string& target) {
    auto answer = service_->Request("POST", target);
    EXPECT_TRUE(answer && answer->status == 204) << target << ": " << (answer ? answer->body : "no answer");
  }

  std::string TaskStatus(std::int64_t id) {
    auto answer = service_->Request("GET", "/tasks/" + std::to_string(id));
    if (!answer || answer->status != 200) return "unknown";
    return nlohmann::json::parse(answer->body).value("status", "");
  }

  // The statuses of the task's processes, by process id order.
  std::vector<std::pair<std::int64_t, std::string>> Processes(std::int64_t taskId) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    auto answer = service_->Request("GET", "/tasks/" + std::to_string(taskId) + "/proc");
    if (!answer || answer->status != 200) return out;
    for (const auto& p : nlohmann::json::parse(answer->body)) {
      out.emplace_back(p.at("id").get<std::int64_t>(), p.value("status", ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Waits until the current run's log holds `needle` at least `count` times (60 s at most).
  bool WaitForLog(const std::string& needle, std::size_t count = 1) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (Count(service_->Log(service_->runs()), needle) < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Until the task has ended and none of its processes is left "new" or "started".
  bool WaitEnded(std::int64_t taskId) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const std::string status = TaskStatus(taskId);
      const auto processes = Processes(taskId);
      const bool open = std::any_of(processes.begin(), processes.end(),
                                    [](const auto& p) { return p.second == "new" || p.second == "started"; });
      if ((status == "success" || status == "failure") && !open) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The running times of the units of `task` (id `taskId`), from its evidence file.
  std::vector<RunInterval> Runs(const PlannedTask& task, std::int64_t taskId) {
    std::vector<std::string> problems;
    std::ifstream in(EvidencePath(evidence_, task.key));
    const std::string text(std::istreambuf_iterator<char>(in), {});
    std::vector<RunInterval> intervals;
    for (const UnitRun& run : ParseRuns(text, problems)) {
      intervals.push_back(RunInterval{taskId, task.tags, run.startNs, run.endNs.value_or(run.startNs)});
      EXPECT_TRUE(run.endNs) << task.key << ": a run without its end";
    }
    EXPECT_TRUE(problems.empty()) << task.key << ": " << (problems.empty() ? "" : problems.front());
    return intervals;
  }

  TempDir dir_;
  std::string evidence_;
  std::unique_ptr<SystemdUnderTest> systemd_;
  std::unique_ptr<HeldTools> tools_;
  std::unique_ptr<ServiceUnderTest> service_;
};

// The end of the debug line of each claiming pass that had a candidate.
constexpr const char* kClaimPass = " tasks, active tasks increased from ";

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// A stop while the unit is starting ends the task at once, but its unit runs until the launch
// stops it: a task waiting for the same tag (limit 1) starts only after that.
TEST_F(LaunchRace, StopDuringALaunchKeepsTheTagTakenUntilTheUnitHasEnded) {
  tools_->Arm("run", "after");
  const PlannedTask first = Task("first", 8, {"db"});
  const std::int64_t firstId = Create(first);
  const auto held = tools_->WaitHeld();
  ASSERT_TRUE(held) << "the launch never reached its unit's start";

  const PlannedTask second = Task("second", 0, {"db"});
  const std::int64_t secondId = Create(second);
  ASSERT_TRUE(WaitForLog("Claimed 0 of 1 tasks")) << service_->Log(1);
  const std::size_t passes = Count(service_->Log(1), kClaimPass);
  const std::size_t admissions = Count(service_->Log(1), "Claimed 1 of 1 tasks");
  Post("/tasks/" + std::to_string(firstId) + "/stop");
  ASSERT_TRUE(WaitForLog(kClaimPass, passes + 1)) << "the stop woke the task loop";
  EXPECT_EQ(Count(service_->Log(1), "Claimed 1 of 1 tasks"), admissions)
      << "the waiting task was claimed while the stopped task's unit still ran\n"
      << service_->GrepLogs("Claimed ");

  tools_->Release(*held);
  ASSERT_TRUE(WaitEnded(firstId) && WaitEnded(secondId)) << service_->GrepLogs("task=", 80);
  EXPECT_EQ(TaskStatus(firstId), "failure");
  EXPECT_EQ(TaskStatus(secondId), "success");
  const auto firstProcesses = Processes(firstId);
  ASSERT_EQ(firstProcesses.size(), 1u);
  EXPECT_EQ(firstProcesses.front().second, "stopped");

  std::vector<RunInterval> runs = Runs(first, firstId);
  const std::vector<RunInterval> secondRuns = Runs(second, secondId);
  runs.insert(runs.end(), secondRuns.begin(), secondRuns.end());
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<std::string> overlaps = LimitViolations(runs, {{"db", 1}});
  EXPECT_TRUE(overlaps.empty()) << Join(overlaps);
}

// A stop, a retry and a new claim can all land while a launch is inside its unit's start; the
// old launch must then not record its try started beside the new claim's.
TEST_F(LaunchRace, OneTryPerClaimWhateverLandsDuringTheLaunch) {
  struct Case {
    std::string label;
    bool retry;                          // after the stop, a retry (which wakes the claim of a new try)
    std::string holdNewLaunch;           // where the new claim's launch is held: "" (not), "before", "after"
    std::vector<std::string> processes;  // every try's final status, oldest first
    std::string task;
  };
  const Case cases[] = {
      {"stop only", false, "", {"stopped"}, "failure"},
      {"stop and retry", true, "", {"stopped", "success"}, "success"},
      {"stop, retry, new try held before its unit starts", true, "before", {"stopped", "success"}, "success"},
      {"stop, retry, new try held after its unit started", true, "after", {"stopped", "success"}, "success"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tools_->Arm("run", "after");
    const PlannedTask task = Task("try" + std::to_string(++n), 3, {});
    const std::int64_t id = Create(task);
    const auto old = tools_->WaitHeld();
    ASSERT_TRUE(old) << "the launch never reached its unit's start";

    Post("/tasks/" + std::to_string(id) + "/stop");
    if (c.retry) {
      if (!c.holdNewLaunch.empty()) tools_->Arm("run", c.holdNewLaunch);
      Post("/tasks/" + std::to_string(id) + "/retry");
    }
    // The new claim's launch may come before the old launch goes on, or only after it ended.
    tools_->Release(*old);
    if (!c.holdNewLaunch.empty()) {
      const auto fresh = tools_->WaitHeld();
      ASSERT_TRUE(fresh) << "the retried task was never launched again";
      tools_->Release(*fresh);
    }
    ASSERT_TRUE(WaitEnded(id)) << service_->GrepLogs(fmt::format("task={} ", id));

    std::vector<std::string> statuses;
    for (const auto& [processId, status] : Processes(id)) statuses.push_back(status);
    EXPECT_EQ(statuses, c.processes) << service_->GrepLogs(fmt::format("task={} ", id));
    EXPECT_EQ(TaskStatus(id), c.task);
    const std::vector<std::string> overlaps = OverlapsWithinTasks(Runs(task, id));
    EXPECT_TRUE(overlaps.empty()) << Join(overlaps);
  }
}

// The service is killed while the launch of a stopped task stops its unit; the stop goes
// through without it. Once the service is back, no try of the task is left open.
TEST_F(LaunchRace, KillDuringTheStopOfALaunchLeavesNoTryOpen) {
  tools_->Arm("run", "after");
  tools_->Arm("stop", "after");
  const PlannedTask task = Task("killed", 8, {"db"});
  const std::int64_t id = Create(task);
  const auto launch = tools_->WaitHeld();
  ASSERT_TRUE(launch) << "the launch never reached its unit's start";
  Post("/tasks/" + std::to_string(id) + "/stop");
  tools_->Release(*launch);
  const auto stop = tools_->WaitHeld();
  ASSERT_TRUE(stop && stop->form == "stop") << "the launch did not stop its unit\n" << service_->GrepLogs("task=");

  ASSERT_TRUE(service_->Kill());
  tools_->Release(*stop);
  ASSERT_TRUE(service_->Start(systemd_->address()));
  ASSERT_TRUE(service_->WaitReady(60s)) << service_->Log(2);

  EXPECT_TRUE(WaitEnded(id));
  const auto processes = Processes(id);
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes.front().second, "stopped") << service_->GrepLogs(fmt::format("task={} ", id));
  EXPECT_EQ(TaskStatus(id), "failure");
  EXPECT_EQ(systemd_->LoadedUnitsOnceNone("run-orvex-task-*", 10s), 0);
}

}  // namespace
}  // namespace kestrane::testing
