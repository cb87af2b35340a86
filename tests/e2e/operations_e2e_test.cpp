// The operations routes of the real kestrane binary, running tasks as units of the stand-in
// systemd on a private bus: pausing the queue holds new tasks across a restart, resuming runs
// them; health names the queue's state; the timeline and the log name the client who asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "api_e2e_fixture.h"
#include "tools/private_bus.h"

namespace kestrane::testing {
namespace {

// The fixture and its test drive the service over its HTTP routes and check each step three ways:
// the answers, the stored task state and the log. SetUp prepares one bus that outlives both
// service runs in the test, so the second start sees the same surroundings as the first. The
// helpers turn answers into JSON, ids, statuses and a pass counter, which the test uses to tell
// "not claimed" from "not yet looked at".
class OperationsE2E : public ApiE2E {
 protected:
  void SetUp() override {
    ApiE2E::SetUp();
    auto bus = PrivateBus::Start("252");
    // A fatal failure in SetUp keeps the test body from running, so startOnBus can dereference
    // bus_ without a check.
    ASSERT_TRUE(bus.has_value()) << bus.error().message;
    bus_ = std::move(*bus);
    writeConfig("tools: {dir: " + StandInToolsDir() + "}\n");
  }

  std::optional<ChildProcess> startOnBus() { return start(bus_->Env()); }

  nlohmann::json json(const HttpAnswer& answer) {
    // With exceptions off, a body that is not JSON gives a discarded value, and the failure below
    // prints that body.
    auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer.body;
    return parsed;
  }

  std::int64_t create() {
    const HttpAnswer created = call("POST", "/tasks", {"Content-Type: application/json"},
                                    R"({"cmd":["/bin/true"],"description":"paused","requestorId":"ops-e2e"})");
    EXPECT_EQ(created.status, 201) << created.body;
    return json(created).value("id", std::int64_t{0});
  }

  // Claiming passes the task loop has run, as /metrics counts them.
  std::int64_t claimPasses() {
    const std::string text = call("GET", "/metrics").body;
    // The leading newline ties the match to the start of a line, so "# HELP" and "# TYPE" lines
    // naming the metric don't match. The trailing space accepts only a sample without labels:
    // "..._count 7" yields 7.
    const std::string name = "\nkestrane_claim_pass_duration_seconds_count ";
    const std::size_t at = text.find(name);
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size()));
  }

  std::string statusOf(std::int64_t id) {
    return json(call("GET", "/tasks/" + std::to_string(id))).value("status", "");
  }

  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(OperationsE2E, APausedQueueKeepsTasksWaitingAcrossARestartUntilResumed) {
  std::vector<std::int64_t> ids;
  {
    // This scope ends the first run before the second starts; only the ids are carried over.
    auto service = startOnBus();
    ASSERT_TRUE(service);
    const HttpAnswer answer = call("POST", "/queue/pause");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"claiming\":\"paused\",\"changed\":true}\n");
    ASSERT_TRUE(
        service->WaitForError(" Claiming paused: waiting tasks stay waiting until the queue is resumed", kDeadline));
    // The baseline for the wait below: if it is 4, the loop ends once /metrics reads 5 or more, or
    // at the deadline.
    const std::int64_t passesBefore = claimPasses();
    ids = {create(), create()};
    // Each create wakes the task loop: once a pass has run since, the tasks were not claimed.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (claimPasses() <= passesBefore && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The loop can also end by timeout, so the counter is read again before "new" is taken as
    // proof of anything.
    ASSERT_GT(claimPasses(), passesBefore) << "no claiming pass ran after the creates";
    for (std::int64_t id : ids) EXPECT_EQ(statusOf(id), "new");
    stop(*service);
  }

  auto service = startOnBus();
  ASSERT_TRUE(service);
  // Nobody has paused this second process, so the line can only come from state kept across the
  // restart.
  EXPECT_NE(service->errText().find("Claiming paused: waiting tasks stay waiting"), std::string::npos)
      << "the start-up says that the queue is paused:\n"
      << service->errText();
  const nlohmann::json health = json(call("GET", "/healthz"));
  EXPECT_EQ(health["claiming"], "paused") << health;
  // A paused queue is reported apart from the checks, which stay "ok".
  EXPECT_EQ(health["checks"], nlohmann::json({{"store", "ok"}, {"bus", "ok"}})) << health;
  for (std::int64_t id : ids) {
    EXPECT_EQ(statusOf(id), "new");
    const nlohmann::json timeline = json(call("GET", "/tasks/" + std::to_string(id) + "/events"));
    EXPECT_EQ(timeline["waiting"], "claiming is paused (POST /queue/resume ends the pause)") << timeline;
  }

  // The kernel's name for this test process, which is the client the service should report as the
  // peer.
  std::string ownName;
  std::getline(std::ifstream("/proc/self/comm"), ownName);
  HttpAnswer answer = call("POST", "/queue/resume");
  EXPECT_EQ(answer.status, 200);
  // "changed" being true confirms that the queue was still paused until this call.
  EXPECT_EQ(answer.body, "{\"claiming\":\"running\",\"changed\":true}\n");
  // Waits for one such line per task, two here, before any status is read.
  EXPECT_TRUE(service->WaitForErrorCount(" Finished with exit code 0 and 'success' status", ids.size(), kDeadline))
      << service->errText();
  for (std::int64_t id : ids) {
    EXPECT_EQ(statusOf(id), "success");
    const nlohmann::json timeline = json(call("GET", "/tasks/" + std::to_string(id) + "/events"));
    std::vector<std::string> kinds;
    for (const auto& event : timeline["events"]) kinds.push_back(event["kind"]);
    // The whole list is compared, so a repeated try or a reordered event fails too.
    EXPECT_EQ(kinds, (std::vector<std::string>{"created", "claimed", "try_created", "processing", "try_started",
                                               "try_success", "success"}))
        << timeline;
    EXPECT_FALSE(timeline.contains("waiting"));
    // This test created the task over the socket; what the service did by itself names nobody.
    const nlohmann::json self = {{"uid", ::getuid()}, {"pid", ::getpid()}, {"name", ownName}};
    EXPECT_EQ(timeline["events"][0]["peer"], self) << timeline;
    for (std::size_t i = 1; i < timeline["events"].size(); ++i) EXPECT_FALSE(timeline["events"][i].contains("peer"));
  }
  EXPECT_EQ(json(call("GET", "/healthz"))["claiming"], "running");
  // The log is taken from stop, after the service has been told to end.
  const std::string log = stop(*service);
  EXPECT_NE(log.find(" Claiming resumed\n"), std::string::npos);
  EXPECT_NE(log.find(fmt::format(" API: Claiming resume requested by peer uid={} pid={} name={}\n", ::getuid(),
                                 ::getpid(), ownName)),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kestrane::testing
