/*
 * Converts a time span such as 1min 30s into microseconds by adding up its parts, here 60,000,000
 * + 30,000,000 = 90,000,000. For each part ParseTimeSpanUsec reads a number, matchUnit finds the
 * unit, and addTo adds to the total with an overflow check. Malformed text and values too large
 * give different errors, and one 64-bit value is set aside for infinity.
 */
#include "systemd/time_span.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace kestrane::systemd {
namespace {

constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;

// Names are compared with their case, so m is a minute and M a month. A month is 30.4375 days,
// which makes twelve of them exactly one year of 365.25 days.
struct Unit {
  std::string_view name;
  std::uint64_t usec;
};

// Every spelling systemd documents; the longest one that matches wins, so "ms" is not read
// as "m" followed by "s" and "min" not as "m" followed by "in".
constexpr std::array<Unit, 29> kUnits{{
    {"us", 1},
    {"usec", 1},
    {"\xc2\xb5s", 1},
    {"ms", 1000},
    {"msec", 1000},
    {"s", kSecond},
    {"sec", kSecond},
    {"second", kSecond},
    {"seconds", kSecond},
    {"m", kMinute},
    {"min", kMinute},
    {"minute", kMinute},
    {"minutes", kMinute},
    {"h", kHour},
    {"hr", kHour},
    {"hour", kHour},
    {"hours", kHour},
    {"d", kDay},
    {"day", kDay},
    {"days", kDay},
    {"w", 7 * kDay},
    {"week", 7 * kDay},
    {"weeks", 7 * kDay},
    {"M", 2'629'800 * kSecond},
    {"month", 2'629'800 * kSecond},
    {"months", 2'629'800 * kSecond},
    {"y", 31'557'600 * kSecond},
    {"year", 31'557'600 * kSecond},
    {"years", 31'557'600 * kSecond},
}};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

void skipBlanks(std::string_view text, std::size_t& i) {
  while (i < text.size() && isBlank(text[i])) i++;
}

// Length of the longest unit spelling at text[i], 0 if none; `usec` receives its size.
std::size_t matchUnit(std::string_view text, std::size_t i, std::uint64_t& usec) {
  std::size_t best = 0;
  for (const Unit& u : kUnits) {
    if (u.name.size() > best && text.substr(i, u.name.size()) == u.name) {
      best = u.name.size();
      usec = u.usec;
    }
  }
  return best;
}

// A finite sum that lands on kInfinityUsec is refused too. On false the total may already be
// overwritten, so the caller must give up.
bool addTo(std::uint64_t& total, std::uint64_t k) {
  return !__builtin_add_overflow(total, k, &total) && total != kInfinityUsec;
}

}  // namespace

Result<std::uint64_t> ParseTimeSpanUsec(std::string_view text) {
  const auto invalid = [&] { return Fail("Invalid argument"); };
  std::size_t i = 0;
  skipBlanks(text, i);
  if (text.substr(i).starts_with("infinity")) {
    i += std::strlen("infinity");
    skipBlanks(text, i);
    if (i != text.size()) return invalid();
    return kInfinityUsec;
  }

  std::uint64_t total = 0;
  bool any = false;
  for (;;) {
    skipBlanks(text, i);
    if (i == text.size()) break;
    // A plus may precede each part; a minus is not skipped and ends as invalid below.
    if (text[i] == '+') i++;
    const std::size_t intStart = i;
    std::uint64_t whole = 0;
    while (i < text.size() && isDigit(text[i])) {
      if (__builtin_mul_overflow(whole, 10, &whole) || __builtin_add_overflow(whole, text[i] - '0', &whole)) {
        return Fail("Numerical result out of range");
      }
      i++;
    }
    const bool hasInt = i > intStart;
    std::string_view fraction;
    if (i < text.size() && text[i] == '.') {
      const std::size_t fracStart = ++i;
      while (i < text.size() && isDigit(text[i])) i++;
      fraction = text.substr(fracStart, i - fracStart);
      if (fraction.empty()) return invalid();  // "5.", "3.s"
    } else if (!hasInt) {
      return invalid();
    }

    // Looks past blanks without moving i, so "5 s" takes its unit, while "5 10" counts 5 as
    // seconds, reads 10 in the next round and gives 15 seconds.
    std::size_t unitAt = i;
    skipBlanks(text, unitAt);
    // Stands when matchUnit finds nothing, since that leaves the value alone: a bare 5 means 5
    // seconds.
    std::uint64_t multiplier = kSecond;
    if (const std::size_t len = matchUnit(text, unitAt, multiplier); len > 0) {
      i = unitAt + len;
    } else if (unitAt < text.size() && unitAt == i) {
      return invalid();  // a unit-less number glued to something that is not a unit
    }

    std::uint64_t part;
    if (__builtin_mul_overflow(whole, multiplier, &part) || !addTo(total, part)) {
      return Fail("Numerical result out of range");
    }
    // Works in whole microseconds: 1.25ms adds 2 * 100 and 5 * 10 to 1000, giving 1250. Once scale
    // reaches 0, further digits add nothing, so 1.5us gives 1.
    std::uint64_t scale = multiplier / 10;
    for (char digit : fraction) {
      if (!addTo(total, static_cast<std::uint64_t>(digit - '0') * scale)) return Fail("Numerical result out of range");
      scale /= 10;
    }
    any = true;
  }
  // Empty or blank text ends here, whereas 0 is a valid span.
  if (!any) return invalid();
  return total;
}

}  // namespace kestrane::systemd
