// Counters, histograms and the text exposition: histogram buckets hold what they should, and
// what the service writes is read back by prometheus_client's parser with the same values.
#include "metrics/service_metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/child_process.h"

namespace kestrane::metrics {
namespace {

using namespace std::chrono_literals;

TEST(HistogramTest, EachObservationCountsInTheFirstBucketThatHoldsIt) {
  // Bounds are in seconds while observations are durations, so 1000000ns meets the first bound
  // exactly. Values above the last bound go to one more bucket that has no entry here.
  const std::array<double, 3> bounds = {0.001, 0.01, 1};
  Histogram h(bounds);
  // A bound holds values up to and including itself ("le").
  for (std::chrono::nanoseconds d : {0ns, 1000000ns, 1000001ns, 10000000ns, 999000000ns, 1000000000ns, 1001000000ns}) {
    h.Observe(d);
  }
  // An hour lies far above the last bound and must still be counted and summed.
  h.Observe(1h);
  const Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.bounds, std::vector<double>(bounds.begin(), bounds.end()));
  // The counts are running totals. 0ns and 1000000ns fit 0.001 and give 2; 1000001ns and
  // 10000000ns bring 0.01 to 4; 999ms and 1s bring 1 to 6; 1.001s and the hour land past the last
  // bound and make 8.
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{2, 4, 6, 8}));
  EXPECT_DOUBLE_EQ(s.sumSeconds, 0.001 + 0.001000001 + 0.01 + 0.999 + 1 + 1.001 + 3600);
}

TEST(HistogramTest, ConcurrentObservationsAreAllCounted) {
  Histogram h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&h] {
      // The values run from 0 to 2999 microseconds, so the threads keep hitting the same buckets
      // at the same time.
      for (int i = 0; i < 10000; i++) h.Observe(std::chrono::microseconds(i % 3000));
    });
  }
  for (auto& t : threads) t.join();
  // The last running total covers all observations, so 4 threads times 10000 must give 40000; an
  // update lost between threads would make it smaller.
  EXPECT_EQ(h.Read().cumulative.back(), 40000u);
}

// The exposition as prometheus_client parses it.
nlohmann::json parsed(const std::string& text) {
  // The text is handed to the script as its input, and the script's output is expected to be JSON.
  auto child = ChildProcess::Start({"/usr/bin/python3", KESTRANE_PARSE_EXPOSITION}, {.input = text});
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // child that started.
  EXPECT_TRUE(child.has_value()) << child.error().message;
  // EXPECT_TRUE does not leave the function, so this return keeps the code below from using a
  // child that is not there. The caller gets a null value, which its is_object check turns into a
  // failure.
  if (!child) return {};
  const ProcessResult result = child->Wait(30s);
  EXPECT_TRUE(result.succeeded()) << result.err << "\n" << text;
  // With exceptions turned off, unreadable output gives a discarded value, which is no object
  // either, so the caller stops with the exposition text in its message.
  return nlohmann::json::parse(result.out, nullptr, false);
}

// The value of the sample `name` with exactly `labels`, or null.
nlohmann::json sampleOf(const nlohmann::json& families, const std::string& family, const std::string& name,
                        const nlohmann::json& labels) {
  // The lookup below uses operator[] on a const object, which requires the key to exist.
  if (!families.contains(family)) return nullptr;
  for (const auto& sample : families[family]["samples"]) {
    // A sample is an array of name, labels and value. The labels are compared as whole objects, so
    // a sample with one label more or less does not match.
    if (sample[0] == name && sample[1] == labels) return sample[2];
  }
  // Null is unequal to any number, so a missing sample fails the caller's comparison.
  return nullptr;
}

TEST(ExpositionTest, ARealParserReadsEveryFamilyWithItsValues) {
  ServiceMetrics metrics;
  // The reference is used again after another route has been added, and its address is compared
  // below, so a route must keep its place.
  RouteMetrics& task = metrics.AddRoute("GET", "/tasks/{id}");
  task.Record(200, 2ms);
  task.Record(200, 3ms);
  task.Record(404, 20ms);
  // Label values that need escaping still come back as they were.
  metrics.AddRoute("POST", "/odd\"route\\with\nbreaks").Record(201, 1ms);
  EXPECT_EQ(&metrics.AddRoute("GET", "/tasks/{id}"), &task) << "a route is added once";

  ScrapeValues scrape;
  // A status with a count of zero must still appear in the output, which the check for "success"
  // below relies on.
  scrape.tasksByStatus = std::map<std::string, std::int64_t>{{"new", 7}, {"success", 0}};
  scrape.openConnections = 3;
  scrape.threads = 12;
  scrape.residentBytes = 4096;
  const std::string text = metrics.Expose(scrape);
  const nlohmann::json families = parsed(text);
  ASSERT_TRUE(families.is_object()) << text;

  // The parser names a counter family without the "_total" suffix, while its samples keep it.
  EXPECT_EQ(families["kestrane_api_requests"]["type"], "counter");
  const nlohmann::json get = {{"method", "GET"}, {"route", "/tasks/{id}"}};
  EXPECT_EQ(sampleOf(families, "kestrane_api_requests", "kestrane_api_requests_total",
                     {{"method", "GET"}, {"route", "/tasks/{id}"}, {"code", "200"}}),
            2.0);
  EXPECT_EQ(sampleOf(families, "kestrane_api_requests", "kestrane_api_requests_total",
                     {{"method", "GET"}, {"route", "/tasks/{id}"}, {"code", "404"}}),
            1.0);
  EXPECT_EQ(sampleOf(families, "kestrane_api_requests", "kestrane_api_requests_total",
                     {{"method", "POST"}, {"route", "/odd\"route\\with\nbreaks"}, {"code", "201"}}),
            1.0);

  EXPECT_EQ(families["kestrane_api_request_duration_seconds"]["type"], "histogram");
  nlohmann::json le = get;
  // Of 2ms, 3ms and 20ms only the first is within 0.0025 seconds, so this bucket holds 1.
  le["le"] = "0.0025";
  EXPECT_EQ(
      sampleOf(families, "kestrane_api_request_duration_seconds", "kestrane_api_request_duration_seconds_bucket", le),
      1.0);
  // The duration labels carry no status code, so the two 200 responses and the 404 share one
  // histogram and make 3.
  le["le"] = "+Inf";
  EXPECT_EQ(
      sampleOf(families, "kestrane_api_request_duration_seconds", "kestrane_api_request_duration_seconds_bucket", le),
      3.0);
  EXPECT_EQ(
      sampleOf(families, "kestrane_api_request_duration_seconds", "kestrane_api_request_duration_seconds_count", get),
      3.0);
  // 0.002 + 0.003 + 0.020 is 0.025 seconds. The tolerance allows for rounding in the
  // floating-point sum.
  EXPECT_NEAR(
      sampleOf(families, "kestrane_api_request_duration_seconds", "kestrane_api_request_duration_seconds_sum", get)
          .get<double>(),
      0.025, 1e-9);

  EXPECT_EQ(families["kestrane_tasks"]["type"], "gauge");
  EXPECT_EQ(sampleOf(families, "kestrane_tasks", "kestrane_tasks", {{"status", "new"}}), 7.0);
  EXPECT_EQ(sampleOf(families, "kestrane_tasks", "kestrane_tasks", {{"status", "success"}}), 0.0);
  EXPECT_EQ(
      sampleOf(families, "kestrane_api_open_connections", "kestrane_api_open_connections", nlohmann::json::object()),
      3.0);
  EXPECT_EQ(sampleOf(families, "kestrane_threads", "kestrane_threads", nlohmann::json::object()), 12.0);
  EXPECT_EQ(
      sampleOf(families, "kestrane_resident_memory_bytes", "kestrane_resident_memory_bytes", nlohmann::json::object()),
      4096.0);
  EXPECT_FALSE(families.contains("kestrane_completion_queue_depth")) << "a value a scrape could not read is left out";
}

TEST(ProcessStatsTest, ReadsThisProcesssThreadsAndMemory) {
  const ProcessStats before = ReadProcessStats();
  ASSERT_TRUE(before.threads && before.residentBytes);
  std::mutex m;
  std::condition_variable cv;
  bool counted = false;
  std::thread extra([&] {
    std::unique_lock lock(m);
    // The extra thread waits here until the second reading is done; if it could end earlier, the
    // count might miss it.
    cv.wait(lock, [&] { return counted; });
  });
  const ProcessStats during = ReadProcessStats();
  {
    // The flag changes under the mutex, so the waiting thread cannot check it, miss the
    // notification and then sleep for good.
    std::lock_guard lock(m);
    counted = true;
  }
  cv.notify_all();
  extra.join();
  // This holds only while nothing else in the process starts or ends a thread between the two
  // readings.
  EXPECT_EQ(*during.threads, *before.threads + 1);
  EXPECT_GT(*before.residentBytes, 1024u * 1024u);
}

}  // namespace
}  // namespace kestrane::metrics
