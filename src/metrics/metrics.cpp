/*
 * Collects durations in fixed buckets and renders samples as Prometheus text. Observe adds to one
 * bucket and to the sum; Read turns the separate buckets into running totals, which
 * HistogramSamples writes out. Exposition appends everything to one string, so the text follows
 * the order of the calls.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace kestrane::metrics {

// Bounds past the first kMaxBounds are dropped; durations above the last one kept then count under
// +Inf.
Histogram::Histogram(std::span<const double> bounds) : boundCount_(std::min(bounds.size(), kMaxBounds)) {
  std::copy_n(bounds.begin(), boundCount_, bounds_.begin());
}

void Histogram::Observe(std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  // The first bound not below the duration wins, which is why the bounds must ascend. With
  // kLatencyBounds, 3 ms passes 0.0005, 0.001 and 0.0025 and lands in bucket 3 (0.005); 12 s
  // passes all 14 and lands in bucket 14, the +Inf one.
  std::size_t bucket = 0;
  while (bucket < boundCount_ && seconds > bounds_[bucket]) bucket++;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0, as the unsigned cast would otherwise wrap it to a huge sum; it
  // still counts in a bucket.
  sumNanos_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0)), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds.assign(bounds_.begin(), bounds_.begin() + static_cast<std::ptrdiff_t>(boundCount_));
  std::uint64_t total = 0;
  // Runs one past the bounds to take in the +Inf bucket: buckets 2, 1, 0 become 2, 3, 3.
  for (std::size_t i = 0; i <= boundCount_; i++) {
    total += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

namespace {

// Label values escape backslash, double quote and newline; HELP texts backslash and newline.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string formatValue(double value) {
  // The exposition format spells these values its own way, unlike fmt's "inf" and "nan".
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  return fmt::format("{}", value);
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::labels(std::initializer_list<Label> labels, const Label* extra) {
  // Without labels the braces are left out altogether.
  if (labels.size() == 0 && extra == nullptr) return;
  out_ += '{';
  bool first = true;
  auto one = [&](const Label& label) {
    if (!first) out_ += ',';
    first = false;
    out_ += label.name;
    out_ += "=\"";
    appendEscaped(out_, label.value, true);
    out_ += '"';
  };
  for (const Label& label : labels) one(label);
  if (extra != nullptr) one(*extra);
  out_ += '}';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  out_ += name;
  this->labels(labels, nullptr);
  out_ += ' ';
  out_ += formatValue(value);
  out_ += '\n';
}

// Integers have their own overload so that counts above 2^53, which a double cannot hold exactly,
// are written digit for digit.
void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
  out_ += name;
  this->labels(labels, nullptr);
  out_ += ' ';
  out_ += std::to_string(value);
  out_ += '\n';
}

void Exposition::HistogramSamples(std::string_view name, std::initializer_list<Label> labels,
                                  const Histogram::Snapshot& h) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < h.cumulative.size(); i++) {
    // Label only views its text, so this string has to live until the labels are written.
    const std::string le = i < h.bounds.size() ? formatValue(h.bounds[i]) : "+Inf";
    const Label extra{"le", le};
    out_ += bucket;
    this->labels(labels, &extra);
    out_ += ' ';
    out_ += std::to_string(h.cumulative[i]);
    out_ += '\n';
  }
  Sample(std::string(name) + "_sum", labels, h.sumSeconds);
  Sample(std::string(name) + "_count", labels, h.cumulative.empty() ? std::uint64_t{0} : h.cumulative.back());
}

}  // namespace kestrane::metrics
