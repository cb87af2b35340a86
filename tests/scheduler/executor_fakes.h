// Test doubles of the executor's seams (a recording unitspawn runner, a property source with
// settable units, a clock whose pauses the test controls) and a fixture with a fresh store and
// runtime root. Test-only; the fakes may be called from the executor's threads.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "files/files.h"
#include "log_capture.h"
#include "scheduler/executor.h"
#include "scheduler/executor_parts.h"
#include "storage/storage.h"
#include "test_util.h"

namespace kestrane::testing {

using Words = std::vector<std::string>;
using scheduler::ExecutorParts;

class FakeTools : public scheduler::ToolRunner {
 public:
  // Answers a run; by default success, and "252\n" for "version".
  std::function<scheduler::ToolRun(const Words&)> answer;

  scheduler::ToolRun Run(const Words& args, bool) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(args);
    }
    cv_.notify_all();
    if (answer) return answer(args);
    scheduler::ToolRun run;
    if (args == Words{"version"}) run.out = "252\n";
    return run;
  }
  Words calledForms() {
    std::lock_guard lock(mutex_);
    Words forms;
    for (const Words& call : calls_) forms.push_back(call.empty() ? "" : call[0]);
    return forms;
  }
  std::vector<Words> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits (10 s at most) until `count` runs have started.
  bool WaitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
  }

  static scheduler::ToolRun Failed(const std::string& err) {
    scheduler::ToolRun run;
    run.error = Error{"exit status 1"};
    run.exitedNonZero = true;
    run.err = err;
    return run;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Words> calls_;
};

class FakeBus : public scheduler::EventBus {
 public:
  std::optional<Error> failure;

  // A unit as systemd shows it; unknown units read as not loaded.
  void SetUnit(const std::string& unit, scheduler::UnitProperties properties) {
    std::lock_guard lock(mutex_);
    units_[unit] = std::move(properties);
  }
  Result<scheduler::UnitProperties> GetAll(const std::string& unit) override {
    std::lock_guard lock(mutex_);
    if (failure) return Fail(*failure);
    if (auto it = units_.find(unit); it != units_.end()) return it->second;
    return Ended("not-found", 0, 0, 0);
  }
  Result<std::vector<std::string>> ListUnitNames() override {
    std::lock_guard lock(mutex_);
    if (failure) return Fail(*failure);
    std::vector<std::string> names;
    for (const auto& [name, properties] : units_) {
      if (std::get_if<std::string>(&properties.at("LoadState")) != nullptr &&
          std::get<std::string>(properties.at("LoadState")) == "loaded") {
        names.push_back(name);
      }
    }
    return names;
  }
  Status Listen(const std::function<void(const std::string&, const std::optional<scheduler::PropertyValue>&)>&,
                const std::function<void(const Error&)>&, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return {};
  }

  // Properties of a unit whose main process ended (or, with code 0, still runs).
  static scheduler::UnitProperties Ended(const std::string& loadState, std::int32_t code, std::int32_t status,
                                         std::uint32_t pid, const std::string& result = "success",
                                         std::uint64_t startMicros = 0, std::uint64_t exitMicros = 0) {
    return {{"LoadState", loadState},
            {"ActiveState", std::string("active")},
            {"SubState", std::string(code == 0 ? "running" : "exited")},
            {"Result", result},
            {"ExecMainCode", code},
            {"ExecMainStatus", status},
            {"ExecMainPID", pid},
            {"ExecMainStartTimestamp", startMicros},
            {"ExecMainExitTimestamp", exitMicros}};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, scheduler::UnitProperties> units_;
};

class FakeClock : public scheduler::Clock {
 public:
  explicit FakeClock(common::SysTime now) : now_(now) {}
  common::SysTime Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void Set(common::SysTime now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  // Records the pause, then holds the loop until the test releases a pause or stops it.
  bool Sleep(common::Duration d, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(d);
    cv_.notify_all();
    if (!cv_.wait(lock, stop, [&] { return releases_ > 0; })) return false;
    --releases_;
    return true;
  }
  // Ends `n` pauses, held now or to come.
  void Release(int n) {
    {
      std::lock_guard lock(mutex_);
      releases_ += n;
    }
    cv_.notify_all();
  }
  // Waits (10 s at most) until `count` pauses were recorded; returns them.
  std::vector<common::Duration> WaitForSleeps(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_.size() >= count; });
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  common::SysTime now_;
  std::vector<common::Duration> sleeps_;
  int releases_ = 0;
};

// A fresh store and runtime root under a temporary data directory, debug logging captured.
class ExecutorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::Init(dir_.str());
    ASSERT_TRUE(opened.has_value());
    store_ = std::move(*opened);
    ASSERT_TRUE(runtime_.MakeRoot().has_value());
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }

  storage::Storage& store() { return *store_; }

  static config::Config TestConfig() {
    config::Config config = config::Defaults();
    config.Tools.Dir = "/tools";
    return config;
  }

  // The runtime files of the process.
  files::TaskFiles FilesOf(const models::Process& process) const {
    files::TaskFiles taskFiles = runtime_.NewRuntimeFiles(process.TaskID);
    taskFiles.SetProcessId(process.ID);
    return taskFiles;
  }

  // An executor on the fakes, with the property source connected and systemd 252.
  std::unique_ptr<scheduler::Executor> NewExecutor(config::Config config = TestConfig(), bool connected = true) {
    auto executor = std::make_unique<scheduler::Executor>(std::move(config), *store_, runtime_, tools_, clock_);
    ExecutorParts(*executor).units().setSystemdVersion(252);
    if (connected) ExecutorParts(*executor).units().publishBus(&bus_);
    ExecutorParts(*executor).units().setFatal([this](const std::string& line) { fatal_.push_back(line); });
    return executor;
  }

  LogCapture log_{"DEBUG"};
  TempDir dir_;
  std::unique_ptr<storage::Storage> store_;
  files::RuntimeFiles runtime_{dir_.str(), files::Real()};
  FakeTools tools_;
  FakeBus bus_;
  FakeClock clock_{common::SysTime(std::chrono::seconds(1'800'000'000))};
  std::vector<std::string> fatal_;
};

}  // namespace kestrane::testing
