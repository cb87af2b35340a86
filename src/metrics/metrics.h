// Counters and histograms that hot paths update without a lock, and the Prometheus text
// exposition (version 0.0.4) that writes them. Each value is a set of relaxed atomics: any
// thread may update or write one at any time; a scrape sees each value at some moment of its
// own (a histogram's count and sum may be one observation apart).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::metrics {

class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A histogram of durations over fixed upper bounds in seconds (ascending; "+Inf" is implied).
class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 16;
  // Bounds for request and claim times: 0.5 ms to 10 s.
  static constexpr std::array<double, 14> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  // Bounds for waits measured in seconds to hours (create to start).
  static constexpr std::array<double, 14> kWaitBounds = {0.01, 0.05, 0.1, 0.25, 0.5, 1,    2.5,
                                                         5,    10,   30,  60,   300, 1800, 3600};

  explicit Histogram(std::span<const double> bounds = kLatencyBounds);

  void Observe(std::chrono::nanoseconds d);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf (= count)
    double sumSeconds = 0;
  };
  Snapshot Read() const;

 private:
  std::size_t boundCount_;
  std::array<double, kMaxBounds> bounds_{};
  std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> buckets_{};  // not cumulative
  std::atomic<std::uint64_t> sumNanos_{0};
};

// One label of a sample: name and value (escaped when written).
struct Label {
  std::string_view name;
  std::string_view value;
};

// Writes families in the text exposition format. One writer per scrape, one thread.
class Exposition {
 public:
  // "# HELP" and "# TYPE" lines of a family; each family once, before its samples.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  // The _bucket, _sum and _count samples of a histogram family `name`, with `labels` (and
  // "le" for the buckets).
  void HistogramSamples(std::string_view name, std::initializer_list<Label> labels, const Histogram::Snapshot& h);

  const std::string& Text() const { return out_; }
  // The media type of the text.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  void labels(std::initializer_list<Label> labels, const Label* extra);
  std::string out_;
};

}  // namespace kestrane::metrics
