// The runs of task commands as their own evidence files tell them (task_mix.h), and the checks
// made on them: runs of one task never overlap, and no concurrency rule ever had more running
// units than its limit. Test-only; pure functions over values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::testing {

struct UnitRun {
  std::int64_t pid = 0;
  std::int64_t startNs = 0;
  std::optional<std::int64_t> endNs;  // absent: the run never recorded its end
  std::optional<int> exitCode;        // set when the run exited by itself
  bool terminated = false;            // ended by SIGTERM (stop, time-out)
};

// The runs of one evidence file, in the order they started; malformed lines are reported in
// `problems`.
std::vector<UnitRun> ParseRuns(const std::string& text, std::vector<std::string>& problems);

// One unit's running time, attributed to its task and tags.
struct RunInterval {
  std::int64_t taskId = 0;
  std::vector<std::string> tags;
  std::int64_t beginNs = 0;
  std::int64_t endNs = 0;
};

// A limit rule: `tag` matches equal tags, or every tag with its prefix when it ends in "*".
struct LimitRule {
  std::string tag;
  int limit = 0;
};

// The rules of ConcurrencyConfig() that the mix's tags meet, plus limit 1 for each tag of
// `intervals` that no rule matches, plus "__TOTAL__" (every task).
std::vector<LimitRule> EffectiveRules(const std::vector<RunInterval>& intervals);

// One line per moment at which more intervals matching a rule were running than its limit,
// and per pair of overlapping intervals of one task. An interval ending exactly when another
// begins does not overlap it.
std::vector<std::string> OverlapsWithinTasks(const std::vector<RunInterval>& intervals);
std::vector<std::string> LimitViolations(const std::vector<RunInterval>& intervals,
                                         const std::vector<LimitRule>& rules);

}  // namespace kestrane::testing
