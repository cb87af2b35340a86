#include "reliability/task_mix.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"

namespace kestrane::testing {

const char* KindName(TaskKind kind) {
  switch (kind) {
    case TaskKind::kShort:
      return "short";
    case TaskKind::kFailing:
      return "failing";
    case TaskKind::kLong:
      return "long";
    case TaskKind::kTimeout:
      return "timeout";
    case TaskKind::kStopped:
      return "stopped";
    case TaskKind::kRetried:
      return "retried";
  }
  return "?";
}

std::string ConcurrencyConfig() {
  return "concurrency: {limits: {total: " + std::to_string(kTotalLimit) + "}, tags: {pair: 2, grp_*: 2}}\n";
}

PlannedTask RandomTask(std::mt19937_64& rng, const std::string& prefix, int sequence) {
  PlannedTask task;
  task.key = prefix + std::to_string(sequence);
  // Weights: mostly short and long runs, some of every other kind.
  static constexpr TaskKind kKinds[] = {TaskKind::kShort,   TaskKind::kShort,   TaskKind::kShort,
                                        TaskKind::kLong,    TaskKind::kLong,    TaskKind::kFailing,
                                        TaskKind::kTimeout, TaskKind::kStopped, TaskKind::kRetried};
  task.kind = kKinds[std::uniform_int_distribution<std::size_t>(0, std::size(kKinds) - 1)(rng)];
  static const std::vector<std::vector<std::string>> kTagSets = {
      {}, {}, {}, {"solo_0"}, {"solo_1"}, {"pair"}, {"grp_a"}, {"grp_b"}, {"pair", "grp_a"}, {"pair", "solo_1"}};
  task.tags = kTagSets[std::uniform_int_distribution<std::size_t>(0, kTagSets.size() - 1)(rng)];
  if (std::uniform_int_distribution<int>(0, 3)(rng) != 0) task.stdin = "stdin of " + task.key + "\n";
  switch (task.kind) {
    case TaskKind::kLong:
      task.sleepSeconds = std::uniform_int_distribution<int>(2, 3)(rng);
      break;
    case TaskKind::kTimeout:
      task.sleepSeconds = 6;
      task.timeout = 1;
      break;
    case TaskKind::kStopped:
      task.sleepSeconds = 8;
      break;
    default:
      break;
  }
  return task;
}

std::string EvidencePath(const std::string& evidenceDir, const std::string& key) {
  return evidenceDir + "/" + key + ".log";
}

namespace {

// The run's shell script. The sleep runs in the background so that a SIGTERM (a stop or the
// time-out) reaches the trap at once; the trap records the end and dies of the same signal.
std::string Script(const PlannedTask& task, const std::string& evidenceDir) {
  const std::string log = EvidencePath(evidenceDir, task.key);
  // Times come from bash's EPOCHREALTIME, without a fork: systemd sends a stop's SIGTERM to
  // every process of the unit, also to one forked by the trap while it signals.
  std::string s = "L='" + log + "'\n";
  s += "now() { t=${EPOCHREALTIME/./}000; }\n";
  s += "now; echo \"start $$ $t\" >> \"$L\"\n";
  s += "trap 'now; echo \"end $$ $t term\" >> \"$L\"; trap - TERM; kill -TERM $$' TERM\n";
  s += "cat\n";
  s += "echo \"env=$RELIABILITY_KEY\"\n";
  if (task.sleepSeconds > 0) s += "sleep " + std::to_string(task.sleepSeconds) + " & wait $!\n";
  switch (task.kind) {
    case TaskKind::kFailing:
      s += "c=3\n";
      break;
    case TaskKind::kRetried:
      s += "if [ \"$(grep -c '^start' \"$L\")\" -ge 2 ]; then c=0; else c=3; fi\n";
      break;
    default:
      s += "c=0\n";
      break;
  }
  s += "now; echo \"end $$ $t exit $c\" >> \"$L\"\n";
  s += "exit $c\n";
  return s;
}

}  // namespace

std::string CreateBody(const PlannedTask& task, const std::string& evidenceDir) {
  nlohmann::json body;
  body["cmd"] = {"/bin/bash", "-c", Script(task, evidenceDir)};
  body["description"] = "reliability " + task.key + " " + KindName(task.kind);
  body["requestorId"] = "reliability-" + task.key;
  body["env"] = {{"RELIABILITY_KEY", task.key}};
  if (!task.tags.empty()) body["concurrencyRules"] = task.tags;
  if (task.stdin) body["stdin"] = common::EncodeBase64(*task.stdin);
  if (task.timeout) body["timeout"] = *task.timeout;
  return body.dump();
}

std::string ExpectedStdout(const PlannedTask& task) { return task.stdin.value_or("") + "env=" + task.key + "\n"; }

}  // namespace kestrane::testing
