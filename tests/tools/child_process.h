// Test helper: runs a program with its standard output and error captured, waits with a
// bounded deadline, and reports how it ended. Used by the stand-in tests and later by the
// end-to-end tests. Each object belongs to one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "unitkit/handles.h"

namespace kestrane::testing {

struct ProcessResult {
  int exitCode = -1;  // when it exited
  int signal = 0;     // when a signal ended it
  bool timedOut = false;
  std::string out, err;
};

class ChildProcess {
 public:
  // Starts `argv` (argv[0] a path) with this process's environment plus `extraEnv`
  // (NAME=VALUE, replacing same-named variables). Standard input is /dev/null, or with
  // `stdinPipe` a pipe whose write end this object (and so this process) holds until it ends.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, bool stdinPipe = false);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps the child if it is still running.
  ~ChildProcess();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of standard output (without its line feed), or nothing when the output
  // ended or the deadline passed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds deadline);
  void Signal(int sig);
  // Reads both streams to their end and reaps the child; on the deadline, kills it.
  ProcessResult Wait(std::chrono::milliseconds deadline);

 private:
  pid_t pid_ = -1;
  unitkit::UniqueFd out_, err_, pidfd_, stdinWrite_;
  std::string outBuffer_, errBuffer_;
};

// Starts, waits (60 s at most) and returns the result.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});

// True when no process with this PID exists any more (not even a zombie).
bool ProcessGone(pid_t pid);

}  // namespace kestrane::testing
