// Runs a program (usually the kestrane binary) as a child for an end-to-end test: its standard
// error is captured through a pipe, and waiting for output or for the exit is bounded by a
// deadline instead of sleeping. Test-only; one thread per instance.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::testing {

class ServiceProcess {
 public:
  // Starts `program` with `arguments` (not including argv[0]); standard output is discarded.
  ServiceProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads standard error until it contains `text` or the deadline passes; true when found.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Reads standard error until `text` occurs `count` times or the deadline passes.
  bool WaitForStderrCount(const std::string& text, std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

  void Signal(int signal);

  // Waits for the exit and returns the wait status, or nothing when the deadline passed.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Everything read from standard error so far (Wait reads the rest).
  const std::string& stderrText() const { return stderr_; }

 private:
  bool readSome(int timeoutMs);

  pid_t pid_ = -1;
  int stderrFd_ = -1;
  int pidFd_ = -1;
  std::string stderr_;
  std::optional<int> status_;
};

}  // namespace kestrane::testing
