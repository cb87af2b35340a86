// The admission of the executor's work before the store closes: launches, completion checks,
// probes and clean-ups register while they run, and shutdown closes the gate and waits for them.
// Launch threads are counted apart, since the executor may go only once none is left. Owned by
// the executor; used by its loops and the launcher. Any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "common/duration.h"
#include "common/thread_annotations.h"

namespace kestrane::scheduler {

class WorkGate {
 public:
  // One piece of work, admitted unless the gate is closed; leaves the gate when destroyed.
  class Pass {
   public:
    explicit Pass(WorkGate& gate) : gate_(gate), admitted_(gate.enter()) {}
    ~Pass() {
      if (admitted_) gate_.leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return admitted_; }

   private:
    WorkGate& gate_;
    bool admitted_;
  };

  // Closes the gate: no work is admitted from now on. Waits `bound` at most for the work
  // admitted before; false when some still runs.
  bool Close(common::Duration bound);

  void launchBegan();
  void launchEnded();
  // Waits until no launch thread runs, `bound` at most; false when some still run.
  bool WaitForLaunches(common::Duration bound);
  // Closes the gate and waits, without bound, until no launch thread runs.
  void closeAndWaitForLaunches();

 private:
  bool enter() EXCLUDES(mutex_);
  void leave() EXCLUDES(mutex_);
  // Counts one piece of work (`inFlight_` or `launches_`) out and wakes the waiters.
  void release(int WorkGate::*count) EXCLUDES(mutex_);

  Mutex mutex_;
  std::condition_variable_any cv_;
  bool closed_ GUARDED_BY(mutex_) = false;
  int inFlight_ GUARDED_BY(mutex_) = 0;
  int launches_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kestrane::scheduler
