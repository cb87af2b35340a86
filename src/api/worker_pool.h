// The threads that run the API handlers: a job posted while every worker is busy gets a new
// thread, up to a bound; beyond it, jobs wait in order for the first worker that is done. Idle
// workers are reused and leave after a while without work. Used by the API server; Post may be
// called from any thread, Stop once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"

namespace kestrane::api {

class WorkerPool {
 public:
  // `maxThreads` 0: no bound.
  explicit WorkerPool(std::size_t maxThreads = 0, std::chrono::milliseconds idleExpiry = std::chrono::seconds(60))
      : maxThreads_(maxThreads), idleExpiry_(idleExpiry) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on an idle worker, or on a new one when none is idle and the bound allows, or
  // else after the jobs posted before it. After Stop the job runs on a new thread of its own all
  // the same, so no job is ever dropped.
  void Post(std::function<void()> job) EXCLUDES(mutex_);

  // Lets the queued jobs finish, then ends and joins every worker. Idempotent.
  void Stop() EXCLUDES(mutex_);

  // Workers alive now, busy or idle.
  std::size_t Threads() const EXCLUDES(mutex_);

 private:
  using Workers = std::list<std::thread>;
  void run(Workers::iterator self) EXCLUDES(mutex_);
  void spawnLocked() REQUIRES(mutex_);
  void joinFinished(std::vector<std::thread>& finished);

  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleExpiry_;
  mutable Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  Workers workers_ GUARDED_BY(mutex_);  // running workers
  // Workers that have left their loop, to be joined.
  std::vector<std::thread> finished_ GUARDED_BY(mutex_);
  std::size_t idle_ GUARDED_BY(mutex_) = 0;  // workers waiting for a job
  bool stopping_ GUARDED_BY(mutex_) = false;
};

}  // namespace kestrane::api
