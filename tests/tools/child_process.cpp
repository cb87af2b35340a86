/*
 * Starts a program with posix_spawn, collects its output through pipes and learns of its end
 * through a pidfd, so that one poll can watch all three. A descriptor that has reached its end is
 * closed, and its validity then serves as the "still open" flag in the loops. Output gathers in
 * buffers shared by line reading and the final wait. A positive pid_ means a child not yet reaped;
 * the final wait resets it, after which signalling and destruction do nothing.
 */
#include "tools/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace kestrane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever".
int remainingMs(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Appends what is readable now; false at end of stream.
bool drain(unitkit::UniqueFd& fd, std::string& buffer) {
  char chunk[4096];
  // One read takes at most 4096 bytes; poll reports the descriptor again while more is left.
  const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
  if (n > 0) {
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  // Reached at end of stream (0) and on other read errors.
  fd.reset();
  return false;
}

}  // namespace

// Failures are not thrown: every early return leaves pid_ at -1, which started() reports. The
// pipes are close-on-exec so their original descriptors do not leak into children; dup2 gives the
// child copies without that flag.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, bool stdinPipe) {
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (stdinPipe && ::pipe2(inPipe, O_CLOEXEC) < 0) return;
  unitkit::UniqueFd inRead(inPipe[0]);
  stdinWrite_.reset(inPipe[1]);
  if (::pipe2(outPipe, O_CLOEXEC) < 0) return;
  if (::pipe2(errPipe, O_CLOEXEC) < 0) {
    ::close(outPipe[0]), ::close(outPipe[1]);
    return;
  }
  out_.reset(outPipe[0]);
  err_.reset(errPipe[0]);
  // These close when the constructor returns. If this process kept a write end, the streams would
  // never reach their end.
  unitkit::UniqueFd outWrite(outPipe[1]), errWrite(errPipe[1]);

  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    const std::string_view entry = *e;
    bool replaced = false;
    for (const std::string& extra : extraEnv) {
      // Names are compared with their "=", so "PATH=" replaces "PATH=/bin" but leaves "PATHEXT=x"
      // alone.
      if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // The pointers borrow from argv and env, so neither may change before the spawn.
  std::vector<char*> argvC, envC;
  for (const std::string& a : argv) argvC.push_back(const_cast<char*>(a.c_str()));
  argvC.push_back(nullptr);
  for (const std::string& e : env) envC.push_back(const_cast<char*>(e.c_str()));
  envC.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inRead.valid()) {
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  pid_t pid = -1;
  // No PATH search takes place, and the error number is returned rather than put in errno.
  const int r = posix_spawn(&pid, argvC[0], &actions, nullptr, argvC.data(), envC.data());
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return;
  pid_ = pid;
  // A pidfd becomes readable when the process ends. The PID cannot have been reused here, since
  // the child has not been reaped.
  pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    // The buffer is searched before polling because one read can bring several lines. A last piece
    // without a line feed stays buffered and comes out through Wait.
    if (const auto nl = outBuffer_.find('\n'); nl != std::string::npos) {
      std::string line = outBuffer_.substr(0, nl);
      outBuffer_.erase(0, nl + 1);
      return line;
    }
    if (!out_.valid()) return std::nullopt;
    pollfd p{out_.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, remainingMs(until));
    if (n == 0) return std::nullopt;
    if (n > 0) drain(out_, outBuffer_);
  }
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds deadline) {
  ProcessResult result;
  stdinWrite_.reset();  // the child's input ends here
  if (pid_ <= 0) return result;
  const auto until = Clock::now() + deadline;
  bool exited = false;
  // Exit alone is not enough: a descendant may still hold the streams open. If it holds them past
  // the deadline, timedOut is set although the exit code is that of a normal end.
  while ((out_.valid() || err_.valid() || !exited) && !result.timedOut) {
    pollfd fds[3];
    nfds_t count = 0;
    if (out_.valid()) fds[count++] = {out_.get(), POLLIN, 0};
    if (err_.valid()) fds[count++] = {err_.get(), POLLIN, 0};
    // Dropped once the exit was seen, as a pidfd stays readable and would make poll return at
    // once.
    if (!exited) fds[count++] = {pidfd_.get(), POLLIN, 0};
    const int n = ::poll(fds, count, remainingMs(until));
    if (n == 0) {
      result.timedOut = true;
      break;
    }
    for (nfds_t i = 0; i < count; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == pidfd_.get()) {
        exited = true;
      } else if (fds[i].fd == out_.get()) {
        drain(out_, outBuffer_);
      } else {
        drain(err_, errBuffer_);
      }
    }
  }
  if (result.timedOut) ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // Holds just what ReadLine has not already handed out.
  result.out = std::move(outBuffer_);
  result.err = std::move(errBuffer_);
  return result;
}

// A program that could not be started gives exit code -1 and signal 0.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  ChildProcess child(argv, extraEnv);
  return child.Wait(std::chrono::seconds(60));
}

// Signal 0 only probes. A zombie still counts as present, and so does a process that answers with
// EPERM.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) < 0 && errno == ESRCH; }

}  // namespace kestrane::testing
