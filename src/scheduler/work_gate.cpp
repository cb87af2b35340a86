#include "scheduler/work_gate.h"

namespace kestrane::scheduler {

bool WorkGate::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++inFlight_;
  return true;
}

void WorkGate::leave() { release(inFlight_); }

bool WorkGate::Close(common::Duration bound) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  return cv_.wait_for(lock, bound, [&] { return inFlight_ == 0; });
}

void WorkGate::launchBegan() {
  std::lock_guard lock(mutex_);
  ++launches_;
}

void WorkGate::launchEnded() { release(launches_); }

void WorkGate::release(int& count) {
  // Notified under the lock: once a waiter sees the count (Close, or the executor's destructor
  // seeing no launch left), it may destroy the executor.
  std::lock_guard lock(mutex_);
  --count;
  cv_.notify_all();
}

bool WorkGate::WaitForLaunches(common::Duration bound) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, bound, [&] { return launches_ == 0; });
}

void WorkGate::closeAndWaitForLaunches() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  cv_.wait(lock, [&] { return launches_ == 0; });
}

}  // namespace kestrane::scheduler
