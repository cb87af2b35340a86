/*
 * Builds text for messages and reads whole numbers from text. Quote walks its input one decoded
 * sequence at a time through DecodeRune and picks a short escape, the raw bytes or a hex escape
 * for each. The other functions look at single bytes or whole words and need no decoding. Nothing
 * is kept between calls.
 */
#include "common/text.h"

#include <limits>

#include "common/utf8.h"

namespace kestrane::common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool isPrintable(char32_t rune) {
  if (rune < 0x20 || rune == 0x7F) return false;
  if (rune >= 0x80 && rune < 0xA0) return false;  // C1 controls
  if (rune == 0xAD) return false;                 // soft hyphen
  if (rune == 0xFEFF || rune == 0xFFFE || rune == 0xFFFF) return false;
  if (rune >= 0x2028 && rune <= 0x2029) return false;
  return true;
}

// Writes exactly `digits` lower-case digits, highest first and zero-padded: the value 0x1B with 2
// digits gives "1b".
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune decoded = DecodeRune(text, i);
    const char32_t rune = decoded.rune;
    const std::size_t len = decoded.size;
    // Tests `valid` rather than the rune, because a correctly encoded U+FFFD decodes to the same
    // replacement character and must be kept as it is. Only one byte is consumed, so decoding
    // resumes at the very next one.
    if (!decoded.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i++;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(rune)) {
          out.append(text.substr(i, len));
        } else if (rune < 0x80) {
          out += "\\x";
          appendHex(out, rune, 2);
        } else if (rune < 0x10000) {
          out += "\\u";
          appendHex(out, rune, 4);
        } else {
          out += "\\U";
          appendHex(out, rune, 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  out += ']';
  return out;
}

std::optional<ParsedInt> ParseInt64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kLimitPositive = std::numeric_limits<std::int64_t>::max();
  // The negative side reaches one further: 9223372036854775808 fits only with a minus sign.
  const std::uint64_t limit = negative ? kLimitPositive + 1 : kLimitPositive;
  std::uint64_t value = 0;
  bool clamped = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Asks before multiplying whether value * 10 + digit would pass the limit, so the sum can't
    // wrap. Without a minus sign, 922337203685477580 followed by 7 still fits, while 8 clamps. The
    // scan goes on after clamping, since a later non-digit must still give nothing.
    if (!clamped && value > (limit - digit) / 10) clamped = true;
    if (!clamped) value = value * 10 + digit;
  }
  ParsedInt result;
  result.clamped = clamped;
  if (clamped) {
    result.value = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  } else if (negative) {
    // The lowest value is chosen directly, as its magnitude has no positive int64 to negate.
    result.value =
        value == kLimitPositive + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  } else {
    result.value = static_cast<std::int64_t>(value);
  }
  return result;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace kestrane::common
