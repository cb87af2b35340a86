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
#include <unordered_set>

#include "common/duration.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "models/task.h"

namespace kestrane::scheduler {

// "run-orvex-task-<processId>.service".
std::string getUnitName(std::int64_t processId);

// The process ID of one of our units; "Not a kestrane unit '<name>'" for other names and
// "Cannot parse unit '<name>': <why>" when the number does not scan.
[[nodiscard]] Result<std::int64_t> getProcessIdFromUnitName(std::string_view unitName);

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
  Mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ GUARDED_BY(mutex_) = false;
};

// A multi-producer queue of at most `capacity` values whose put never waits.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  // False (and nothing stored) when the queue is full.
  bool TryPush(T value) {
    {
      MutexLock lock(mutex_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }
  // The oldest value, waiting while the queue is empty; nothing once `stop` was requested.
  std::optional<T> Pop(std::stop_token stop) {
    MutexLock lock(mutex_);
    if (!cv_.wait(lock, stop, [&]() REQUIRES(mutex_) { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  // How many values wait now.
  std::size_t Size() {
    MutexLock lock(mutex_);
    return items_.size();
  }
  // The oldest value if there is one, without waiting.
  std::optional<T> TryPop() {
    MutexLock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  const std::size_t capacity_;
  Mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<T> items_ GUARDED_BY(mutex_);
};

// The completion worker's queue of process IDs: at most `capacity` of them, each at most once,
// since one check reads everything the process's unit shows by then. A put never waits; a put
// of an ID already waiting joins it. Many producers (unit events, the probe, adoption), many
// consumers (the completion workers).
class ProcessCheckQueue {
 public:
  enum class Put { kQueued, kJoined, kFull };

  explicit ProcessCheckQueue(std::size_t capacity) : capacity_(capacity) {}
  Put TryPush(std::int64_t processId);
  // The oldest ID, waiting while the queue is empty; nothing once `stop` was requested. Once
  // taken, the ID may be queued again (its check has not read the unit yet).
  std::optional<std::int64_t> Pop(std::stop_token stop);
  // How many IDs wait now.
  std::size_t Size();

 private:
  const std::size_t capacity_;
  Mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::int64_t> items_ GUARDED_BY(mutex_);
  std::unordered_set<std::int64_t> waiting_ GUARDED_BY(mutex_);  // the IDs in items_
};

// 128 mutexes; a process uses the one at its ID modulo 128.
class ProcessLocks {
 public:
  static constexpr std::size_t kCount = 128;
  Mutex& For(std::int64_t processId);

 private:
  std::array<Mutex, kCount> locks_;
};

}  // namespace kestrane::scheduler
