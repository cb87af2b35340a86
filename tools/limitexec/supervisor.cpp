/*
 * Runs one command as a child in its own process group and waits for its end under up to two
 * deadlines. Supervise opens the stream files, blocks the watched signals and forks; the child
 * restores the old mask and executes the command, while the parent takes signals and deadlines one
 * at a time from sigtimedwait. A time-out or a forwarded signal starts the stop deadline, and
 * SIGKILL follows when that passes.
 */
#include "limitexec/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "systemd/handles.h"

namespace kestrane::limitexec {
namespace {

using Clock = std::chrono::steady_clock;
using systemd::UniqueFd;

// The stream file for `target`, opened as systemd opens "file:" streams: input must exist;
// output is created (0666 less the umask) and written from its start without truncation.
Result<UniqueFd> openStream(const std::string& path, bool input) {
  const int fd = input ? ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)
                       : ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return Fail("limitexec: cannot open '{}': {}", path, std::strerror(errno));
  return UniqueFd(fd);
}

[[noreturn]] void runCommand(const LimitOptions& options, const UniqueFd (&streams)[3], const sigset_t& original) {
  for (int target = 0; target < 3; target++) {
    if (streams[target].valid() && ::dup2(streams[target].get(), target) < 0) _exit(kExitSetupFailed);
  }
  ::sigprocmask(SIG_SETMASK, &original, nullptr);
  std::vector<char*> argv;
  for (const std::string& word : options.command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  // Saved at once, since printing may change errno.
  const int error = errno;
  fmt::print(stderr, "limitexec: cannot run '{}': {}\n", options.command.front(), std::strerror(error));
  _exit(error == ENOENT ? kExitNotFound : kExitCannotRun);
}

// Ends limitexec by the signal that ended the command, so its parent sees the same kind of death.
// The zero core limit prevents a second core dump, this one of limitexec itself.
[[noreturn]] void endBySignal(int sig) {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::signal(sig, SIG_DFL);
  // The signal may be one that Supervise blocked; without unblocking it, raise() would leave it
  // pending.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  _exit(128 + sig);  // for a signal whose default is not to end the process
}

timespec toTimespec(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

int Supervise(const LimitOptions& options) {
  UniqueFd streams[3];
  const std::string* paths[3] = {&options.stdinPath, &options.stdoutPath, &options.stderrPath};
  for (int target = 0; target < 3; target++) {
    if (paths[target]->empty()) continue;
    auto fd = openStream(*paths[target], target == 0);
    if (!fd) {
      fmt::print(stderr, "{}\n", fd.error().message);
      return kExitSetupFailed;
    }
    streams[target] = std::move(*fd);
  }

  // Blocked before the fork, so that the SIGCHLD of a command that ends at once stays pending
  // until the loop waits for it.
  sigset_t watched, original;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, &original);

  const pid_t child = ::fork();
  if (child < 0) {
    fmt::print(stderr, "limitexec: fork: {}\n", std::strerror(errno));
    return kExitSetupFailed;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    runCommand(options, streams, original);
  }
  ::setpgid(child, child);  // also here, so that signals below never miss the group
  const auto signalCommand = [&](int sig) {
    if (::kill(-child, sig) < 0) ::kill(child, sig);
  };

  // Deadlines not (or no longer) set are kNever.
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point timeoutAt = options.timeout ? Clock::now() + *options.timeout : kNever;
  Clock::time_point killAt = kNever;
  bool timedOut = false;
  const auto startStopping = [&] {
    // Further signals do not postpone a stop deadline that is already running. Without a stop
    // time-out, no SIGKILL is ever scheduled.
    if (options.stopTimeout && killAt == kNever) killAt = Clock::now() + *options.stopTimeout;
  };

  for (;;) {
    const Clock::time_point next = std::min(timeoutAt, killAt);
    timespec wait{};
    // A deadline already behind gives a zero wait, which polls instead of passing a negative time.
    if (next != kNever) wait = toTimespec(std::max(Clock::duration::zero(), next - Clock::now()));
    siginfo_t info{};
    const int sig = ::sigtimedwait(&watched, &info, next != kNever ? &wait : nullptr);
    if (sig < 0 && errno == EINTR) continue;
    if (sig < 0) {  // a deadline passed
      const auto now = Clock::now();
      if (now >= timeoutAt) {
        timeoutAt = kNever;
        timedOut = true;
        // SIGCONT follows so that a stopped process wakes up and can act on the SIGTERM.
        signalCommand(SIGTERM);
        signalCommand(SIGCONT);
        startStopping();
      } else if (now >= killAt) {
        killAt = kNever;
        signalCommand(SIGKILL);
      }
      continue;
    }
    if (sig != SIGCHLD) {
      signalCommand(sig);
      startStopping();
      continue;
    }
    int status = 0;
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    // SIGCHLD also reports a child that merely stopped; waitpid then returns 0 and the wait goes
    // on.
    if (ended != child) continue;
    // Takes precedence over the command's own status, even if it exited with 0 after SIGTERM.
    if (timedOut) return kExitTimedOut;
    if (WIFSIGNALED(status)) endBySignal(WTERMSIG(status));
    return WEXITSTATUS(status);
  }
}

}  // namespace kestrane::limitexec
