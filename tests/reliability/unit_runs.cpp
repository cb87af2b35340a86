/*
 * Turns the evidence text of task commands into runs and checks running times against the
 * concurrency rules. ParseRuns yields the runs of one file; the caller combines runs with task ids
 * and tags into RunIntervals. EffectiveRules derives the rules from those intervals, and
 * LimitViolations takes both. The two checks return readable lines, and an empty result means that
 * nothing was found.
 */
#include "reliability/unit_runs.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "reliability/task_mix.h"

namespace kestrane::testing {

std::vector<UnitRun> ParseRuns(const std::string& text, std::vector<std::string>& problems) {
  std::vector<UnitRun> runs;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string what, how;
    std::int64_t pid = 0, ns = 0;
    if (!(words >> what >> pid >> ns)) {
      problems.push_back("malformed evidence line: " + line);
      continue;
    }
    if (what == "start") {
      UnitRun run;
      run.pid = pid;
      run.startNs = ns;
      runs.push_back(run);
      continue;
    }
    // Searches from the newest run back and skips closed ones, so a reused pid is matched
    // correctly: after "start 7 100", "end 7 200 exit 0", "start 7 300", the line "end 7 400 term"
    // closes the second run.
    auto run = std::find_if(runs.rbegin(), runs.rend(), [&](const UnitRun& r) { return r.pid == pid && !r.endNs; });
    if (what != "end" || run == runs.rend() || !(words >> how)) {
      problems.push_back("evidence line without its start: " + line);
      continue;
    }
    // Set before the rest of the line is judged: a run with an unreadable ending counts as ended,
    // with neither exit code nor termination, and the line is reported.
    run->endNs = ns;
    int code = 0;
    if (how == "exit" && words >> code) {
      run->exitCode = code;
    } else if (how == "term") {
      run->terminated = true;
    } else {
      problems.push_back("malformed evidence line: " + line);
    }
  }
  return runs;
}

namespace {

bool Matches(const LimitRule& rule, const std::string& tag) {
  // "grp_*" is cut to "grp_" and so takes "grp_a" and "grp_b".
  if (!rule.tag.empty() && rule.tag.back() == '*') return tag.starts_with(rule.tag.substr(0, rule.tag.size() - 1));
  return tag == rule.tag;
}

constexpr const char* kTotal = "__TOTAL__";

}  // namespace

std::vector<LimitRule> EffectiveRules(const std::vector<RunInterval>& intervals) {
  // The first two limits repeat the text in ConcurrencyConfig(), so change them together; the
  // total comes from the shared constant.
  std::vector<LimitRule> rules = {{"pair", 2}, {"grp_*", 2}, {kTotal, kTotalLimit}};
  // A set, so that a tag carried by many intervals gets just one rule.
  std::set<std::string> unruled;
  for (const RunInterval& interval : intervals) {
    for (const std::string& tag : interval.tags) {
      if (std::none_of(rules.begin(), rules.end(), [&](const LimitRule& r) { return Matches(r, tag); })) {
        unruled.insert(tag);
      }
    }
  }
  for (const std::string& tag : unruled) rules.push_back({tag, 1});
  return rules;
}

std::vector<std::string> OverlapsWithinTasks(const std::vector<RunInterval>& intervals) {
  std::map<std::int64_t, std::vector<const RunInterval*>> byTask;
  for (const RunInterval& interval : intervals) byTask[interval.taskId].push_back(&interval);
  std::vector<std::string> found;
  for (auto& [taskId, runs] : byTask) {
    std::sort(runs.begin(), runs.end(), [](auto* a, auto* b) { return a->beginNs < b->beginNs; });
    // Comparing neighbours is enough to notice any overlap: if a later run begins before run i
    // ends, so does run i + 1, as the runs are sorted by begin.
    for (std::size_t i = 1; i < runs.size(); ++i) {
      if (runs[i]->beginNs < runs[i - 1]->endNs) {
        found.push_back(fmt::format("task={} has two units running at once: [{}, {}] and [{}, {}]", taskId,
                                    runs[i - 1]->beginNs, runs[i - 1]->endNs, runs[i]->beginNs, runs[i]->endNs));
      }
    }
  }
  return found;
}

std::vector<std::string> LimitViolations(const std::vector<RunInterval>& intervals,
                                         const std::vector<LimitRule>& rules) {
  std::vector<std::string> found;
  for (const LimitRule& rule : rules) {
    // +1 at a begin, -1 at an end; at equal times ends come first.
    std::vector<std::pair<std::int64_t, int>> events;
    for (const RunInterval& interval : intervals) {
      const bool counted = rule.tag == kTotal || std::any_of(interval.tags.begin(), interval.tags.end(),
                                                             [&](const std::string& t) { return Matches(rule, t); });
      if (!counted) continue;
      events.emplace_back(interval.beginNs, +1);
      events.emplace_back(interval.endNs, -1);
    }
    // Pairs sort by time and then by delta, which puts -1 before +1. With limit 1, the intervals
    // [0, 10] and [10, 20] count 1, 0, 1, 0 and break nothing.
    std::sort(events.begin(), events.end());
    int running = 0;
    for (const auto& [ns, delta] : events) {
      running += delta;
      // Tested after every event, ends included: with limit 2, four overlapping units count 1, 2,
      // 3, 4, 3, 2, 1, 0 and give three lines.
      if (running > rule.limit) {
        found.push_back(fmt::format("{} units with tag rule '{}' (limit {}) were running at {}", running, rule.tag,
                                    rule.limit, ns));
      }
    }
  }
  return found;
}

}  // namespace kestrane::testing
