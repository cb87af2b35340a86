/*
 * Runs a program with its output and error streams on pipes and serves those pipes from the
 * calling thread with poll. Start creates the process; ReadLine, WaitForError, WaitForErrorCount
 * and Wait then loop on pumpOnce, which collects output in out_ and err_ and sends pending input.
 * Text that one call collects stays buffered for the next. Wait reaps the process and sets pid_ to
 * -1, which marks the object as having no process left to signal or kill. Nothing here takes a
 * lock.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace kestrane {
namespace {

using Clock = std::chrono::steady_clock;

// Computed afresh from a fixed end time before each poll, so repeated wake-ups do not stretch the
// deadline. A past deadline gives 0, because a negative timeout would make poll wait without
// limit.
int remainingMs(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string_view envName(std::string_view assignment) { return assignment.substr(0, assignment.find('=')); }

// An inherited entry gives way to an extra one of the same name: with A=1 inherited and A=2 in
// extraEnv, the child sees only A=2.
std::vector<std::string> childEnvironment(const SpawnOptions& options) {
  std::vector<std::string> env;
  if (!options.clearEnv) {
    for (char** e = environ; *e; e++) {
      const std::string_view entry = *e;
      bool replaced = false;
      for (const std::string& extra : options.extraEnv) replaced = replaced || envName(entry) == envName(extra);
      if (!replaced) env.emplace_back(entry);
    }
  }
  env.insert(env.end(), options.extraEnv.begin(), options.extraEnv.end());
  return env;
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other programs this process starts; a stray copy of a
  // write end would hide the end of the stream from its reader.
  if (::pipe2(fds, O_CLOEXEC) < 0) return Fail(SystemError("pipe", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A write to a pipe whose reader has gone fails with EPIPE instead of raising SIGPIPE in
// this process: the signal is blocked for this thread during the write and a SIGPIPE the
// write raised is taken back.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to take back.
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !wasPending) {
    const timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Restored only after the signal is taken back, since unblocking it while pending would deliver
  // it.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Appends what is readable now; closes the stream at its end or on an error.
void drain(UniqueFd& fd, std::string& buffer) {
  // One read per call is enough: poll reports the stream again while bytes remain.
  char chunk[4096];
  const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
  if (n > 0) {
    buffer.append(chunk, static_cast<std::size_t>(n));
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  fd.reset();
}

}  // namespace

// argv[0] must be a path, as posix_spawn does not search PATH.
Result<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return Fail("no program to start");
  // The program would get such a word cut short at the NUL byte, and so run something other
  // than what was asked.
  for (const std::string& word : argv) {
    if (word.find('\0') != std::string::npos) return Fail("argument {:?} holds a NUL byte", word);
  }
  auto out = makePipe();
  if (!out) return Fail(out.error());
  auto err = makePipe();
  if (!err) return Fail(err.error());
  Pipe in;
  // With holdInput alone the child still gets a pipe, so its reads wait instead of ending at once
  // as they do on /dev/null.
  const bool inputPipe = options.input.has_value() || options.holdInput;
  if (inputPipe) {
    auto made = makePipe();
    if (!made) return Fail(made.error());
    in = std::move(*made);
  }

  const std::vector<std::string> env = childEnvironment(options);
  for (const std::string& entry : env) {
    if (entry.find('\0') != std::string::npos) return Fail("environment entry {:?} holds a NUL byte", entry);
  }
  // These arrays only borrow the strings of argv and env, which must stay unchanged until
  // posix_spawn returns.
  std::vector<char*> argvC, envC;
  for (const std::string& a : argv) argvC.push_back(const_cast<char*>(a.c_str()));
  argvC.push_back(nullptr);
  for (const std::string& e : env) envC.push_back(const_cast<char*>(e.c_str()));
  envC.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (inputPipe) {
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The copies made by dup2 lack close-on-exec, so they survive into the program while the
  // original pipe ends do not.
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  // The child starts with an empty signal mask and default actions, whatever this process
  // blocks or ignores (the service blocks SIGHUP in every thread).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, argvC[0], &actions, &attr, argvC.data(), envC.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (r != 0) return Fail(SystemError("start " + argv[0], r));

  ChildProcess child;
  // Stored before anything else can fail, so every later return leaves the process with an owner.
  child.pid_ = pid;
  // A pidfd becomes readable when the process exits, which lets one poll wait for exit and output
  // together.
  child.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!child.pidfd_.valid()) return Fail(SystemError("watch " + argv[0], errno));  // the destructor kills it
  // Only the read ends are kept: while this process holds a write end, the stream never reports
  // its end.
  child.out_.fd = std::move(out->read);
  child.err_.fd = std::move(err->read);
  ::fcntl(child.out_.fd.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(child.err_.fd.get(), F_SETFL, O_NONBLOCK);
  if (inputPipe) {
    child.input_ = std::move(in.write);
    child.holdInput_ = options.holdInput;
    if (options.input) {
      // Input is sent piecemeal by pumpOnce. A blocking write of a large input could stall for
      // good against a child that is itself stuck on a full output pipe.
      child.pendingInput_ = *options.input;
      ::fcntl(child.input_.get(), F_SETFL, O_NONBLOCK);
      // pumpOnce closes the input only after a write, so with nothing to write it has to be closed
      // here.
      if (child.pendingInput_.empty() && !child.holdInput_) child.input_.reset();
    }
  }
  return child;
}

// The source's pid_ becomes -1, so its destructor does not kill the process that has moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exited_(other.exited_),
      pidfd_(std::move(other.pidfd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      input_(std::move(other.input_)),
      holdInput_(other.holdInput_),
      pendingInput_(std::move(other.pendingInput_)),
      inputOffset_(other.inputOffset_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// One round of poll and transfer. True means the caller should test its condition again, not that
// data arrived; false means the time is up or poll failed.
bool ChildProcess::pumpOnce(Clock::time_point until, bool watchExit) {
  pollfd fds[4];
  nfds_t count = 0;
  if (out_.fd.valid()) fds[count++] = {out_.fd.get(), POLLIN, 0};
  if (err_.fd.valid()) fds[count++] = {err_.fd.get(), POLLIN, 0};
  // An idle open pipe is nearly always writable, so polling it with nothing to send would turn the
  // callers' loops into busy ones.
  const bool writing = input_.valid() && inputOffset_ < pendingInput_.size();
  if (writing) fds[count++] = {input_.get(), POLLOUT, 0};
  // The pidfd stays readable after exit, so it is left out once exited_ is set.
  if (watchExit && !exited_) fds[count++] = {pidfd_.get(), POLLIN, 0};
  const int n = ::poll(fds, count, remainingMs(until));
  if (n < 0) return errno == EINTR;
  if (n == 0) return false;
  for (nfds_t i = 0; i < count; i++) {
    // Any event counts, not just POLLIN: a closed stream may report only POLLHUP, and drain then
    // reads its end and closes it.
    if (fds[i].revents == 0) continue;
    const int fd = fds[i].fd;
    if (fd == pidfd_.get()) {
      exited_ = true;
    } else if (fd == out_.fd.get()) {
      drain(out_.fd, out_.text);
    } else if (fd == err_.fd.get()) {
      drain(err_.fd, err_.text);
    } else if (fd == input_.get()) {
      const ssize_t w =
          writeWithoutSigpipe(fd, pendingInput_.data() + inputOffset_, pendingInput_.size() - inputOffset_);
      // A write may take only a part: if 65536 of 100000 bytes fit, the next round goes on from
      // offset 65536.
      if (w > 0) inputOffset_ += static_cast<std::size_t>(w);
      // The child stopped reading (or all is written): its input ends here.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || (inputOffset_ == pendingInput_.size() && !holdInput_)) {
        input_.reset();
      }
    }
  }
  return true;
}

// The buffer is searched before any waiting, so lines that arrived together come out one per call.
// An unterminated rest is not returned here but stays for Wait, while returned lines are missing
// from its result.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    if (const auto nl = out_.text.find('\n'); nl != std::string::npos) {
      std::string line = out_.text.substr(0, nl);
      out_.text.erase(0, nl + 1);
      return line;
    }
    if (!out_.fd.valid() || !pumpOnce(until, false)) return std::nullopt;
  }
}

// The error text is searched from its start and not consumed, so a message that came earlier
// satisfies the call at once. Standard output is drained meanwhile, which keeps the child from
// blocking on it.
bool ChildProcess::WaitForError(std::string_view text, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (err_.text.find(text) == std::string::npos) {
    if (!err_.fd.valid() || !pumpOnce(until, false)) return false;
  }
  return true;
}

bool ChildProcess::WaitForErrorCount(std::string_view text, std::size_t count, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  auto occurrences = [&] {
    std::size_t n = 0;
    // Matches do not overlap: "aa" counts twice in "aaaa".
    for (auto at = err_.text.find(text); at != std::string::npos; at = err_.text.find(text, at + text.size())) ++n;
    return n;
  };
  while (occurrences() < count) {
    if (!err_.fd.valid() || !pumpOnce(until, false)) return false;
  }
  return true;
}

void ChildProcess::Signal(int sig) {
  // The check matters because kill with -1 would signal every process this one may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

// Input not yet written is dropped, and the child sees the end of its input.
void ChildProcess::CloseInput() {
  input_.reset();
  pendingInput_.clear();
  inputOffset_ = 0;
}

ProcessResult ChildProcess::Wait(std::chrono::milliseconds deadline) {
  ProcessResult result;
  // A child reading until its input ends would otherwise keep Wait busy up to the deadline.
  if (holdInput_) CloseInput();
  if (pid_ <= 0) return result;
  const auto until = Clock::now() + deadline;
  // Exit alone is not enough, as the last output may still be in the pipes. A descendant that
  // keeps a stream open therefore prolongs the wait, at most to the deadline.
  while (out_.fd.valid() || err_.fd.valid() || !exited_) {
    if (!pumpOnce(until, true)) {
      result.timedOut = true;
      ::kill(pid_, SIGKILL);
      break;
    }
  }
  input_.reset();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // The number may be reused once reaped, so Signal and the destructor must no longer act on it.
  pid_ = -1;
  // After a timeout this is normally SIGKILL, unless the process had already ended by itself; the
  // output collected so far is returned either way.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = std::move(out_.text);
  result.err = std::move(err_.text);
  return result;
}

// An error means the program could not be started. A non-zero exit, a signal or a timeout is a
// normal result, to be read from its fields.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const SpawnOptions& options,
                                 std::chrono::milliseconds deadline) {
  auto child = ChildProcess::Start(argv, options);
  if (!child) return Fail(child.error());
  return child->Wait(deadline);
}

}  // namespace kestrane
