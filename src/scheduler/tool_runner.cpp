/*
 * Runs the tool to its end and turns the way it ended into a ToolRun, and waits through pidfds for
 * the ends of matching processes, which need not be children of this one.
 */
#include "scheduler/tool_runner.h"

#include <poll.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "common/child_process.h"
#include "scheduler/process_scan.h"

namespace kestrane::scheduler {

namespace {

// unitspawn bounds its own bus calls; this only keeps a wedged tool from holding a thread forever.
constexpr auto kToolDeadline = std::chrono::hours(1);

}  // namespace

bool ToolProcessRunner::WaitForOrphanedStarts(const std::string& unitName, const std::string& stdoutPath,
                                              common::Duration bound) {
  // One deadline for all processes together: with a bound of 10 s, if the first takes 7 s, the
  // second has 3 s left.
  const auto until = std::chrono::steady_clock::now() + bound;
  for (pid_t pid : ProcessesWithArguments("/proc", "--unit", unitName, stdoutPath)) {
    if (pid == ::getpid()) continue;
    // A pidfd becomes readable when its process ends.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;  // ended meanwhile
    int ready = 0;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // Clamped to 0, because a negative time-out would make poll wait forever.
      ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    if (ready == 0) return false;
  }
  return true;
}

ToolRun ToolProcessRunner::Run(const std::vector<std::string>& args, bool captureStdout) {
  std::vector<std::string> argv{toolPath_};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolRun run;
  auto result = RunProcess(argv, {}, kToolDeadline);
  if (!result) {
    run.error = result.error();
    return run;
  }
  // Kept on failure too: the callers put this text into their errors.
  run.err = std::move(result->err);
  if (captureStdout) run.out = std::move(result->out);
  // Tested before the signal and the exit status, so that a time-out is reported as such.
  if (result->timedOut) {
    run.error = Error{"signal: killed (no end within an hour)", ErrorKind::kTool};
  } else if (result->signal > 0) {
    // Signal 9 gives "KILL", hence "signal: SIGKILL"; a signal without an abbreviation is shown by
    // number.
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
