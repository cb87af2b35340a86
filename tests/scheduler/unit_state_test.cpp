// Exit codes and final statuses from a unit's properties, and the running test.
#include "scheduler/unit_state.h"

#include <gtest/gtest.h>

namespace kestrane::scheduler {
namespace {

// Runs tables of cases through two functions that read a unit's state. exitOutcome turns a main
// process's code, status, result and a version into an exit code and a final status, and
// mainProcessRunning reads three properties to tell whether that process still runs. Every
// expectation prints inputs of its row, so a failing case can be found in its table.
TEST(ExitOutcome, CodesAndStatusesForBothVersionClasses) {
  struct Case {
    std::int32_t code, status;
    std::string result;
    int version;
    std::int64_t exitCode;
    std::string finalStatus;
    bool unexpected = false;
  };
  // Code 1 keeps the status as exit code, code 2 negates it (15 gives -15), and code 3 gives -100
  // minus the status (11 gives -111) and is flagged as unexpected. A "timeout" result wins even
  // over exit code 0.
  const Case cases[] = {
      {1, 0, "success", 250, 0, "success"},
      {1, 3, "exit-code", 250, 3, "failure"},
      {2, 15, "signal", 250, -15, "stopped"},
      {2, 9, "signal", 230, -9, "timeout"},
      {2, 9, "signal", 250, -9, "stopped"},
      {1, 124, "exit-code", 230, 124, "timeout"},
      {1, 124, "exit-code", 250, 124, "failure"},
      {2, 15, "timeout", 250, -15, "timeout"},
      {1, 0, "timeout", 250, 0, "timeout"},
      {3, 11, "", 250, -111, "stopped", true},
      {3, 0, "", 250, -100, "stopped", true},
      // 236 has no native time-outs for transient units, so limitexec's 124 is a time-out.
      {1, 124, "exit-code", 236, 124, "timeout"},
      {1, 124, "exit-code", 237, 124, "failure"},
      {1, 124, "exit-code", 0, 124, "timeout"},
  };
  for (const Case& c : cases) {
    const ExitOutcome outcome = exitOutcome(c.code, c.status, c.result, c.version);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << c.code << "/" << c.status << " v" << c.version;
    EXPECT_EQ(models::TextOf(outcome.status), c.finalStatus) << c.code << "/" << c.status << " v" << c.version;
    EXPECT_EQ(outcome.unexpectedCode, c.unexpected) << c.code;
  }
}

TEST(MainProcessRunning, AnyOfCodeZeroRunningOrNoPid) {
  struct Case {
    std::int32_t code;
    std::string subState;
    std::uint32_t pid;
    bool running;
  };
  // The middle rows each change one input of the first, which proves that each condition is enough
  // alone.
  const Case cases[] = {{1, "exited", 42, false},
                        {0, "exited", 42, true},
                        {1, "running", 42, true},
                        {1, "exited", 0, true},
                        {2, "failed", 42, false}};
  for (const Case& c : cases) {
    const UnitProperties properties{{"ExecMainCode", c.code}, {"SubState", c.subState}, {"ExecMainPID", c.pid}};
    EXPECT_EQ(mainProcessRunning(properties), c.running) << c.code << " " << c.subState << " " << c.pid;
  }
}

}  // namespace
}  // namespace kestrane::scheduler
