// The load of the reliability tests: the kinds of task a client submits (short and long
// commands, failures, time-outs, stops, retries, concurrency tags), the shell command of each,
// which leaves evidence of every run in a per-task file of a shared directory, and the create
// body. Test-only; pure functions over values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kestrane::testing {

enum class TaskKind {
  kShort,    // exits 0 at once
  kFailing,  // exits 3 at once
  kLong,     // sleeps 2-3 s, exits 0
  kTimeout,  // sleeps past its 1 s time-out
  kStopped,  // sleeps 8 s; the client stops it while it runs
  kRetried,  // exits 3 on its first run, 0 on later runs; the client retries it after a failure
};

const char* KindName(TaskKind kind);

struct PlannedTask {
  std::string key;  // unique per campaign; names the evidence file and appears in the description
  TaskKind kind = TaskKind::kShort;
  std::vector<std::string> tags;
  std::optional<std::string> stdin;  // absent: the create has no stdin member
  int sleepSeconds = 0;
  std::optional<std::int64_t> timeout;
};

// The tags and their limits in the configuration the tests run with; a tag "solo_N" has no
// rule and therefore the limit 1. No task carries two tags that one rule matches.
inline constexpr int kTotalLimit = 6;
std::string ConcurrencyConfig();

// A random task of the mix, keyed "<prefix><sequence>".
PlannedTask RandomTask(std::mt19937_64& rng, const std::string& prefix, int sequence);

// The evidence file of a task: each run appends "start <pid> <ns>" first and, as it ends,
// "end <pid> <ns> exit <code>" or, when it is terminated (stop, time-out), "end <pid> <ns> term".
std::string EvidencePath(const std::string& evidenceDir, const std::string& key);

// The JSON body of POST /tasks.
std::string CreateBody(const PlannedTask& task, const std::string& evidenceDir);

// What the command writes to its standard output: its standard input, then "env=<key>\n".
std::string ExpectedStdout(const PlannedTask& task);

}  // namespace kestrane::testing
