// The parts of an executor, which it hands to its tests alone: they drive one part at a time
// (a launch, a completion check, a recovery step) without the executor's threads. Same threads
// as the executor's own members.
#pragma once

#include "scheduler/executor.h"

namespace kestrane::scheduler {

class ExecutorParts {
 public:
  explicit ExecutorParts(Executor& executor) : executor_(executor) {}
  UnitControl& units() { return executor_.units_; }
  Stopper& stopper() { return executor_.stopper_; }
  Completion& completion() { return executor_.completion_; }
  Launcher& launcher() { return executor_.launcher_; }
  Recovery& recovery() { return executor_.recovery_; }

 private:
  Executor& executor_;
};

}  // namespace kestrane::scheduler
