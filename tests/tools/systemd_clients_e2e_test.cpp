// systemd's own clients, systemd-run and systemctl, against the stand-in `unithost --version
// 252`, with the expected results checked against real systemd as well where it boots here.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "common/child_process.h"
#include "test_util.h"
#include "tools/private_bus.h"
#include "tools/real_systemd.h"

namespace kestrane::testing {
namespace {

// One manager and how to run a systemd client against it.
struct Manager {
  // Goes into the trace, so a failure tells which manager disagreed.
  std::string name;
  std::function<ProcessResult(const std::vector<std::string>&)> run;
};

class SystemdClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "systemd's clients run in a mount namespace of their own, which needs root";
    auto bus = PrivateBus::Start("252");
    ASSERT_OK(bus);
    bus_ = std::move(*bus);
    // bus_ is read when the client runs, not when the lambda is made, so it has to stay in place
    // for the whole test.
    managers_.push_back({"stand-in", [this](const std::vector<std::string>& argv) {
                           return RunTool(AsIfSystemdWereInit(argv), bus_->Env());
                         }});
    // The shared instance is a static that outlives the fixture, so the lambda below may hold a
    // reference to it.
    RealSystemd& sd = RealSystemd::Shared();
    if (sd.available()) {
      managers_.push_back(
          {"real systemd", [&sd](const std::vector<std::string>& argv) { return RunTool(sd.Inside(argv)); }});
    } else if (!sd.refused()) {
      ADD_FAILURE() << "real systemd did not boot: " << sd.problem();
    }
  }

  std::unique_ptr<PrivateBus> bus_;
  std::vector<Manager> managers_;
};

TEST_F(SystemdClients, SystemdRunWaitReportsTheResultAndExitsWithTheServicesStatus) {
  struct Case {
    // May begin with systemd-run's own options, as the RuntimeMaxSec case does. In the kill case
    // the manager turns "$$$$" into "$$", which the shell then reads as its own PID.
    std::vector<std::string> args;
    // The service's own status when it exited (3 gives 3), 255 when a signal killed it and 1 when
    // the runtime limit ended it.
    int exitCode;
    std::string report;  // what systemd-run prints once the unit ended
  } cases[] = {
      {{"/bin/sh", "-c", "exit 0"},
       0,
       "Finished with result: success\nMain processes terminated with: code=exited/status=0\n"},
      {{"/bin/sh", "-c", "exit 3"},
       3,
       "Finished with result: exit-code\nMain processes terminated with: code=exited/status=3\n"},
      {{"/bin/sh", "-c", "kill -KILL $$$$"},
       255,
       "Finished with result: signal\nMain processes terminated with: code=killed/status=KILL\n"},
      {{"-p", "RuntimeMaxSec=300ms", "/bin/sleep", "1000"},
       1,
       "Finished with result: timeout\nMain processes terminated with: code=killed/status=TERM\n"},
  };
  for (const Manager& manager : managers_) {
    // Starts again at 0 for the next manager, which has a separate set of units.
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(manager.name + ": " + c.args.back());
      std::vector<std::string> argv{"systemd-run", "--wait", "--unit", "waited-" + std::to_string(n++)};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const ProcessResult r = manager.run(argv);
      EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
      // Then "Service runtime" and the resources used, where the manager knows them.
      EXPECT_TRUE(r.err.starts_with("Running as unit: " + argv[3] + ".service\n" + c.report)) << r.err;
    }
  }
}

TEST_F(SystemdClients, SystemctlListsShowsStopsAndResetsUnits) {
  for (const Manager& manager : managers_) {
    SCOPED_TRACE(manager.name);
    const auto systemctl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "systemctl");
      args.push_back("--no-pager");
      return manager.run(args);
    };
    // Without --wait, systemd-run returns after the start job. Both calls therefore give 0,
    // although "broken" goes on to exit with 4.
    ASSERT_EQ(manager.run({"systemd-run", "--remain-after-exit", "--unit", "listed", "/bin/sleep", "1000"}).exitCode,
              0);
    ASSERT_EQ(manager.run({"systemd-run", "--unit", "broken", "/bin/sh", "-c", "exit 4"}).exitCode, 0);

    // The pattern that matches nothing adds neither a line nor an error.
    ProcessResult r =
        systemctl({"list-units", "--all", "--plain", "--no-legend", "listed.service", "nothing-*.service"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "listed.service loaded active running /bin/sleep 1000\n");
    EXPECT_EQ(r.err, "");

    // --lines=0 leaves log lines out, so the text depends on the unit's state alone.
    r = systemctl({"status", "--lines=0", "listed.service"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("● listed.service - /bin/sleep 1000\n")) << r.out;
    EXPECT_NE(r.out.find("Active: active (running)"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");

    r = systemctl({"stop", "listed.service"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");

    r = systemctl({"show", "--property=ActiveState,Result", "broken.service"});
    // The properties do not come in the order asked for: Result is printed before ActiveState.
    EXPECT_EQ(r.out, "Result=exit-code\nActiveState=failed\n");
    r = systemctl({"status", "--lines=0", "broken.service"});
    // systemctl status gives 3 for a unit that is not active. The failed unit is still loaded here
    // and stays so until reset-failed.
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.out.find("Active: failed (Result: exit-code)"), std::string::npos) << r.out;
    r = systemctl({"reset-failed", "broken.service"});
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // Both names are gone for different reasons: "listed" ended cleanly on stop, "broken" needed
    // the reset. The empty list also leaves a shared manager without these units.
    r = systemctl({"list-units", "--all", "--plain", "--no-legend", "listed.service", "broken.service"});
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kestrane::testing
