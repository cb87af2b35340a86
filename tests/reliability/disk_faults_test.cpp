// Disk and database faults against the real binary, its data directory on a small tmpfs of
// its own: the volume filled up while a task runs and creates keep coming; the database
// directory renamed away and back while the service runs; the database directory made
// read-only under the running service and at its next start. Each time: failures are answered with the fault's text,
// what was stored stays readable and intact, running tasks end with their true result, and the service works again once
// the fault is gone, without a restart where it stayed up.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "reliability/data_volume.h"
#include "reliability/outcome_check.h"
#include "reliability/service_under_test.h"
#include "reliability/systemd_under_test.h"
#include "test_util.h"
#include "tools/private_bus.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Tasks tagged "hold" are never claimed: they stay "new", so creates can go on without
// starting units.
constexpr const char* kConfig = "concurrency: {tags: {hold: 0}}\n";

template <typename Check>
bool WaitFor(Check check, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Fixture {
  TempDir dir;
  std::string evidence = dir.str() + "/evidence";
  DataVolume volume{dir.str() + "/data", 4096};
  std::unique_ptr<SystemdUnderTest> systemd;
  std::unique_ptr<ServiceUnderTest> service;

  // Mounts the volume, boots systemd (real where it can, the stand-in otherwise), starts the
  // service. False (with a failure or a skip reason in `skip`) when that is not possible.
  bool Up(std::string& skip) {
    if (!volume.mounted()) {
      skip = "no tmpfs for the data directory: " + volume.problem();
      return false;
    }
    std::filesystem::create_directories(evidence);
    std::filesystem::permissions(evidence, std::filesystem::perms::all);
    systemd = SystemdUnderTest::Own(SystemdUnderTest::Kind::kReal);
    if (!systemd) {
      if (::testing::Test::HasFailure()) return false;
      systemd = SystemdUnderTest::Own(SystemdUnderTest::Kind::kStandIn);
      if (!systemd) return false;
    }
    service = std::make_unique<ServiceUnderTest>(dir.str(), StandInToolsDir(), kConfig);
    if (!service->Start(systemd->address())) return false;
    if (!service->WaitReady(60s)) {
      ADD_FAILURE() << "the service did not come up\n" << service->Log(service->runs());
      return false;
    }
    return true;
  }

  std::string dataDir() const { return service->dataDir(); }

  // POST /tasks; the answer (status 0 when none came).
  HttpAnswer Create(const std::string& script, const std::optional<std::string>& stdin,
                    const std::vector<std::string>& tags = {}) const {
    json body{{"cmd", {"/bin/sh", "-c", script}}, {"description", "disk faults"}, {"requestorId", "disk-faults"}};
    if (stdin) body["stdin"] = common::EncodeBase64(*stdin);
    if (!tags.empty()) body["concurrencyRules"] = tags;
    return service->Request("POST", "/tasks", body.dump()).value_or(HttpAnswer{});
  }

  std::optional<json> Get(const std::string& target) const {
    auto answer = service->Request("GET", target);
    if (!answer || answer->status != 200) return std::nullopt;
    if (target.ends_with("/stdout")) return json(answer->body);
    return json::parse(answer->body, nullptr, false);
  }

  std::string Status(std::int64_t taskId) const {
    auto task = Get("/tasks/" + std::to_string(taskId));
    return task && task->contains("status") ? (*task)["status"].get<std::string>() : "";
  }

  // The task's only process.
  std::optional<json> Process(std::int64_t taskId) const {
    auto processes = Get("/tasks/" + std::to_string(taskId) + "/proc");
    if (!processes || processes->size() != 1) return std::nullopt;
    return (*processes)[0];
  }

  bool WaitStatus(std::int64_t taskId, const std::string& status, std::chrono::milliseconds deadline) const {
    return WaitFor([&] { return Status(taskId) == status; }, deadline);
  }

  std::string Logs() const {
    std::string out;
    for (int n = 1; n <= service->runs(); ++n) {
      const std::string log = service->Log(n);
      out += "--- run " + std::to_string(n) + "\n" + log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
    }
    return out;
  }
};

std::int64_t IdOf(const HttpAnswer& answer) {
  auto body = json::parse(answer.body, nullptr, false);
  return body.is_object() && body.contains("id") ? body["id"].get<std::int64_t>() : 0;
}

std::string MessageOf(const HttpAnswer& answer) {
  auto body = json::parse(answer.body, nullptr, false);
  return body.is_object() && body.contains("message") ? body["message"].get<std::string>() : answer.body;
}

// What a failed create must look like while the volume is full: the store's failure (400, as
// every store failure of a create) or the input file's (500), each with the system's words.
::testing::AssertionResult IsFullVolumeAnswer(const HttpAnswer& answer) {
  const std::string message = MessageOf(answer);
  if (answer.status == 400 && std::regex_match(message, std::regex("CreateTask failed: .*disk is full.* \\(.+\\)"))) {
    return ::testing::AssertionSuccess();
  }
  if (answer.status == 500 &&
      std::regex_match(message, std::regex("Stdin.Write failed: .*no space left on device.* \\(.+\\)"))) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << answer.status << " " << answer.body;
}

TEST(DiskFaults, FullDataVolumeFailsCreatesClearlyKeepsEverythingAndRecoversOnItsOwn) {
  Fixture f;
  std::string skip;
  if (!f.Up(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }

  // Before the fault: a finished task with input and output, and one that runs across it
  // (until the test releases it) and must end with its true result.
  const HttpAnswer early = f.Create("cat; echo early", std::string("input\n"));
  ASSERT_EQ(early.status, 201) << early.body;
  const std::int64_t earlyId = IdOf(early);
  ASSERT_TRUE(f.WaitStatus(earlyId, "success", 30s)) << f.Logs();
  const std::string release = f.evidence + "/release";
  const HttpAnswer spanning =
      f.Create("echo started; while [ ! -e " + release + " ]; do sleep 0.1; done; exit 0", std::nullopt);
  ASSERT_EQ(spanning.status, 201) << spanning.body;
  const std::int64_t spanningId = IdOf(spanning);
  ASSERT_TRUE(f.WaitStatus(spanningId, "processing", 30s)) << f.Logs();
  auto running = f.Process(spanningId);
  ASSERT_TRUE(running);
  const std::int64_t spanningProcess = (*running)["id"].get<std::int64_t>();
  const std::string spanningStdout = "/proc/" + std::to_string(spanningProcess) + "/stdout";
  ASSERT_TRUE(WaitFor([&] { return f.Get(spanningStdout) == json("started\n"); }, 10s)) << f.Logs();

  const std::uint64_t filled = f.volume.Fill();
  ASSERT_GT(filled, 0u);

  // A create with input cannot have its input written.
  const HttpAnswer withInput = f.Create("cat", std::string("does not fit\n"), {"hold"});
  EXPECT_TRUE(IsFullVolumeAnswer(withInput));
  EXPECT_EQ(withInput.status, 500);

  // Creates without input go on until the database has no room left either. Each one answered
  // 201 must be there afterwards.
  std::vector<std::int64_t> storedDuringFault;
  HttpAnswer refused;
  for (int i = 0; i < 2000 && refused.status == 0; ++i) {
    HttpAnswer answer = f.Create("true", std::nullopt, {"hold"});
    if (answer.status == 201) {
      storedDuringFault.push_back(IdOf(answer));
    } else {
      refused = answer;
    }
  }
  EXPECT_TRUE(IsFullVolumeAnswer(refused));

  // The running task ends now; recording its end needs room (its exit code file, its rows).
  std::ofstream(release) << "go\n";
  const std::string attempt = "process=" + std::to_string(spanningProcess) + " Cannot write process exit code";
  EXPECT_TRUE(WaitFor([&] { return !f.service->GrepLogs(attempt).empty(); }, 20s)) << f.Logs();

  // Everything stored before stays readable, and the database is sound.
  auto tasks = f.Get("/tasks");
  ASSERT_TRUE(tasks) << f.Logs();
  EXPECT_EQ(tasks->size(), 2 + storedDuringFault.size());
  EXPECT_EQ(f.Status(earlyId), "success");
  auto earlyProcess = f.Process(earlyId);
  ASSERT_TRUE(earlyProcess);
  EXPECT_EQ((*earlyProcess)["exitCode"], 0);
  EXPECT_EQ(f.Get("/proc/" + std::to_string((*earlyProcess)["id"].get<std::int64_t>()) + "/stdout"),
            json("input\nearly\n"));
  EXPECT_EQ(IntegrityCheck(f.dataDir()), "ok");
  // Its end cannot be recorded without its exit code: it stays running, its unit kept.
  EXPECT_EQ(f.Status(spanningId), "processing");

  // Space comes back: the service recovers by itself.
  f.volume.Free();
  EXPECT_TRUE(f.WaitStatus(spanningId, "success", 30s)) << f.Status(spanningId) << "\n" << f.Logs();
  auto spanningEnd = f.Process(spanningId);
  ASSERT_TRUE(spanningEnd);
  EXPECT_EQ((*spanningEnd)["status"], "success");
  EXPECT_EQ((*spanningEnd)["exitCode"], 0) << spanningEnd->dump();

  const HttpAnswer after = f.Create("cat", std::string("after\n"));
  ASSERT_EQ(after.status, 201) << after.body << "\n" << f.Logs();
  const std::int64_t afterId = IdOf(after);
  EXPECT_TRUE(f.WaitStatus(afterId, "success", 30s)) << f.Logs();
  auto afterProcess = f.Process(afterId);
  ASSERT_TRUE(afterProcess);
  EXPECT_EQ(f.Get("/proc/" + std::to_string((*afterProcess)["id"].get<std::int64_t>()) + "/stdout"), json("after\n"));
  for (std::int64_t id : storedDuringFault) {
    EXPECT_EQ(f.Status(id), "new") << id;
    EXPECT_TRUE(std::filesystem::exists(f.dataDir() + "/runtime/" + std::to_string(id) + "/stdin.txt")) << id;
  }
  EXPECT_EQ(IntegrityCheck(f.dataDir()), "ok");
  const ProcessResult stopped = f.service->Hangup();
  EXPECT_EQ(stopped.exitCode, 0) << f.Logs();

  std::cout << "full volume (" << (f.systemd->real() ? "real systemd" : "stand-in") << "): filler " << filled
            << " bytes; creates stored while full " << storedDuringFault.size()
            << "; refused with input: " << withInput.status << " " << MessageOf(withInput)
            << "; refused without: " << refused.status << " " << MessageOf(refused) << std::endl;
}

TEST(DiskFaults, DatabaseDirectoryRenamedAwayRefusesWorkUntilItIsBack) {
  Fixture f;
  std::string skip;
  if (!f.Up(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  const HttpAnswer before = f.Create("true", std::nullopt, {"hold"});
  ASSERT_EQ(before.status, 201) << before.body;

  const std::string db = f.dataDir() + "/db";
  std::filesystem::rename(db, db + ".away");
  // A create would land in a file the service will not find again: refused, with the reason.
  const HttpAnswer away = f.Create("true", std::nullopt, {"hold"});
  EXPECT_EQ(away.status, 400) << away.body;
  EXPECT_TRUE(std::regex_match(MessageOf(away), std::regex("CreateTask failed: .*" + db + "/db.sqlite3.* \\(.+\\)")))
      << away.body;
  auto list = f.service->Request("GET", "/tasks");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 500) << list->body;
  EXPECT_TRUE(std::regex_match(MessageOf(*list), std::regex("GetAllTasks failed: .*moved.* \\(.+\\)"))) << list->body;

  std::filesystem::rename(db + ".away", db);
  const HttpAnswer back = f.Create("true", std::nullopt, {"hold"});
  ASSERT_EQ(back.status, 201) << back.body << "\n" << f.Logs();
  auto tasks = f.Get("/tasks");
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0]["id"], IdOf(before));
  EXPECT_EQ((*tasks)[1]["id"], IdOf(back));
  EXPECT_EQ(IntegrityCheck(f.dataDir()), "ok");

  // The tasks are still there for the next run.
  EXPECT_EQ(f.service->Hangup().exitCode, 0) << f.Logs();
  ASSERT_TRUE(f.service->Start(f.systemd->address()));
  ASSERT_TRUE(f.service->WaitReady(60s)) << f.Logs();
  tasks = f.Get("/tasks");
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->size(), 2u);
  EXPECT_EQ(f.service->Hangup().exitCode, 0) << f.Logs();
}

TEST(DiskFaults, ReadOnlyDatabaseGoesOnWhileOpenIsFatalAtStartAndTheNextStartFindsEverything) {
  Fixture f;
  std::string skip;
  if (!f.Up(skip)) {
    if (!skip.empty()) GTEST_SKIP() << skip;
    return;
  }
  const HttpAnswer before = f.Create("true", std::string("kept\n"), {"hold"});
  ASSERT_EQ(before.status, 201) << before.body;

  // Made read-only under the running service, the database stays writable through the files
  // it holds open (permissions and read-only mounts are checked when a file is opened): the
  // service goes on, and what it stores is there at the next start.
  const std::string db = f.dataDir() + "/db";
  ASSERT_TRUE(f.volume.BindReadOnly(db)) << f.volume.problem();
  const HttpAnswer during = f.Create("true", std::string("also kept\n"), {"hold"});
  ASSERT_EQ(during.status, 201) << during.body;
  ASSERT_EQ(f.service->Hangup().exitCode, 0) << f.Logs();

  // A start cannot open it for writing: fatal, so that the service manager tries again.
  ASSERT_TRUE(f.service->Start(f.systemd->address()));
  const ProcessResult ended = f.service->WaitExit(30s);
  EXPECT_EQ(ended.exitCode, 1) << f.Logs();
  EXPECT_TRUE(std::regex_search(
      f.service->Log(2), std::regex("(^|\n)ERROR [0-9/]{10} [0-9:]{8} Failed to (open DB|update DB schema): .+\n")))
      << f.Logs();
  ASSERT_TRUE(f.volume.Unbind(db)) << f.volume.problem();
  std::cout << "read-only database at start: exit " << ended.exitCode << ", " << f.service->GrepLogs("Failed to", 1)
            << std::flush;

  ASSERT_TRUE(f.service->Start(f.systemd->address()));
  ASSERT_TRUE(f.service->WaitReady(60s)) << f.Logs();
  auto tasks = f.Get("/tasks");
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0]["id"], IdOf(before));
  EXPECT_EQ((*tasks)[1]["id"], IdOf(during));
  EXPECT_EQ(ReadWhole(f.dataDir() + "/runtime/" + std::to_string(IdOf(before)) + "/stdin.txt"), "kept\n");
  EXPECT_EQ(ReadWhole(f.dataDir() + "/runtime/" + std::to_string(IdOf(during)) + "/stdin.txt"), "also kept\n");
  EXPECT_EQ(IntegrityCheck(f.dataDir()), "ok");
  EXPECT_EQ(f.service->Hangup().exitCode, 0) << f.Logs();
}

}  // namespace
}  // namespace kestrane::testing
