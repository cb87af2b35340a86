// The kill -9 campaign: the kestrane binary runs a mixed load (task_mix.h) through its API
// against real systemd (the stand-in where it cannot boot) and is killed with SIGKILL at random
// moments, then started again on the same data directory, as a service manager would. After
// the last start the load ends, the clients finish their business and every promise is
// checked (outcome_check.h): no task answered 201 is lost, every task ends, no process of a
// task ran beside another and none ran twice, units that ran across a kill were adopted with
// their exit code and output, tag limits held, the database is intact and the garbage
// collector left no runtime directory without its task. A watcher follows the feed of changes
// through every kill: at the end its view of every task equals the store's, with no change
// seen twice and none missing.
//
// The default run is short (20 kills). A longer campaign:
//   KESTRANE_CRASH_KILLS=200 KESTRANE_CRASH_SEED=12345 ctest -R CrashCampaign --output-on-failure
// (the seed of every run is printed, so a failing run can be repeated with its seed; timing
// still differs from run to run).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "reliability/feed_watcher.h"
#include "reliability/load_driver.h"
#include "reliability/outcome_check.h"
#include "reliability/service_under_test.h"
#include "reliability/systemd_under_test.h"
#include "test_util.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::stoull(value);
}

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string Join(const std::vector<std::string>& lines, std::size_t max = 30) {
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < max; ++i) out += lines[i] + "\n";
  if (lines.size() > max) out += "... and " + std::to_string(lines.size() - max) + " more\n";
  return out;
}

TEST(CrashCampaign, KilledServiceLosesNoTaskRunsNoneTwiceAndEndsEveryOne) {
  const std::uint64_t kills = EnvNumber("KESTRANE_CRASH_KILLS", 20);
  const std::uint64_t seed = EnvNumber("KESTRANE_CRASH_SEED", std::random_device{}());
  std::cout << "crash campaign: seed " << seed << ", " << kills << " kills (KESTRANE_CRASH_SEED, KESTRANE_CRASH_KILLS)"
            << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  auto systemd = SystemdUnderTest::Shared();
  ASSERT_TRUE(systemd);
  TempDir dir;
  const std::string evidence = dir.str() + "/evidence";
  std::filesystem::create_directories(evidence);
  std::filesystem::permissions(evidence, std::filesystem::perms::all);  // units of real systemd run as lumoadm
  ServiceUnderTest service(dir.str(), StandInToolsDir(), ConcurrencyConfig());
  Ledger ledger;
  LoadDriver load(service, ledger, evidence, "c");

  ASSERT_TRUE(service.Start(systemd->address()));
  ASSERT_TRUE(service.WaitReady(60s)) << service.Log(1);
  ASSERT_EQ(service.Log(1).find("Config yaml"), std::string::npos) << "the configuration applies\n" << service.Log(1);
  load.Start(2, seed);
  FeedWatcher watcher(service);
  watcher.Start();
  std::vector<std::int64_t> killsNs;
  for (std::uint64_t k = 0; k < kills; ++k) {
    // Now and then a kill lands during start-up (adoption, retry of claimed tasks); the others
    // give the load a while with the service answering, however slow its start is on a busy
    // machine.
    const bool early = std::uniform_int_distribution<int>(0, 4)(rng) == 0;
    const auto pause =
        early ? std::uniform_int_distribution<int>(0, 150)(rng) : std::uniform_int_distribution<int>(300, 2500)(rng);
    if (!early) {
      ASSERT_TRUE(service.WaitReady(60s)) << service.Log(service.runs());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    killsNs.push_back(NowNs());
    ASSERT_TRUE(service.Kill());
    // Junk in the runtime root for the collector: a directory of no task, a file.
    std::filesystem::create_directories(service.dataDir() + "/runtime/" + std::to_string(900000000 + k));
    std::ofstream(service.dataDir() + "/runtime/junk" + std::to_string(k)) << "x";
    ASSERT_TRUE(service.Start(systemd->address()));
  }
  ASSERT_TRUE(service.WaitReady(60s)) << service.Log(service.runs());
  load.Stop();

  const bool settled = load.Settle(150s);
  // One more collection after the last junk was made and every task ended.
  const std::size_t collections = Count(service.Log(service.runs()), "GC has removed old tasks");
  for (int i = 0; i < 100 && Count(service.Log(service.runs()), "GC has removed old tasks") < collections + 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }

  // Units are unloaded once their completion is recorded; one that a kill left loaded is
  // unloaded by the next start.
  const std::optional<int> leftUnits = systemd->LoadedUnitsOnceNone("run-orvex-task-*", 10s);

  CheckOptions options;
  options.evidenceDir = evidence;
  options.killsNs = killsNs;
  const Outcome outcome = CheckOutcome(service, ledger.Snapshot(), options);
  watcher.Stop();
  EXPECT_TRUE(watcher.CatchUp()) << "the feed does not answer";
  const std::vector<std::string> feedProblems = watcher.Check();
  const ProcessResult stopped = service.Hangup();
  const std::string lastRun = service.Log(service.runs());
  EXPECT_EQ(stopped.exitCode, 0) << "signal " << stopped.signal << (stopped.timedOut ? ", timed out" : "") << "\n"
                                 << lastRun.substr(lastRun.size() > 6000 ? lastRun.size() - 6000 : 0);

  const Figures& f = outcome.figures;
  std::cout << "crash campaign: " << kills << " kills survived; tasks submitted " << f.submitted << ", answered 201 "
            << f.answered << ", stored " << f.stored << ", completed " << f.final << "; processes " << f.processes
            << ", unit runs " << f.runs << " (" << f.runsAcrossKills << " across a kill), start failures "
            << f.startFailures << "; duplicates " << f.duplicates << "; units left loaded "
            << (leftUnits ? std::to_string(*leftUnits) : "unknown") << "; the feed's watcher saw "
            << watcher.changesSeen() << " changes across " << watcher.restartsFollowed() << " restarts" << std::endl;
  RecordProperty("kills", static_cast<int>(kills));
  RecordProperty("submitted", static_cast<int>(f.submitted));
  RecordProperty("completed", static_cast<int>(f.final));
  RecordProperty("duplicates", static_cast<int>(f.duplicates));

  EXPECT_TRUE(settled) << "tasks did not end within 150 s";
  EXPECT_TRUE(outcome.problems.empty()) << "seed " << seed << "; " << outcome.problems.size() << " problems:\n"
                                        << Join(outcome.problems);
  EXPECT_EQ(f.duplicates, 0u);
  EXPECT_TRUE(feedProblems.empty()) << "seed " << seed << "; the feed's watcher found " << feedProblems.size()
                                    << " problems:\n"
                                    << Join(feedProblems);
  EXPECT_GT(f.answered, kills) << "the load kept going";
  if (kills >= 5) {
    EXPECT_GT(f.runsAcrossKills, 0u) << "some unit ran across a kill";
  }
  EXPECT_EQ(leftUnits, 0) << service.GrepLogs("unit", 20);
  EXPECT_EQ(IntegrityCheck(service.dataDir()), "ok");
  const auto orphans = OrphanRuntimeEntries(service.dataDir(), outcome.storedTaskIds);
  EXPECT_TRUE(orphans.empty()) << "runtime entries without their task:\n" << Join(orphans);
  if (HasFailure()) {
    std::set<std::string> shown;
    for (const std::string& problem : outcome.problems) {
      const std::string task = problem.substr(0, problem.find_first_of(" ("));
      if (!task.starts_with("task=") || shown.size() >= 4 || !shown.insert(task).second) continue;
      std::cout << "log lines of " << task << ":\n" << service.GrepLogs(task + " ") << std::endl;
    }
    std::cout << "error lines:\n" << service.GrepLogs("ERROR ", 40) << std::endl;
  }
}

}  // namespace
}  // namespace kestrane::testing
