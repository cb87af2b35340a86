// The clients of the reliability tests: threads that keep a mixed load on the service's API
// (creates of every kind of the mix, stops of running tasks through both stop endpoints,
// retries of failed tasks, reads of processes and output) whether or not the service is up at
// the moment, recording everything in a Ledger; and the settling that follows a campaign,
// which finishes the clients' business (stops, retries) until every task has ended.
// Start/Stop/Settle belong to one thread; the load threads only share the ledger.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reliability/ledger.h"
#include "reliability/service_under_test.h"

namespace kestrane::testing {

class LoadDriver {
 public:
  // Task keys are "<keyPrefix><n>".
  LoadDriver(const ServiceUnderTest& service, Ledger& ledger, std::string evidenceDir, std::string keyPrefix);
  ~LoadDriver();

  // Submits one task of `kind` (random tags and input) and waits for the answer.
  void Submit(TaskKind kind);
  // Starts `clients` threads with seeds derived from `seed`.
  void Start(int clients, std::uint64_t seed);
  // Ends the load threads (a request in flight completes first).
  void Stop();

  // Until every stored task and every process has ended (`deadline` at most): stops tasks of the stop kind that
  // run again (a stop that met the task before its unit ran did not end it), retries failed
  // tasks of the retry kind (twice at most). False on the deadline.
  bool Settle(std::chrono::milliseconds deadline);

  // Retry requests that may be sent for a task of the retry kind.
  static constexpr int kMaxRetries = 2;

 private:
  void client(std::uint64_t seed);
  void submit(std::mt19937_64& rng, std::optional<TaskKind> kind);
  void stopSome(std::mt19937_64& rng);
  void retrySome(std::mt19937_64& rng);
  void readSome(std::mt19937_64& rng);
  // A random answered submission of `kind`, as its ledger index.
  std::optional<std::size_t> pick(std::mt19937_64& rng, std::optional<TaskKind> kind);
  // Asks for the stop of the task of entry `index` through one of the two endpoints.
  void stop(std::size_t index, std::int64_t taskId, bool wholeTask);
  // Stops the task as soon as it is seen "claimed", so that the stop lands while its unit is
  // being started (or just after, when the launch was quicker than the reads).
  void stopDuringLaunch(std::size_t index, std::int64_t taskId);
  void retry(std::size_t index, std::int64_t taskId);

  const ServiceUnderTest& service_;
  Ledger& ledger_;
  const std::string evidenceDir_, keyPrefix_;
  std::atomic<int> sequence_{0};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace kestrane::testing
