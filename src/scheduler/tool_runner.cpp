#include "scheduler/tool_runner.h"

#include <poll.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/child_process.h"

namespace kestrane::scheduler {

namespace {

// unitspawn bounds its own bus calls; this only keeps a wedged tool from holding a thread forever.
constexpr auto kToolDeadline = std::chrono::hours(1);

// The processes whose arguments hold `flag` directly followed by `value`, and a word that
// contains `alsoNamed`.
std::vector<pid_t> processesWithArguments(std::string_view flag, std::string_view value, std::string_view alsoNamed) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    const std::string line(std::istreambuf_iterator<char>(in), {});
    std::string_view previous;
    bool flagged = false;
    bool named = false;
    for (std::size_t at = 0; at < line.size();) {
      std::size_t end = line.find('\0', at);
      if (end == std::string::npos) end = line.size();
      const std::string_view word(line.data() + at, end - at);
      flagged = flagged || (previous == flag && word == value);
      named = named || word.find(alsoNamed) != std::string_view::npos;
      previous = word;
      at = end + 1;
    }
    if (flagged && named) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace

bool ToolProcessRunner::WaitForOrphanedStarts(const std::string& unitName, const std::string& stdoutPath,
                                              common::Duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (pid_t pid : processesWithArguments("--unit", unitName, stdoutPath)) {
    if (pid == ::getpid()) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;  // ended meanwhile
    int ready = 0;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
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
