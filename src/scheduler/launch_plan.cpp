/*
 * Turns a task and its launch input into the argument list that starts its unit. buildLaunchPlan
 * picks the form of time-outs, streams and environment by systemd's version, gathering unit
 * properties on one side and limitexec options on the other, and then joins both with the task's
 * command. No I/O happens here: the environment either becomes arguments or is left in the plan
 * for the caller to write to the env file.
 */
#include "scheduler/launch_plan.h"

#include <limits>

#include <fmt/format.h>

#include "common/text.h"
#include "common/utf8.h"
#include "scheduler/primitives.h"

namespace kestrane::scheduler {

namespace {

// The first `maxRunes` code points of `text` (an invalid byte counts as one).
std::string_view cutRunes(std::string_view text, std::size_t maxRunes) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < maxRunes && pos < text.size(); ++n) pos += common::DecodeRune(text, pos).size;
  return text.substr(0, pos);
}

// systemd substitutes variables in a command's arguments and reads "$$" as one dollar, so "$HOME"
// has to go out as "$$HOME" to reach the program as the task wrote it.
std::string doubleDollars(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (char c : word) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

}  // namespace

std::string unitDescription(const models::Task& task, std::int64_t processId) {
  return fmt::format("Orvex task: {} (task={} process={} trace={})", cutRunes(task.Description.value_or(""), 480),
                     task.ID, processId, cutRunes(task.RequestorID.value_or(""), 50));
}

common::Duration executionTimeout(const models::Task& task, common::Duration configured) {
  if (!task.Timeout || *task.Timeout <= 0) return configured;
  // Durations count nanoseconds in 64 bits, so 9223372036 seconds is the most that fits; a larger
  // time-out would overflow in the conversion below.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (*task.Timeout > kMaxSeconds) return common::Duration::max();
  return std::chrono::seconds(*task.Timeout);
}

LaunchPlan buildLaunchPlan(const models::Task& task, const LaunchInput& in) {
  LaunchPlan plan;
  plan.unitName = getUnitName(in.processId);
  std::vector<std::string> wrapper{in.limitexecPath};
  std::vector<std::pair<std::string, std::string>> properties;
  if (systemdSupportsTimeouts(in.systemdVersion)) {
    properties.emplace_back("RuntimeMaxSec", toSystemdTimeSpan(in.execution));
    properties.emplace_back("TimeoutStopSec", toSystemdTimeSpan(in.stop));
  } else {
    wrapper.insert(wrapper.end(),
                   {"--timeout", toLimitexecTimeSpan(in.execution), "--stop-timeout", toLimitexecTimeSpan(in.stop)});
  }
  if (systemdSupportsStreams(in.systemdVersion)) {
    properties.emplace_back("StandardInput", "file:" + in.stdinPath);
    properties.emplace_back("StandardOutput", "file:" + in.stdoutPath);
    properties.emplace_back("StandardError", "file:" + in.stderrPath);
  } else {
    wrapper.insert(wrapper.end(), {"--stdin", in.stdinPath, "--stdout", in.stdoutPath, "--stderr", in.stderrPath});
  }
  const std::vector<std::string> taskWords = task.Cmd.value_or(std::vector<std::string>{});
  std::vector<std::string> command;
  // The wrapper begins as limitexec's path alone, so more than one word means that some option
  // needs it. With version 238 the time-outs are properties but the streams are not, and the
  // command becomes limitexec, "--stdin" and the other stream options, "--", then the task's
  // words.
  if (wrapper.size() > 1) {
    command = std::move(wrapper);
    command.push_back("--");
    command.insert(command.end(), taskWords.begin(), taskWords.end());
  } else {
    command = taskWords;
  }

  plan.args = {"--remain-after-exit",
               "--quiet",
               "--unit",
               plan.unitName,
               "--description",
               unitDescription(task, in.processId),
               "--uid",
               "lumoadm"};
  plan.environment = task.Env.value_or(std::map<std::string, std::string>{});
  if (systemdSupportsEnvironmentFile(in.systemdVersion)) {
    plan.writeEnvironmentFile = true;
    properties.emplace_back("EnvironmentFile", in.envPath);
  } else {
    for (const auto& [name, value] : plan.environment) {
      plan.args.push_back("--setenv");
      plan.args.push_back(name + "=" + value);
    }
  }
  for (const auto& [name, value] : properties) {
    plan.args.push_back("-p");
    plan.args.push_back(name + "=" + value);
  }
  // Word 0 is the program to run, which keeps its dollars. Behind limitexec the task's own program
  // is a later word and is doubled too. The command goes last, since the options must stand before
  // it.
  for (std::size_t i = 0; i < command.size(); ++i) plan.args.push_back(i == 0 ? command[i] : doubleDollars(command[i]));
  return plan;
}

std::string formatMaskedArgs(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> words{tool};
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The preceding word marks a value: "--setenv", "A=b=c" is printed as "--setenv", "A=***", cut
    // at the first '='.
    if (i > 0 && args[i - 1] == "--setenv") {
      const auto eq = args[i].find('=');
      words.push_back(eq == std::string::npos ? args[i] : args[i].substr(0, eq + 1) + "***");
    } else {
      words.push_back(args[i]);
    }
  }
  return common::FormatList(words);
}

}  // namespace kestrane::scheduler
