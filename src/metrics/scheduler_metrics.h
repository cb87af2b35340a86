// What the scheduler counts as it works: claim passes, tries started and failing to start, tries
// by final status, the wait from create to the first try's start, unit events and completion
// checks lost to a full queue, and unit ends that the probe caught up with instead of a unit event. Owned by the
// executor, updated by its threads and read by a scrape, all without a lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "metrics/metrics.h"

namespace kestrane::metrics {

struct SchedulerMetrics {
  // The final statuses of a try, in the order they are written out.
  static constexpr std::array<std::string_view, 4> kEndings = {"success", "failure", "timeout", "stopped"};

  Histogram claimPasses;                            // each pass's duration
  Counter triesStarted;                             // units started and recorded "started"
  Counter startFailures;                            // tries that could not start
  std::array<Counter, kEndings.size()> ended;       // tries by final status, as kEndings
  Histogram createToStart{Histogram::kWaitBounds};  // of the first try of each task
  Counter unitEvents;                               // unit property changes received
  Counter endsCaughtUp;                             // unit ends recorded by a check no unit event asked for
  Counter checksDropped;                            // completion checks lost to a full queue

  // Counts a try that ended with `status` (one of kEndings; others are not counted).
  void TryEnded(std::string_view status);

  // Appends every family to `out`; `queueDepth` is the completion queue's length now.
  void Expose(Exposition& out, std::size_t queueDepth) const;
};

}  // namespace kestrane::metrics
