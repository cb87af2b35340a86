// The kestrane binary as the reliability tests drive it: one data directory, configuration and
// socket for its whole life, started again after every kill (each run logs to a file of its
// own), plus requests through its API socket. The tests play the service manager. Start, Kill,
// Hangup and the log readers belong to one thread; Request may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/http_client.h"
#include "common/child_process.h"

namespace kestrane::testing {

class ServiceUnderTest {
 public:
  // Everything lives under `dir`; `configExtra` is appended to the configuration, which always
  // names the stand-in tools and sets short probe, stop and clean-up periods (so `configExtra`
  // must not hold a `timeouts` key). Retention stays long: the collector removes only entries
  // of no task.
  ServiceUnderTest(const std::string& dir, const std::string& toolsDir, const std::string& configExtra);
  ~ServiceUnderTest();

  // Starts a new run against the bus at `busAddress`; false (with a test failure) when the
  // binary cannot be started.
  bool Start(const std::string& busAddress);
  // SIGKILL and reap; returns false when no run was going.
  bool Kill();
  // Waits (`deadline` at most) for the run to end by itself; the result says how.
  ProcessResult WaitExit(std::chrono::milliseconds deadline);
  // SIGHUP and the exit status of the orderly shutdown.
  ProcessResult Hangup();
  bool running() const { return child_.has_value(); }

  // True once GET /tasks answers 200 (`deadline` at most).
  bool WaitReady(std::chrono::milliseconds deadline) const;

  // One request on a fresh connection; nothing when the service did not answer (down, killed
  // mid-request). `body` is sent as JSON.
  std::optional<HttpAnswer> Request(const std::string& method, const std::string& target,
                                    const std::string& body = {}) const;

  const std::string& dataDir() const { return data_; }
  int runs() const { return runs_; }
  // The log of run `n` (1 for the first run), and of the current one.
  std::string LogPath(int n) const;
  std::string Log(int n) const;
  // Lines of every run's log that contain `needle`, at most `max` of them.
  std::string GrepLogs(const std::string& needle, std::size_t max = 40) const;

 private:
  std::string dir_, data_, socket_, config_;
  std::optional<ChildProcess> child_;
  int runs_ = 0;
};

}  // namespace kestrane::testing
