/*
 * Starts a child with posix_spawn and observes it through two descriptors: the read end of a pipe
 * that carries its standard error, and a pidfd that reports its exit. The text waits pull chunks
 * through readSome into stderr_, so output read by one call stays searchable for the next. Wait
 * reaps the child, stores status_ and drains the pipe; a stored status_ tells the destructor that
 * nothing is left to kill.
 */
#include "e2e/service_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace kestrane::testing {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& program, const std::vector<std::string>& arguments) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 onto standard error below makes
  // a copy without that flag, which survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);

  // The child starts with an empty signal mask and default actions, whatever the test runner has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv only borrows the buffers of words, so words must be complete before this loop and outlive
  // the spawn.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  stderrFd_ = fds[0];
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + program);
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd_ < 0) throw std::runtime_error("pidfd_open failed");
}

ServiceProcess::~ServiceProcess() {
  // A reaped pid may already belong to another process, so the kill is sent only while no status
  // is stored.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  ::close(stderrFd_);
  ::close(pidFd_);
}

bool ServiceProcess::readSome(int timeoutMs) {
  pollfd pfd{stderrFd_, POLLIN, 0};
  if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(stderrFd_, buf, sizeof buf);
  // Zero bytes mean end of file: no write end is open any more, so a waiting caller gives up
  // before its deadline.
  if (n <= 0) return false;
  stderr_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool ServiceProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (stderr_.find(text) == std::string::npos) {
    if (remainingMs(deadline) == 0 || !readSome(remainingMs(deadline))) return false;
  }
  return true;
}

bool ServiceProcess::WaitForStderrCount(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto occurrences = [&] {
    std::size_t n = 0;
    // Continues behind the whole match, so overlaps don't count: "aa" occurs once in "aaa".
    for (auto at = stderr_.find(text); at != std::string::npos; at = stderr_.find(text, at + text.size())) ++n;
    return n;
  };
  while (occurrences() < count) {
    if (remainingMs(deadline) == 0 || !readSome(remainingMs(deadline))) return false;
  }
  return true;
}

void ServiceProcess::Signal(int signal) { ::kill(pid_, signal); }

std::optional<int> ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  // waitpid hands out an exit status once, so later calls get the stored one.
  if (status_) return status_;
  auto deadline = Clock::now() + timeout;
  // A pidfd polls readable when its process has ended, so the waitpid below doesn't block.
  pollfd pfd{pidFd_, POLLIN, 0};
  if (::poll(&pfd, 1, remainingMs(deadline)) <= 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  status_ = status;
  while (readSome(0)) {
  }
  return status_;
}

}  // namespace kestrane::testing
