#include "api/worker_pool.h"

namespace kestrane::api {

void WorkerPool::Post(std::function<void()> job) {
  std::vector<std::thread> finished;
  bool wakeIdle = false;
  {
    MutexLock lock(mutex_);
    finished.swap(finished_);
    jobs_.push_back(std::move(job));
    // A waiting worker that was notified still counts as idle until it wakes and takes a job,
    // so idle_ >= jobs_.size() means every queued job has a worker on its way.
    wakeIdle = idle_ >= jobs_.size() && !stopping_;
    // At the bound the job waits: every worker takes the next job when it is done.
    if (!wakeIdle && (stopping_ || maxThreads_ == 0 || workers_.size() < maxThreads_)) spawnLocked();
  }
  // Notified after the unlock, so the worker does not wake only to wait for our mutex. An idle
  // worker whose wait ends meanwhile sees the job all the same, through the wait's predicate.
  if (wakeIdle) wake_.notify_one();
  joinFinished(finished);
}

void WorkerPool::spawnLocked() {
  workers_.emplace_front();
  auto self = workers_.begin();
  *self = std::thread([this, self] { run(self); });
}

void WorkerPool::run(Workers::iterator self) {
  MutexLock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the job's captures are released outside the lock as well
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = WaitFor(wake_, mutex_, idleExpiry_, [this]() REQUIRES(mutex_) { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  // Hand our own thread object over to be joined by the next Post or by Stop.
  finished_.push_back(std::move(*self));
  workers_.erase(self);
  wake_.notify_all();
}

void WorkerPool::joinFinished(std::vector<std::thread>& finished) {
  for (std::thread& t : finished) t.join();
  finished.clear();
}

void WorkerPool::Stop() {
  std::vector<std::thread> finished;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    Wait(wake_, mutex_, [this]() REQUIRES(mutex_) { return workers_.empty(); });
    finished.swap(finished_);
  }
  joinFinished(finished);
}

std::size_t WorkerPool::Threads() const {
  MutexLock lock(mutex_);
  return workers_.size();
}

}  // namespace kestrane::api
