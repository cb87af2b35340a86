// kestranectl watch against the real service binary: each change printed once as it comes,
// through an orderly restart of the service (said on standard error) and from a cursor kept
// by a script. Execution is disabled; a stop of a new task is the status change.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/wait_e2e_fixture.h"

namespace kestrane::testing {
namespace {

constexpr const char* kClient = KESTRANECTL_BINARY;

class WatchE2E : public WaitE2E {
 protected:
  std::optional<ChildProcess> watch(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {kClient, "watch"});
    auto child = ChildProcess::Start(arguments, {.extraEnv = {"KESTRANE_SOCKET=" + socket_}});
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return std::nullopt;
    }
    return std::move(*child);
  }
  // The next line the watcher prints, read as JSON.
  static nlohmann::json nextChange(ChildProcess& watcher) {
    const std::optional<std::string> line = watcher.ReadLine(kDeadline);
    EXPECT_TRUE(line.has_value()) << watcher.errText();
    nlohmann::json change = nlohmann::json::parse(line.value_or(""), nullptr, false);
    EXPECT_TRUE(change.is_object()) << line.value_or("");
    return change;
  }
  static std::string described(const nlohmann::json& change) {
    return std::to_string(change.value("taskId", 0)) + " " + change.value("kind", "") + " " +
           change.value("status", "");
  }
};

TEST_F(WatchE2E, PrintsEachChangeOnceAndGoesOnAfterTheServiceRestarts) {
  auto firstRun = start();
  ASSERT_TRUE(firstRun.has_value());
  auto watcher = watch({"--json"});
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE(firstRun->WaitForErrorCount("changes after", 1, kDeadline)) << firstRun->errText();
  const std::string id = createTask();
  const nlohmann::json created = nextChange(*watcher);
  EXPECT_EQ(described(created), id + " created new");
  stop(*firstRun);
  EXPECT_TRUE(watcher->WaitForError("is not answering", kDeadline)) << watcher->errText();

  auto secondRun = start();
  ASSERT_TRUE(secondRun.has_value());
  EXPECT_EQ(call("POST", "/tasks/" + id + "/stop").status, 204);
  const nlohmann::json stopped = nextChange(*watcher);
  EXPECT_EQ(described(stopped), id + " status failure");
  EXPECT_GT(stopped.value("cursor", 0), created.value("cursor", 0));
  EXPECT_TRUE(watcher->WaitForError(
      "the service is back; resuming after cursor " + std::to_string(created.value("cursor", 0)), kDeadline))
      << watcher->errText();

  // A script that kept the first cursor picks up from there, filtered, as text.
  auto resumed = watch({"--from", std::to_string(created.value("cursor", 0)), "--status", "failure", "--utc"});
  ASSERT_TRUE(resumed.has_value());
  const std::optional<std::string> line = resumed->ReadLine(kDeadline);
  EXPECT_TRUE(
      std::regex_match(line.value_or(""), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ  task )" + id + " failure")))
      << line.value_or("");
  for (ChildProcess* child : {&*watcher, &*resumed}) {
    child->Signal(SIGTERM);
    (void)child->Wait(kDeadline);
  }
  stop(*secondRun);
}

TEST_F(WatchE2E, ACursorThisServiceNeverGaveEndsItWithTheApiErrorStatus) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  auto watcher = watch({"--from", "999"});
  ASSERT_TRUE(watcher.has_value());
  const ProcessResult ended = watcher->Wait(kDeadline);
  EXPECT_EQ(ended.exitCode, 3);
  EXPECT_NE(ended.err.find("the oldest available is 0"), std::string::npos) << ended.err;
  EXPECT_NE(ended.err.find("(HTTP 410)"), std::string::npos) << ended.err;
  stop(*service);
}

}  // namespace
}  // namespace kestrane::testing
