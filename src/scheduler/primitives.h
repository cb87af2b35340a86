// The executor's small shared pieces: unit names and their inverse, the capability tests on
// systemd's version, the two time-span forms, the one-slot wake-up, the bounded queue and the
// per-process locks. Used by the launcher, the completion check, the stop and the loops.
// Pure functions may run anywhere; WakeUp, BoundedQueue and ProcessLocks are thread-safe.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"
#include "models/task.h"

namespace kestrane::scheduler {

// "run-orvex-task-<processId>.service".
std::string getUnitName(std::int64_t processId);

// The process ID of one of our units; "Not a kestrane unit '<name>'" for other names and
// "Cannot parse unit '<name>': <why>" when the number does not scan.
[[nodiscard]] Result<std::int64_t> getProcessIdFromUnitName(std::string_view unitName);

// The task's trace ID for log lines ("" when the task has none).
std::string trace(const models::Task& task);

// What the launch form may rely on, by systemd's major version (0: not detected).
bool systemdSupportsEnvironmentFile(int version);  // 228 on
// systemd takes RuntimeMaxSec= and TimeoutStopSec= for transient services only from 237
// (236 exposes TimeoutStopSec for unit files alone), so 236 still gets the limitexec form.
bool systemdSupportsTimeouts(int version);  // 237 on
bool systemdSupportsStreams(int version);   // 240 on

// systemd's time span: "infinity" for 0, else at least 1ms: "1.5ms", "15s", "1m30s", "1h0m0s".
std::string toSystemdTimeSpan(common::Duration d);
// limitexec's seconds: "" for 0, else at least 0.1: "%.1f" ("0.1", "15.0", "1200.0").
std::string toLimitexecTimeSpan(common::Duration d);

// A one-slot, coalescing wake-up: Put never waits, and any number of Puts while one is
// pending leave exactly one pending.
class WakeUp {
 public:
  // True when the wake-up was stored, false when one was already pending.
  bool Put();
  // Waits for a pending wake-up and takes it; false when `stop` was requested first.
  bool Take(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // guarded by mutex_
};

// A multi-producer queue of at most `capacity` values whose put never waits.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  // False (and nothing stored) when the queue is full.
  bool TryPush(T value) {
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }
  // The oldest value, waiting while the queue is empty; nothing once `stop` was requested.
  std::optional<T> Pop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  // How many values wait now.
  std::size_t Size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // The oldest value if there is one, without waiting.
  std::optional<T> TryPop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<T> items_;  // guarded by mutex_
};

// 128 mutexes; a process uses the one at its ID modulo 128.
class ProcessLocks {
 public:
  static constexpr std::size_t kCount = 128;
  std::mutex& For(std::int64_t processId);

 private:
  std::array<std::mutex, kCount> locks_;
};

}  // namespace kestrane::scheduler
