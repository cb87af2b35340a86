#include "scheduler/platform.h"

#include <condition_variable>

#include "common/thread_annotations.h"

namespace kestrane::scheduler {

common::SysTime SystemClock::Now() {
  return std::chrono::time_point_cast<common::Duration>(std::chrono::system_clock::now());
}

bool SystemClock::Sleep(common::Duration d, std::stop_token stop) {
  // The mutex guards nothing: the wait for a stop request needs one.
  Mutex mutex;
  std::condition_variable_any cv;
  MutexLock lock(mutex);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace kestrane::scheduler
