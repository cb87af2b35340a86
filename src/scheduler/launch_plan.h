// The argument vector of unitspawn's run form for one process: time-outs, stream files and
// environment in the form systemd's version allows, or through limitexec in front of the
// command. Built by the launcher before it touches anything. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/duration.h"
#include "models/task.h"

namespace kestrane::scheduler {

struct LaunchInput {
  std::int64_t processId = 0;
  int systemdVersion = 0;
  common::Duration execution{};  // the task's time-out, or the configured one
  common::Duration stop{};
  std::string limitexecPath;
  std::string stdinPath, stdoutPath, stderrPath, envPath;
};

struct LaunchPlan {
  std::string unitName;
  // unitspawn's arguments, without the tool itself.
  std::vector<std::string> args;
  // Set when the environment goes through the env file (which the caller writes first).
  bool writeEnvironmentFile = false;
  std::map<std::string, std::string> environment;
};

// "Orvex task: <description cut to 480 code points> (task=<id> process=<id> trace=<trace cut to 50>)".
std::string unitDescription(const models::Task& task, std::int64_t processId);

// The execution time-out: the task's timeout in seconds when above 0 (saturating at the
// largest duration), else `configured`.
common::Duration executionTimeout(const models::Task& task, common::Duration configured);

LaunchPlan buildLaunchPlan(const models::Task& task, const LaunchInput& input);

// The words as "%v" prints them, with the value of every "--setenv" pair masked: environment
// values carry passwords and never reach a log line.
std::string formatMaskedArgs(const std::string& tool, const std::vector<std::string>& args);

}  // namespace kestrane::scheduler
