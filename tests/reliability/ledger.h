// The client's side of the load: every task a test submitted, whether and how the service
// answered, and what the client asked for later (stops, retries). Shared by the load threads
// and the checker; every member takes the one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "reliability/task_mix.h"

namespace kestrane::testing {

// Wall-clock nanoseconds since the epoch, the clock of the evidence files.
inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Submission {
  PlannedTask task;
  bool answered = false;              // 201 came back
  std::optional<std::int64_t> id;     // from the 201 body
  std::vector<std::int64_t> stopsNs;  // when each stop request was sent
  int retries = 0;                    // retry requests answered 204
};

class Ledger {
 public:
  std::size_t Add(Submission submission) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(submission));
    return entries_.size() - 1;
  }
  // Runs `change` on entry `index` under the lock.
  void Update(std::size_t index, const std::function<void(Submission&)>& change) {
    std::lock_guard lock(mutex_);
    change(entries_[index]);
  }
  std::vector<Submission> Snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Submission> entries_;
};

}  // namespace kestrane::testing
