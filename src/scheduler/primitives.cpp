/*
 * Small building blocks for the scheduler: unit names and their parsing, systemd version checks,
 * time spans as text, and the objects its threads meet on. WakeUp merges signals into one pending
 * flag, ProcessLocks spreads process ids over a fixed set of mutexes, and ProcessCheckQueue is a
 * bounded queue that holds an id once at most. The waiting calls end on a stop request, but hand
 * out what is already pending first.
 */
#include "scheduler/primitives.h"

#include <fmt/format.h>
#include <charconv>

namespace kestrane::scheduler {

namespace {
// getUnitName spells out the same prefix and suffix in its format; the two must change together,
// or the parser rejects the names made there.
constexpr std::string_view kUnitPrefix = "run-orvex-task-";
constexpr std::string_view kUnitSuffix = ".service";

// `digits` decimals of `value` (below 10^digits), with trailing zeros and then the point dropped.
std::string fraction(std::int64_t value, int digits) {
  if (value == 0) return "";
  // Zero padding keeps the place value: 5000000 with 9 digits gives "005000000" and then ".005".
  std::string text = fmt::format("{:0{}}", value, digits);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return "." + text;
}
}  // namespace

std::string getUnitName(std::int64_t processId) { return fmt::format("run-orvex-task-{}.service", processId); }

Result<std::int64_t> getProcessIdFromUnitName(std::string_view unitName) {
  if (unitName.size() <= 14 || !unitName.starts_with(kUnitPrefix) || !unitName.ends_with(kUnitSuffix)) {
    return Fail("Not a kestrane unit '{}'", unitName);
  }
  // Scans like "%d" followed by the literal suffix: an optional sign, digits, then ".service".
  std::string_view rest = unitName.substr(kUnitPrefix.size());
  std::size_t pos = 0;
  if (pos < rest.size() && (rest[pos] == '+' || rest[pos] == '-')) ++pos;
  std::size_t digitsEnd = pos;
  while (digitsEnd < rest.size() && rest[digitsEnd] >= '0' && rest[digitsEnd] <= '9') ++digitsEnd;
  if (digitsEnd == pos) return Fail("Cannot parse unit '{}': expected integer", unitName);
  std::int64_t value = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is skipped: "+7" gives 7 and "-7" gives
  // -7.
  const char* begin = rest.data() + (rest[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, rest.data() + digitsEnd, value);
  if (ec != std::errc{} || end != rest.data() + digitsEnd) {
    return Fail("Cannot parse unit '{}': value out of range", unitName);
  }
  // Catches text between number and suffix, such as "12x.service", which passes the first check.
  if (rest.substr(digitsEnd) != kUnitSuffix)
    return Fail("Cannot parse unit '{}': input does not match format", unitName);
  return value;
}

bool systemdSupportsEnvironmentFile(int version) { return version >= 228; }
bool systemdSupportsTimeouts(int version) { return version >= 237; }
bool systemdSupportsStreams(int version) { return version >= 240; }

std::string toSystemdTimeSpan(common::Duration d) {
  using namespace std::chrono;
  if (d.count() == 0) return "infinity";
  // Zero already means no limit, so shorter and negative spans are raised to 1ms rather than
  // printed as nothing.
  const std::int64_t ns = std::max<std::int64_t>(d.count(), duration_cast<nanoseconds>(milliseconds(1)).count());
  constexpr std::int64_t kSecond = 1'000'000'000, kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (ns < kSecond) return fmt::format("{}{}ms", ns / 1'000'000, fraction(ns % 1'000'000, 6));
  std::string text;
  std::int64_t rest = ns;
  if (ns >= kHour) {
    text += fmt::format("{}h", rest / kHour);
    rest %= kHour;
  }
  // Tests the whole span, not the rest, so lower units are printed even when zero: 3600 s gives
  // "1h0m0s", 90.5 s gives "1m30.5s".
  if (ns >= kMinute) {
    text += fmt::format("{}m", rest / kMinute);
    rest %= kMinute;
  }
  return text + fmt::format("{}{}s", rest / kSecond, fraction(rest % kSecond, 9));
}

std::string toLimitexecTimeSpan(common::Duration d) {
  if (d.count() == 0) return "";
  // One decimal is printed, so 0.04 s would become "0.0"; the minimum makes it "0.1".
  const std::int64_t ns = std::max<std::int64_t>(d.count(), 100'000'000);
  return fmt::format("{:.1f}", static_cast<double>(ns) / 1e9);
}

bool WakeUp::Put() {
  {
    MutexLock lock(mutex_);
    // Signals do not add up: several before a Take wake the loop once.
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_one();
  return true;
}

bool WakeUp::Take(std::stop_token stop) {
  MutexLock lock(mutex_);
  // False only if a stop is requested with nothing pending; a signal already put is still taken.
  if (!cv_.wait(lock, stop, [&]() REQUIRES(mutex_) { return pending_; })) return false;
  pending_ = false;
  return true;
}

Mutex& ProcessLocks::For(std::int64_t processId) {
  const std::int64_t n = static_cast<std::int64_t>(kCount);
  // The remainder of a negative id is negative, so n is added to keep the index in range. Ids that
  // differ by a multiple of kCount share a mutex.
  return locks_[static_cast<std::size_t>(((processId % n) + n) % n)];
}

ProcessCheckQueue::Put ProcessCheckQueue::TryPush(std::int64_t processId) {
  {
    MutexLock lock(mutex_);
    // Tested before the capacity, so an id already waiting is joined even when the queue is full.
    if (waiting_.contains(processId)) return Put::kJoined;
    if (items_.size() >= capacity_) return Put::kFull;
    items_.push_back(processId);
    waiting_.insert(processId);
  }
  cv_.notify_one();
  return Put::kQueued;
}

std::optional<std::int64_t> ProcessCheckQueue::Pop(std::stop_token stop) {
  MutexLock lock(mutex_);
  if (!cv_.wait(lock, stop, [&]() REQUIRES(mutex_) { return !items_.empty(); })) return std::nullopt;
  const std::int64_t processId = items_.front();
  items_.pop_front();
  // Forgotten as soon as it is taken, so a request that arrives while this check runs is queued
  // anew instead of being joined to it.
  waiting_.erase(processId);
  return processId;
}

std::size_t ProcessCheckQueue::Size() {
  MutexLock lock(mutex_);
  return items_.size();
}

}  // namespace kestrane::scheduler
