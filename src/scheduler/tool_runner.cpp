#include "scheduler/tool_runner.h"

#include <string.h>

#include <fmt/format.h>

#include "common/child_process.h"

namespace kestrane::scheduler {

namespace {

// unitspawn bounds its own bus calls; this only keeps a wedged tool from holding a thread forever.
constexpr auto kToolDeadline = std::chrono::hours(1);

}  // namespace

ToolRun ToolProcessRunner::Run(const std::vector<std::string>& args, bool captureStdout) {
  std::vector<std::string> argv{toolPath_};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun run;
  auto result = RunProcess(argv, {}, kToolDeadline);
  if (!result) {
    run.error = result.error();
    return run;
  }
  run.err = std::move(result->err);
  if (captureStdout) run.out = std::move(result->out);
  if (result->timedOut) {
    run.error = Error{"signal: killed (no end within an hour)", ErrorKind::kTool};
  } else if (result->signal > 0) {
    const char* abbrev = sigabbrev_np(result->signal);
    run.error = Error{abbrev ? fmt::format("signal: SIG{}", abbrev) : fmt::format("signal: {}", result->signal),
                      ErrorKind::kTool};
  } else if (result->exitCode != 0) {
    run.error = Error{fmt::format("exit status {}", result->exitCode), ErrorKind::kTool};
    run.exitedNonZero = true;
  }
  return run;
}

}  // namespace kestrane::scheduler
