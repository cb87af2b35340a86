#include "scheduler/work_gate.h"

namespace kestrane::scheduler {

bool WorkGate::enter() {
  MutexLock lock(mutex_);
  if (closed_) return false;
  ++inFlight_;
  return true;
}

void WorkGate::leave() { release(&WorkGate::inFlight_); }

bool WorkGate::Close(common::Duration bound) {
  MutexLock lock(mutex_);
  closed_ = true;
  return cv_.wait_for(lock, bound, [&]() REQUIRES(mutex_) { return inFlight_ == 0; });
}

void WorkGate::launchBegan() {
  MutexLock lock(mutex_);
  ++launches_;
}

void WorkGate::launchEnded() { release(&WorkGate::launches_); }

void WorkGate::release(int WorkGate::*count) {
  // Notified under the lock: once a waiter sees the count (Close, or the executor's destructor
  // seeing no launch left), it may destroy the executor.
  MutexLock lock(mutex_);
  --(this->*count);
  cv_.notify_all();
}

bool WorkGate::WaitForLaunches(common::Duration bound) {
  MutexLock lock(mutex_);
  return cv_.wait_for(lock, bound, [&]() REQUIRES(mutex_) { return launches_ == 0; });
}

void WorkGate::closeAndWaitForLaunches() {
  MutexLock lock(mutex_);
  closed_ = true;
  cv_.wait(lock, [&]() REQUIRES(mutex_) { return launches_ == 0; });
}

}  // namespace kestrane::scheduler
