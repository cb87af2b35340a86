#include "scheduler/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace kestrane::scheduler {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Appends what is readable now; closes `fd` at the end of the stream.
void drain(Fd& fd, std::string& buffer) {
  char chunk[4096];
  const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
  if (n > 0) {
    buffer.append(chunk, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? fmt::format("signal: SIG{}", abbrev) : fmt::format("signal: {}", sig);
}

}  // namespace

ToolRun ToolProcessRunner::Run(const std::vector<std::string>& args, bool captureStdout) {
  ToolRun run;
  int errPipe[2], outPipe[2] = {-1, -1};
  if (::pipe2(errPipe, O_CLOEXEC) < 0) {
    run.error = SystemError("pipe", errno);
    return run;
  }
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  if (captureStdout && ::pipe2(outPipe, O_CLOEXEC) < 0) {
    run.error = SystemError("pipe", errno);
    return run;
  }
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(toolPath_.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (captureStdout) {
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, toolPath_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  errWrite.reset();
  outWrite.reset();
  if (spawned != 0) {
    run.error = SystemError("fork/exec " + toolPath_, spawned);
    return run;
  }

  while (errRead.valid() || outRead.valid()) {
    pollfd fds[2];
    nfds_t count = 0;
    if (errRead.valid()) fds[count++] = {errRead.get(), POLLIN, 0};
    if (outRead.valid()) fds[count++] = {outRead.get(), POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == errRead.get()) {
        drain(errRead, run.err);
      } else {
        drain(outRead, run.out);
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.error = SystemError("wait", errno);
      return run;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.error = Error{fmt::format("exit status {}", WEXITSTATUS(status)), "tool error"};
    run.exitedNonZero = true;
  } else if (WIFSIGNALED(status)) {
    run.error = Error{signalName(WTERMSIG(status)), "tool error"};
  }
  return run;
}

}  // namespace kestrane::scheduler
