// The one child-process runner: starts a program with posix_spawn (empty signal mask, default
// signal actions), captures its standard output and error through O_CLOEXEC pipes, feeds or
// holds its standard input, and reports how it ended as a value. Used by the executor for the
// helper tools and by the tests for the stand-ins and the service binary. One thread per object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace kestrane {

struct SpawnOptions {
  // NAME=VALUE assignments added to the environment, replacing same-named variables.
  std::vector<std::string> extraEnv{};
  // Start from an empty environment (plus extraEnv) instead of this process's.
  bool clearEnv = false;
  // Standard input: /dev/null unless one of these is set.
  std::optional<std::string> input{};  // written to the child, then its input ends
  bool holdInput = false;              // a pipe whose write end stays open until CloseInput/Wait
};

// How a child ended: exactly one of `exitCode` (>= 0) and `signal` (> 0) is set, unless the
// run timed out before it could be reaped normally (then the child was killed).
struct ProcessResult {
  int exitCode = -1;
  int signal = 0;
  bool timedOut = false;
  std::string out{}, err{};

  bool succeeded() const { return exitCode == 0 && !timedOut; }
};

class ChildProcess {
 public:
  // Starts `argv` (argv[0] is the program's path; no PATH search). Fails when the pipes
  // cannot be made or the program cannot be started.
  [[nodiscard]] static Result<ChildProcess> Start(const std::vector<std::string>& argv,
                                                  const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills (SIGKILL) and reaps the child if nobody waited for it.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The next line of standard output (without its line feed), or nothing when the output
  // ended or the deadline passed first. Standard error keeps being collected meanwhile.
  [[nodiscard]] std::optional<std::string> ReadLine(std::chrono::milliseconds deadline);
  // Collects output until standard error contains `text`; false when the stream ended or the
  // deadline passed first.
  [[nodiscard]] bool WaitForError(std::string_view text, std::chrono::milliseconds deadline);
  // Like WaitForError, until `text` occurs `count` times.
  [[nodiscard]] bool WaitForErrorCount(std::string_view text, std::size_t count, std::chrono::milliseconds deadline);
  // Standard error collected so far.
  const std::string& errText() const { return err_.text; }

  // Sends `sig` to the child while it has not been reaped.
  void Signal(int sig);
  // Ends the child's standard input (a held pipe, or input not yet written).
  void CloseInput();
  // Reads both streams to their end and reaps the child; on the deadline, kills it with
  // SIGKILL and reports `timedOut`.
  [[nodiscard]] ProcessResult Wait(std::chrono::milliseconds deadline);

 private:
  struct Stream {
    UniqueFd fd;
    std::string text;
  };
  ChildProcess() = default;
  // Waits once (up to `until`) and moves whatever is ready; false on the deadline.
  bool pumpOnce(std::chrono::steady_clock::time_point until, bool watchExit);

  pid_t pid_ = -1;
  bool exited_ = false;  // the pidfd reported the exit; the child is not reaped yet
  UniqueFd pidfd_;
  Stream out_, err_;
  UniqueFd input_;
  bool holdInput_ = false;
  std::string pendingInput_;
  std::size_t inputOffset_ = 0;
};

// Starts `argv`, waits up to `deadline` and returns how it ended.
[[nodiscard]] Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {},
                                               std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace kestrane
