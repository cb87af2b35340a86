/*
 * Converts between a signed nanosecond count and its text form. Formatting fills a fixed buffer
 * from its end towards its front, smallest part first, so each helper takes the current write
 * position and returns the new one. Parsing walks the text once as a run of number-and-unit pairs
 * and sums them as an unsigned magnitude. The sign is read once at the front and applied at the
 * end.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>

#include "common/text.h"

namespace kestrane::common {
namespace {

// Writes the fraction of v / 10^prec into the tail of buf (ending at w), dropping trailing
// zeros and the point itself when nothing is left. Returns the new write position and v / 10^prec.
std::pair<int, std::uint64_t> formatFraction(char* buf, int w, std::uint64_t v, int prec) {
  // Stays false through the trailing zeros, which come first because digits are taken from the low
  // end: 1500 with prec 3 skips two zeros, writes "5" and the point, and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

int formatInteger(char* buf, int w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Large enough for the longest result, "-2562047h47m16.854775808s", which is 25 bytes.
  char buf[32];
  int w = sizeof buf;
  std::int64_t n = d.count();
  bool negative = n < 0;
  // Negating as unsigned keeps the lowest count well defined: its magnitude, 2^63, does not fit
  // the signed type.
  std::uint64_t u = negative ? (~static_cast<std::uint64_t>(n) + 1) : static_cast<std::uint64_t>(n);

  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < 1'000ULL) {
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [pos, whole] = formatFraction(buf, w, u, prec);
    w = formatInteger(buf, pos, whole);
  } else {
    buf[--w] = 's';
    // For 90.5 seconds this writes ".5s" and leaves 90, which splits into 30 seconds and 1 minute:
    // "1m30.5s".
    auto [pos, seconds] = formatFraction(buf, w, u, 9);
    w = formatInteger(buf, pos, seconds % 60);
    std::uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      buf[--w] = 'm';
      w = formatInteger(buf, w, minutes % 60);
      std::uint64_t hours = minutes / 60;
      if (hours > 0) {
        buf[--w] = 'h';
        w = formatInteger(buf, w, hours);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return Fail(ErrorKind::kValue, "invalid duration {}", Quote(original)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();

  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();

    // Whole part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before the multiplication, because the unsigned product could wrap and look small
      // again.
      if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      i++;
    }
    if (overflow) return invalid();
    bool hadWhole = i > 0;
    s.remove_prefix(i);

    // Fraction: kept as fraction / scale, digits past what fits are dropped.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hadFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool saturated = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        // Once saturated, digits are still consumed but change neither fraction nor scale, so the
        // ratio of the two stays right.
        if (!saturated && fraction <= (kMax - 9) / 10) {
          fraction = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
          scale *= 10;
        } else {
          saturated = true;
        }
        j++;
      }
      hadFraction = j > 0;
      s.remove_prefix(j);
    }
    // A lone point is refused, while "1.s" and ".5s" both pass.
    if (!hadWhole && !hadFraction) return invalid();

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) return Fail(ErrorKind::kValue, "missing unit in duration {}", Quote(original));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unitNanos;
    if (unit == "ns") {
      unitNanos = 1;
    } else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") {
      unitNanos = 1'000;
    } else if (unit == "ms") {
      unitNanos = 1'000'000;
    } else if (unit == "s") {
      unitNanos = 1'000'000'000ULL;
    } else if (unit == "m") {
      unitNanos = 60'000'000'000ULL;
    } else if (unit == "h") {
      unitNanos = 3'600'000'000'000ULL;
    } else {
      return Fail(ErrorKind::kValue, "unknown unit {} in duration {}", Quote(std::string(unit)), Quote(original));
    }
    if (whole > kMax / unitNanos) return invalid();
    std::uint64_t value = whole * unitNanos;
    if (fraction > 0) {
      // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12 ns, which is 30 minutes. The cast drops
      // any part of a nanosecond.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unitNanos) / scale));
      if (value > kMax) return invalid();
    }
    total += value;
    // Both operands were at most kMax, so the unsigned sum cannot wrap before this test.
    if (total > kMax) return invalid();
  }
  auto signedTotal = static_cast<std::int64_t>(total);
  return Duration{negative ? -signedTotal : signedTotal};
}

}  // namespace kestrane::common
