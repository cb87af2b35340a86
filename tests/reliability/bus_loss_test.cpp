// The bus going away under load: the bus daemon, or systemd itself, is killed while tasks run
// (real systemd and the stand-in). The service logs the fatal line and exits with status 1;
// the test then plays the service manager: it brings bus and systemd back and starts the
// service again on the same data directory, which resumes and completes everything. With real
// systemd's bus daemon killed the units live on and are adopted with their exit codes; with
// systemd killed its units die with it, and "complete" means their processes end "stopped",
// their tasks "failure", and nothing is lost or left running.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <regex>
#include <thread>

#include "reliability/load_driver.h"
#include "reliability/outcome_check.h"
#include "reliability/service_under_test.h"
#include "reliability/systemd_under_test.h"
#include "test_util.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

enum class Fault { kBusDaemon, kSystemd };

struct Case {
  Fault fault;
  SystemdUnderTest::Kind kind;
};

std::string Name(const Case& c) {
  return std::string(c.fault == Fault::kBusDaemon ? "BusDaemon" : "Systemd") +
         (c.kind == SystemdUnderTest::Kind::kReal ? "Real" : "StandIn");
}

void PrintTo(const Case& c, std::ostream* os) { *os << Name(c); }

class BusLoss : public ::testing::TestWithParam<Case> {};

// True once at least `count` tasks are "processing" (30 s at most).
bool WaitProcessing(const ServiceUnderTest& service, std::size_t count) {
  for (int i = 0; i < 300; ++i) {
    if (auto statuses = TaskStatuses(service)) {
      const auto running =
          std::count_if(statuses->begin(), statuses->end(), [](const auto& s) { return s.second == "processing"; });
      if (static_cast<std::size_t>(running) >= count) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_P(BusLoss, ServiceExitsWithTheFatalLineAndARestartCompletesEverything) {
  const Case c = GetParam();
  auto systemd = SystemdUnderTest::Own(c.kind);
  if (!systemd) {
    if (HasFailure()) return;
    GTEST_SKIP() << "real systemd is unavailable here";
  }
  TempDir dir;
  const std::string evidence = dir.str() + "/evidence";
  std::filesystem::create_directories(evidence);
  std::filesystem::permissions(evidence, std::filesystem::perms::all);
  ServiceUnderTest service(dir.str(), StandInToolsDir(), ConcurrencyConfig());
  Ledger ledger;
  LoadDriver load(service, ledger, evidence, "b");

  ASSERT_TRUE(service.Start(systemd->address()));
  ASSERT_TRUE(service.WaitReady(60s)) << service.Log(1);
  for (int i = 0; i < 3; ++i) load.Submit(TaskKind::kLong);
  load.Submit(TaskKind::kShort);
  load.Start(1, 42);
  ASSERT_TRUE(WaitProcessing(service, 2)) << service.Log(1);

  const std::int64_t faultNs = NowNs();
  ASSERT_TRUE(c.fault == Fault::kBusDaemon ? systemd->KillBusDaemon() : systemd->KillSystemd());
  const ProcessResult ended = service.WaitExit(60s);
  load.Stop();
  const std::string log = service.Log(1);
  EXPECT_EQ(ended.exitCode, 1) << "signal " << ended.signal << "\n" << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)ERROR [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                "kestrane exits to restart due to dbus error: dbus: connection "
                                                "closed by user\n")))
      << log;

  ASSERT_TRUE(systemd->Restore());
  const bool unitsDied = c.fault == Fault::kSystemd || !systemd->real();
  const std::int64_t restoredNs = NowNs();
  ASSERT_TRUE(service.Start(systemd->address()));
  ASSERT_TRUE(service.WaitReady(60s)) << service.Log(2);
  const std::size_t before = ledger.size();
  load.Submit(TaskKind::kShort);
  load.Submit(TaskKind::kLong);
  EXPECT_TRUE(load.Settle(120s)) << service.Log(2);

  CheckOptions options;
  options.evidenceDir = evidence;
  options.killsNs = {faultNs};
  if (unitsDied) options.unitsDiedNs = restoredNs;
  const Outcome outcome = CheckOutcome(service, ledger.Snapshot(), options);
  const auto statuses = TaskStatuses(service);
  EXPECT_EQ(systemd->LoadedUnitsOnceNone("run-orvex-task-*", 10s), 0) << "every unit was unloaded";
  const ProcessResult stopped = service.Hangup();
  EXPECT_EQ(stopped.exitCode, 0) << "signal " << stopped.signal << (stopped.timedOut ? ", timed out" : "") << "\n"
                                 << service.Log(2).substr(service.Log(2).size() > 6000 ? service.Log(2).size() - 6000
                                                                                       : 0);

  std::string problems;
  for (const std::string& p : outcome.problems) problems += p + "\n";
  EXPECT_TRUE(outcome.problems.empty()) << problems << "\nfirst run:\n" << log << "\nsecond run:\n" << service.Log(2);
  EXPECT_EQ(outcome.figures.duplicates, 0u);
  ASSERT_TRUE(statuses);
  // The tasks submitted after the restart ran normally.
  const std::vector<Submission> all = ledger.Snapshot();
  for (std::size_t i = before; i < all.size(); ++i) {
    ASSERT_TRUE(all[i].id) << all[i].task.key;
    auto status =
        std::find_if(statuses->begin(), statuses->end(), [&](const auto& s) { return s.first == *all[i].id; });
    ASSERT_NE(status, statuses->end());
    EXPECT_EQ(status->second, "success") << all[i].task.key;
  }
  // Units that outlived the bus were adopted: their exit codes are recorded (checked above);
  // here that such runs existed at all.
  if (!unitsDied) {
    EXPECT_GT(outcome.figures.runsAcrossKills, 0u);
  }
  std::cout << "bus loss: tasks submitted " << outcome.figures.submitted << ", completed " << outcome.figures.final
            << ", runs across the fault " << outcome.figures.runsAcrossKills << ", start failures "
            << outcome.figures.startFailures << ", duplicates " << outcome.figures.duplicates << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Faults, BusLoss,
                         ::testing::Values(Case{Fault::kBusDaemon, SystemdUnderTest::Kind::kReal},
                                           Case{Fault::kSystemd, SystemdUnderTest::Kind::kReal},
                                           Case{Fault::kBusDaemon, SystemdUnderTest::Kind::kStandIn},
                                           Case{Fault::kSystemd, SystemdUnderTest::Kind::kStandIn}),
                         [](const auto& info) { return Name(info.param); });

}  // namespace
}  // namespace kestrane::testing
