// The service's own metrics: what the API and the scheduler count as they work, kept in one
// object that main creates and hands to the parts that count, and written out on a scrape with
// the values read only then (tasks by status, threads, memory, open connections).
// Routes are added at start-up, before serving begins; after that, updates and scrapes come
// from any thread without a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "metrics/scheduler_metrics.h"

namespace kestrane::metrics {

// The requests of one route of an API document: their count by answer status, and their time.
class RouteMetrics {
 public:
  RouteMetrics(std::string method, std::string route) : method_(std::move(method)), route_(std::move(route)) {}

  void Record(int status, std::chrono::nanoseconds elapsed);

  const std::string& Method() const { return method_; }
  const std::string& Route() const { return route_; }
  std::uint64_t Count(int status) const;
  const Histogram& Duration() const { return duration_; }

 private:
  static constexpr int kStatuses = 600;  // status codes 100 to 599
  const std::string method_;
  const std::string route_;
  std::array<std::atomic<std::uint64_t>, kStatuses> byStatus_{};
  Histogram duration_;
};

// What a scrape reads at that moment; a value that could not be read is left out.
struct ScrapeValues {
  std::optional<std::map<std::string, std::int64_t>> tasksByStatus;  // status text -> tasks
  std::optional<std::size_t> openConnections;
  // The scheduler's counts and its completion queue's length; left out without a scheduler.
  const SchedulerMetrics* scheduler = nullptr;
  std::size_t completionQueueDepth = 0;
  std::optional<std::uint64_t> threads;
  std::optional<std::uint64_t> residentBytes;
};

class ServiceMetrics {
 public:
  ServiceMetrics() = default;
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // Adds a route (upper-case method, path template) of an API document; start-up only. The
  // reference stays valid for the object's life.
  RouteMetrics& AddRoute(std::string method, std::string route);
  // The route's metrics, or nullptr for a route not added.
  RouteMetrics* Route(std::string_view method, std::string_view route);

  // Writes every family: the counted values, then `scrape`'s.
  std::string Expose(const ScrapeValues& scrape) const;

 private:
  std::deque<RouteMetrics> routes_;
};

// The calling process's thread count and resident memory, from /proc/self/status.
struct ProcessStats {
  std::optional<std::uint64_t> threads;
  std::optional<std::uint64_t> residentBytes;
};
ProcessStats ReadProcessStats();

}  // namespace kestrane::metrics
