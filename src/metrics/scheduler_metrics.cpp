/*
 * Counts scheduler events and writes them out as metric families. TryEnded picks a counter by the
 * position of the status in kEndings, and Expose uses the same positions to label the counts, so
 * the two arrays stay in step. Expose reads the counters one after another while they may still
 * change, so related families can differ slightly within one scrape.
 */
#include "metrics/scheduler_metrics.h"

#include <string>

namespace kestrane::metrics {

void SchedulerMetrics::TryEnded(std::string_view status) {
  for (std::size_t i = 0; i < kEndings.size(); i++) {
    // The comparison is exact and the entries are distinct, so at most one counter moves:
    // "timeout" adds to ended[2].
    if (kEndings[i] == status) ended[i].Add();
  }
}

void SchedulerMetrics::Expose(Exposition& out, std::size_t queueDepth) const {
  out.Family("kestrane_claim_pass_duration_seconds", "histogram", "Claiming passes of the task loop and their time.");
  out.HistogramSamples("kestrane_claim_pass_duration_seconds", {}, claimPasses.Read());
  out.Family("kestrane_tries_started_total", "counter", "Tries whose unit started.");
  out.Sample("kestrane_tries_started_total", {}, triesStarted.Value());
  out.Family("kestrane_start_failures_total", "counter", "Tries that could not be started.");
  out.Sample("kestrane_start_failures_total", {}, startFailures.Value());
  out.Family("kestrane_tries_ended_total", "counter", "Tries that ended, by final status.");
  // Each status is written even at zero, so its series exists from the first scrape on.
  for (std::size_t i = 0; i < kEndings.size(); i++) {
    out.Sample("kestrane_tries_ended_total", {{"status", kEndings[i]}}, ended[i].Value());
  }
  out.Family("kestrane_create_to_start_seconds", "histogram",
             "Time from a task's creation to the start of its first try.");
  out.HistogramSamples("kestrane_create_to_start_seconds", {}, createToStart.Read());
  out.Family("kestrane_unit_events_total", "counter", "Property changes of units received from systemd.");
  out.Sample("kestrane_unit_events_total", {}, unitEvents.Value());
  out.Family("kestrane_unit_ends_caught_up_total", "counter",
             "Ends of tries recorded by the probe's check, without a unit event announcing them.");
  out.Sample("kestrane_unit_ends_caught_up_total", {}, endsCaughtUp.Value());
  out.Family("kestrane_completion_checks_dropped_total", "counter",
             "Completion checks lost to a full queue (the next probe asks again).");
  out.Sample("kestrane_completion_checks_dropped_total", {}, checksDropped.Value());
  out.Family("kestrane_completion_queue_depth", "gauge", "Processes waiting for a completion check.");
  // The cast selects the integer overload of Sample; where size_t is another type than uint64_t, a
  // plain size_t would be ambiguous between that one and the double.
  out.Sample("kestrane_completion_queue_depth", {}, static_cast<std::uint64_t>(queueDepth));
}

}  // namespace kestrane::metrics
