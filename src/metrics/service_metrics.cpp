/*
 * Keeps request counts and times per route and writes the whole scrape text. AddRoute sets up the
 * routes, Route finds one again, and Record updates its atomics. Expose walks the routes twice,
 * once for counts and once for durations, because a family's samples must stand together, and then
 * appends the values the caller read for this scrape. ReadProcessStats supplies two such values
 * from the proc file system.
 */
#include "metrics/service_metrics.h"

#include <fstream>
#include <string>

namespace kestrane::metrics {

void RouteMetrics::Record(int status, std::chrono::nanoseconds elapsed) {
  // The status is an index into byStatus_, so one outside 100 to 599 is not counted. Its time is
  // still observed, which lets the duration count exceed the sum of the status counts.
  if (status >= 100 && status < kStatuses) byStatus_[status].fetch_add(1, std::memory_order_relaxed);
  duration_.Observe(elapsed);
}

std::uint64_t RouteMetrics::Count(int status) const {
  if (status < 100 || status >= kStatuses) return 0;
  return byStatus_[status].load(std::memory_order_relaxed);
}

RouteMetrics& ServiceMetrics::AddRoute(std::string method, std::string route) {
  // Adding the same method and route again yields the existing entry, so its counts go on and no
  // series appears twice.
  if (RouteMetrics* known = Route(method, route)) return *known;
  // A deque never moves its elements when it grows at the end, which keeps earlier references
  // valid; the atomics inside could not be moved anyway.
  return routes_.emplace_back(std::move(method), std::move(route));
}

RouteMetrics* ServiceMetrics::Route(std::string_view method, std::string_view route) {
  for (RouteMetrics& r : routes_) {
    if (r.Method() == method && r.Route() == route) return &r;
  }
  return nullptr;
}

std::string ServiceMetrics::Expose(const ScrapeValues& scrape) const {
  Exposition out;
  out.Family("kestrane_api_requests_total", "counter", "API requests answered, by route template and status code.");
  for (const RouteMetrics& r : routes_) {
    // The range has to match kStatuses in RouteMetrics. Codes with no requests are skipped, or
    // each route would write 500 samples.
    for (int status = 100; status < 600; status++) {
      if (const std::uint64_t n = r.Count(status); n > 0) {
        const std::string code = std::to_string(status);
        out.Sample("kestrane_api_requests_total", {{"method", r.Method()}, {"route", r.Route()}, {"code", code}}, n);
      }
    }
  }
  out.Family("kestrane_api_request_duration_seconds", "histogram",
             "Time from a routed request to its answer, by route template.");
  for (const RouteMetrics& r : routes_) {
    out.HistogramSamples("kestrane_api_request_duration_seconds", {{"method", r.Method()}, {"route", r.Route()}},
                         r.Duration().Read());
  }
  // An empty map still writes the HELP and TYPE lines; an absent one writes nothing.
  if (scrape.tasksByStatus) {
    out.Family("kestrane_tasks", "gauge", "Tasks in the store, by status.");
    for (const auto& [status, count] : *scrape.tasksByStatus) {
      out.Sample("kestrane_tasks", {{"status", status}}, static_cast<std::uint64_t>(count));
    }
  }
  if (scrape.openConnections) {
    out.Family("kestrane_api_open_connections", "gauge", "Connections to the API socket that are open.");
    out.Sample("kestrane_api_open_connections", {}, static_cast<std::uint64_t>(*scrape.openConnections));
  }
  if (scrape.scheduler != nullptr) scrape.scheduler->Expose(out, scrape.completionQueueDepth);
  if (scrape.threads) {
    out.Family("kestrane_threads", "gauge", "Threads of the service process.");
    out.Sample("kestrane_threads", {}, *scrape.threads);
  }
  if (scrape.residentBytes) {
    out.Family("kestrane_resident_memory_bytes", "gauge", "Resident memory of the service process.");
    out.Sample("kestrane_resident_memory_bytes", {}, *scrape.residentBytes);
  }
  return out.Text();
}

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  std::ifstream in("/proc/self/status");
  // If the file cannot be opened the loop does not run and both values stay empty.
  for (std::string line; std::getline(in, line);) {
    auto number = [&](std::string_view prefix) -> std::optional<std::uint64_t> {
      if (!line.starts_with(prefix)) return std::nullopt;
      try {
        // stoull skips the leading blanks and stops after the digits, so "VmRSS:   5120 kB" gives
        // 5120, stored below as 5242880 bytes. It throws when there are no digits or the number is
        // too large.
        return std::stoull(line.substr(prefix.size()));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    if (auto threads = number("Threads:")) stats.threads = threads;
    if (auto rss = number("VmRSS:")) stats.residentBytes = *rss * 1024;  // the file counts kB
  }
  return stats;
}

}  // namespace kestrane::metrics
