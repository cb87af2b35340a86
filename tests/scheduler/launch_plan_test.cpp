// unitspawn's argument vector for every version class, the description and the masking of
// environment values in logged vectors.
#include "scheduler/launch_plan.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrane::scheduler {
namespace {

using namespace std::chrono_literals;
using Words = std::vector<std::string>;

// The vector split into what the launch form fixes: the leading options, the unordered
// "--setenv" and "-p" pairs, and the command that follows them.
struct Parts {
  // Exactly eight words for a full vector, kept in order because their sequence is compared; a
  // shorter vector gives fewer.
  Words head;
  // Sets make the comparison independent of the order in which pairs were emitted. They also
  // collapse duplicates, so a pair given twice looks the same as one given once.
  std::set<std::string> setenv, properties;
  Words command;
};

// Works by position, not by parsing: eight leading words, then two-word pairs for as long as they
// are recognised, then the rest as the command. An option added to or dropped from the front
// shifts everything after it, so the 8 and the expected head must change together.
Parts split(const Words& args) {
  Parts parts;
  std::size_t i = 0;
  for (; i < args.size() && i < 8; ++i) parts.head.push_back(args[i]);
  // The bound i + 1 keeps the value lookup inside the vector; a lone last word is left for the
  // command.
  for (; i + 1 < args.size(); i += 2) {
    if (args[i] == "--setenv") {
      parts.setenv.insert(args[i + 1]);
    } else if (args[i] == "-p") {
      parts.properties.insert(args[i + 1]);
    } else {
      // The first word that is neither option starts the command, so a "-p" belonging to the
      // command itself is not taken for a property.
      break;
    }
  }
  parts.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parts;
}

// The dollar in the second word makes the doubling visible in each expected command, and the
// single variable keeps the environment checks to one pair.
models::Task sampleTask() {
  models::Task task;
  task.ID = 12;
  task.Cmd = Words{"/bin/echo", "a$b"};
  task.Env = std::map<std::string, std::string>{{"X", "1"}};
  task.Description = "echo";
  task.RequestorID = "trace-9";
  return task;
}

// Only the version varies between callers. The 20 minutes and 15 seconds reappear as "20m0s" and
// "15s" in properties, and as "1200.0" and "15.0" in limitexec options.
LaunchInput sampleInput(int version) {
  LaunchInput in;
  in.processId = 40;
  in.systemdVersion = version;
  in.execution = 20min;
  in.stop = 15s;
  in.limitexecPath = "/tools/limitexec";
  in.stdinPath = "/r/12/stdin.txt";
  in.stdoutPath = "/r/12/40/stdout.txt";
  in.stderrPath = "/r/12/40/stderr.txt";
  in.envPath = "/r/12/env.txt";
  return in;
}

TEST(LaunchPlan, VectorForEveryVersionClass) {
  const Words head{"--remain-after-exit",
                   "--quiet",
                   "--unit",
                   "run-orvex-task-40.service",
                   "--description",
                   "Orvex task: echo (task=12 process=40 trace=trace-9)",
                   "--uid",
                   "lumoadm"};
  // Expected from version 237 on; below that the same two limits move into the limitexec options.
  const std::set<std::string> native{"RuntimeMaxSec=20m0s", "TimeoutStopSec=15s"};
  // Expected from version 240 on; below that the same three paths are passed to limitexec, without
  // the "file:" prefix.
  const std::set<std::string> streams{"StandardInput=file:/r/12/stdin.txt", "StandardOutput=file:/r/12/40/stdout.txt",
                                      "StandardError=file:/r/12/40/stderr.txt"};
  const Words limits{"--timeout", "1200.0", "--stop-timeout", "15.0"};
  const Words files{"--stdin", "/r/12/stdin.txt", "--stdout", "/r/12/40/stdout.txt", "--stderr", "/r/12/40/stderr.txt"};
  auto join = [](std::initializer_list<Words> parts) {
    Words all;
    for (const Words& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  auto unite = [](std::initializer_list<std::set<std::string>> parts) {
    std::set<std::string> all;
    for (const auto& p : parts) all.insert(p.begin(), p.end());
    return all;
  };
  struct Case {
    int version;
    bool envFile;
    std::set<std::string> setenv, properties;
    Words command;
  };
  const std::set<std::string> envFile{"EnvironmentFile=/r/12/env.txt"};
  // Rows sit on both sides of the changes at 237 and 240. At 240 the command runs directly; at 239
  // limitexec returns to carry the streams, and at 236 it carries the limits too. At 227 the
  // variable travels as a "--setenv" pair instead of a file, and version 0 gives the same result
  // as 227.
  const Case cases[] = {
      {252, true, {}, unite({native, streams, envFile}), {"/bin/echo", "a$$b"}},
      {240, true, {}, unite({native, streams, envFile}), {"/bin/echo", "a$$b"}},
      {239, true, {}, unite({native, envFile}), join({{"/tools/limitexec"}, files, {"--", "/bin/echo", "a$$b"}})},
      {237, true, {}, unite({native, envFile}), join({{"/tools/limitexec"}, files, {"--", "/bin/echo", "a$$b"}})},
      {236, true, {}, envFile, join({{"/tools/limitexec"}, limits, files, {"--", "/bin/echo", "a$$b"}})},
      {235, true, {}, envFile, join({{"/tools/limitexec"}, limits, files, {"--", "/bin/echo", "a$$b"}})},
      {227, false, {"X=1"}, {}, join({{"/tools/limitexec"}, limits, files, {"--", "/bin/echo", "a$$b"}})},
      {0, false, {"X=1"}, {}, join({{"/tools/limitexec"}, limits, files, {"--", "/bin/echo", "a$$b"}})},
  };
  for (const Case& c : cases) {
    const LaunchPlan plan = buildLaunchPlan(sampleTask(), sampleInput(c.version));
    const Parts parts = split(plan.args);
    EXPECT_EQ(plan.unitName, "run-orvex-task-40.service");
    EXPECT_EQ(parts.head, head) << c.version;
    EXPECT_EQ(parts.setenv, c.setenv) << c.version;
    EXPECT_EQ(parts.properties, c.properties) << c.version;
    EXPECT_EQ(parts.command, c.command) << c.version;
    // The flag has to agree with the EnvironmentFile property: true where the unit refers to the
    // file, false where the values are in the vector itself.
    EXPECT_EQ(plan.writeEnvironmentFile, c.envFile) << c.version;
    EXPECT_EQ(plan.environment, (std::map<std::string, std::string>{{"X", "1"}}));
  }
}

// Runs each limit through both forms, native properties at 252 and limitexec options at 235, so
// the two cannot drift apart.
TEST(LaunchPlan, TimeOutsFromTaskOrConfiguration) {
  struct Case {
    std::optional<std::int64_t> taskTimeout;
    common::Duration stop;
    std::string runtimeMax, stopProperty, limitexecTimeout, limitexecStop;
  };
  // An absent, zero or negative task timeout falls back to the configured 20 minutes. A zero stop
  // time means no limit, written "infinity" for systemd and as an empty word for limitexec. The
  // largest timeout saturates at the greatest nanosecond count, 9223372036.854775807 s, which
  // limitexec's single decimal rounds to 9223372036.9.
  const Case cases[] = {
      {std::nullopt, 15s, "RuntimeMaxSec=20m0s", "TimeoutStopSec=15s", "1200.0", "15.0"},
      {0, 15s, "RuntimeMaxSec=20m0s", "TimeoutStopSec=15s", "1200.0", "15.0"},
      {-4, 15s, "RuntimeMaxSec=20m0s", "TimeoutStopSec=15s", "1200.0", "15.0"},
      {30, 0s, "RuntimeMaxSec=30s", "TimeoutStopSec=infinity", "30.0", ""},
      {std::numeric_limits<std::int64_t>::max(), 15s, "RuntimeMaxSec=2562047h47m16.854775807s", "TimeoutStopSec=15s",
       "9223372036.9", "15.0"},
  };
  for (const Case& c : cases) {
    models::Task task = sampleTask();
    task.Timeout = c.taskTimeout;
    LaunchInput in = sampleInput(252);
    in.execution = executionTimeout(task, 20min);
    in.stop = c.stop;
    const Parts native = split(buildLaunchPlan(task, in).args);
    EXPECT_TRUE(native.properties.contains(c.runtimeMax)) << c.runtimeMax;
    EXPECT_TRUE(native.properties.contains(c.stopProperty)) << c.stopProperty;
    in.systemdVersion = 235;
    const Parts wrapped = split(buildLaunchPlan(task, in).args);
    // Must abort rather than continue, since the iterators below reach five words into the
    // command.
    ASSERT_GE(wrapped.command.size(), 5u);
    EXPECT_EQ(Words(wrapped.command.begin() + 1, wrapped.command.begin() + 5),
              (Words{"--timeout", c.limitexecTimeout, "--stop-timeout", c.limitexecStop}));
  }
}

// At 252 the program path is the first word and keeps its single dollar, while "$$" becomes "$$$$"
// because each dollar is doubled separately.
TEST(LaunchPlan, DollarsDoubledAfterTheFirstWordOnly) {
  models::Task task = sampleTask();
  task.Cmd = Words{"/opt/$bin", "$HOME", "$$"};
  EXPECT_EQ(split(buildLaunchPlan(task, sampleInput(252)).args).command, (Words{"/opt/$bin", "$$HOME", "$$$$"}));
  // With limitexec in front, every task word is a further word.
  const Words wrapped = split(buildLaunchPlan(task, sampleInput(0)).args).command;
  EXPECT_EQ(Words(wrapped.end() - 3, wrapped.end()), (Words{"/opt/$$bin", "$$HOME", "$$$$"}));
}

// The description is cut to 480 code points and the trace to 50. Here 480 characters take 960
// bytes, so a cut counted in bytes would keep too few or split one.
TEST(LaunchPlan, DescriptionCutsByCodePoints) {
  models::Task task = sampleTask();
  std::string description;
  for (int i = 0; i < 600; ++i) description += "é";  // two bytes each
  task.Description = description;
  task.RequestorID = std::string(80, 't');
  std::string cut;
  for (int i = 0; i < 480; ++i) cut += "é";
  EXPECT_EQ(unitDescription(task, 7), "Orvex task: " + cut + " (task=12 process=7 trace=" + std::string(50, 't') + ")");
  task.Description = "short";
  task.RequestorID = "r";
  EXPECT_EQ(unitDescription(task, 7), "Orvex task: short (task=12 process=7 trace=r)");
}

// Version 0 is chosen because it puts values into the vector as "--setenv" pairs. An empty value
// is masked as well, so the log does not reveal that it is empty.
TEST(LaunchPlan, LoggedVectorMasksEnvironmentValues) {
  models::Task task = sampleTask();
  task.Env = std::map<std::string, std::string>{{"DB_PASSWORD", "hunter2"}, {"EMPTY", ""}};
  const std::string logged = formatMaskedArgs("/tools/unitspawn", buildLaunchPlan(task, sampleInput(0)).args);
  EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
  EXPECT_NE(logged.find(" --setenv DB_PASSWORD=*** --setenv EMPTY=*** "), std::string::npos) << logged;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(logged.rfind("[/tools/unitspawn --remain-after-exit ", 0), 0u) << logged;
}

}  // namespace
}  // namespace kestrane::scheduler
