/*
 * Turns a spawn request into a running process and decides which account it may run as.
 * SpawnMainProcess builds argv, the environment and the executable candidates in the parent, then
 * forks. In the child, runChild resets inherited state, wires up the three streams, changes
 * account if asked and tries the candidates with execve. A step that fails there ends in
 * failChild, so the parent learns of it from the exit status, not from the returned Result.
 */
#include "unithost/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/executable.h"
#include "common/text.h"
#include "systemd/environment.h"

namespace kestrane::unithost {
namespace {

constexpr int kExitChdir = 200;
constexpr int kExitExec = 203;
constexpr int kExitStdin = 208;
constexpr int kExitStdout = 209;
constexpr int kExitGroup = 216;
constexpr int kExitUser = 217;
constexpr int kExitStderr = 222;

// A non-negative number that was not clamped is looked up as a UID, and anything else as an
// account name, so "-5" goes to getpwnam_r. A lookup error and a missing entry both yield nullopt.
std::optional<Identity> lookUp(const std::string& user) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const auto number = common::ParseInt64(user);
  const int r = number && number->value >= 0 && !number->clamped
                    ? getpwuid_r(static_cast<uid_t>(number->value), &pw, buffer.data(), buffer.size(), &found)
                    : getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found);
  if (r != 0 || found == nullptr) return std::nullopt;
  return Identity{pw.pw_uid, pw.pw_gid, pw.pw_name, pw.pw_dir, pw.pw_shell};
}

// The child's last words before _exit: one line on unithost's own standard error.
[[noreturn]] void failChild(int savedStderr, const SpawnRequest& request, const char* step, const std::string& what,
                            int status) {
  // errno is read here, so callers must come straight from the failing call.
  const std::string line = fmt::format("unithost: {}: failed at step {} spawning {}: {}\n", request.unitName, step,
                                       what, std::strerror(errno));
  if (::write(savedStderr, line.data(), line.size()) < 0) {
    // Nothing more can be reported from here.
  }
  // _exit skips atexit handlers and stdio flushing, which would act on state copied from the
  // parent.
  _exit(status);
}

int openOutput(const StreamSetting& setting) {
  int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
  // Plain File adds neither flag: writing starts at offset 0 over the old contents, so 4 bytes
  // written to a 10-byte file leave its last 6 in place.
  if (setting.kind == StreamKind::Append) flags |= O_APPEND;
  if (setting.kind == StreamKind::Truncate) flags |= O_TRUNC;
  return ::open(setting.path.c_str(), flags, 0666);
}

bool isFileKind(StreamKind kind) {
  return kind == StreamKind::File || kind == StreamKind::Append || kind == StreamKind::Truncate;
}

// Points `target` at the stream; returns false (errno set) on failure.
bool setUpOutput(const StreamSetting& setting, int target, int savedStderr) {
  int fd;
  if (isFileKind(setting.kind)) {
    fd = openOutput(setting);
  } else if (setting.kind == StreamKind::Null) {
    fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else {
    fd = savedStderr;  // Journal: unithost's own standard error stands in for the journal
  }
  if (fd < 0) return false;
  // dup2 does not copy the close-on-exec flag, so target stays open across execve while fd itself
  // closes.
  return ::dup2(fd, target) >= 0;
}

[[noreturn]] void runChild(const SpawnRequest& request, char* const* argv, char* const* envp,
                           const std::vector<std::string>& candidates) {
  // Descriptors this process inherited without O_CLOEXEC must not reach the command.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // Descriptor 2 is repointed below, so this copy keeps failure messages going to unithost's
  // standard error; a successful execve closes it.
  const int savedStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; sig++) {
    if (sig != SIGKILL && sig != SIGSTOP) std::signal(sig, SIG_DFL);
  }
  setsid();
  umask(022);

  const int in = request.stdinFile.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC)
                                           : ::open(request.stdinFile.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) failChild(savedStderr, request, "STDIN", request.stdinFile, kExitStdin);
  if (!setUpOutput(request.stdoutSetting, STDOUT_FILENO, savedStderr)) {
    failChild(savedStderr, request, "STDOUT", request.stdoutSetting.path, kExitStdout);
  }
  const StreamSetting& err = request.stderrSetting;
  // Two separate opens of one file would have separate offsets and could overwrite each other, so
  // a matching kind and path share standard output's descriptor.
  const bool sameAsStdout =
      err.kind == StreamKind::Inherit ||
      (isFileKind(err.kind) && err.kind == request.stdoutSetting.kind && err.path == request.stdoutSetting.path);
  if (sameAsStdout ? ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0 : !setUpOutput(err, STDERR_FILENO, savedStderr)) {
    failChild(savedStderr, request, "STDERR", err.path, kExitStderr);
  }

  if (::chdir("/") < 0) failChild(savedStderr, request, "CHDIR", "/", kExitChdir);
  if (request.switchTo) {
    const Identity& id = *request.switchTo;
    // Groups go first, because after setuid gives up root the process may no longer change them.
    if (::initgroups(id.name.c_str(), id.gid) < 0 || ::setgid(id.gid) < 0) {
      failChild(savedStderr, request, "GROUP", request.path, kExitGroup);
    }
    if (::setuid(id.uid) < 0) failChild(savedStderr, request, "USER", request.path, kExitUser);
  }

  for (const std::string& candidate : candidates) {
    ::execve(candidate.c_str(), argv, envp);
    // These errors rule out just this candidate, so the next is tried; another error, such as
    // ENOEXEC, ends the search and is the one reported.
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) break;
  }
  failChild(savedStderr, request, "EXEC", request.path, kExitExec);
}

// Where to look for the executable: the path itself, or each PATH directory for a bare name.
std::vector<std::string> executableCandidates(const SpawnRequest& request) {
  const auto path = systemd::FindEnv(request.environment, "PATH");
  return common::ExecutableCandidates(request.path, path ? *path : std::string_view(common::kDefaultSearchPath));
}

// The pointers refer to the strings in words, which must outlive the result unchanged. The closing
// nullptr is the terminator execve expects.
std::vector<char*> toCStrings(const std::vector<std::string>& words) {
  std::vector<char*> out;
  for (const std::string& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunAs ResolveRunAs(const std::string& user) {
  RunAs runAs;
  if (user.empty()) return runAs;
  const uid_t self = ::geteuid();
  std::optional<Identity> wanted = lookUp(user);
  // Root may take on an existing account, others just their own: with effective UID 1000, a user
  // resolving to 1000 is accepted without a switch, while root falls through to the fallback.
  if (wanted && (self == 0 || wanted->uid == self)) {
    runAs.identity = std::move(wanted);
    runAs.switchUser = self == 0 && runAs.identity->uid != 0;
    return runAs;
  }
  runAs.fallbackReason = wanted ? fmt::format("unithost is not privileged to switch to user '{}'", user)
                                : fmt::format("user '{}' does not exist", user);
  runAs.identity = lookUp(std::to_string(self));
  if (!runAs.identity) runAs.identity = Identity{self, ::getegid(), std::to_string(self), "/", "/bin/sh"};
  return runAs;
}

Result<pid_t> SpawnMainProcess(const SpawnRequest& request) {
  // Everything the child needs is built here, so the child only makes system calls.
  std::vector<char*> argv = toCStrings(request.argv);
  std::vector<char*> envp = toCStrings(request.environment);
  const std::vector<std::string> candidates = executableCandidates(request);

  const pid_t pid = ::fork();
  if (pid < 0) return Fail("fork: {}", std::strerror(errno));
  if (pid == 0) runChild(request, argv.data(), envp.data(), candidates);
  return pid;
}

}  // namespace kestrane::unithost
