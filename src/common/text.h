// Text forms shared by log lines and error messages: double-quoted text with escapes
// (what "%q" prints), the list form "[a b c]", and whole-number parsing. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::common {

// "a\"b\n" for the text a"b<LF>: backslash escapes for quotes, backslashes and control
// characters, \xNN for bytes that are not valid UTF-8, printable characters as they are.
std::string Quote(std::string_view text);

// The words between square brackets, separated by blanks: "[a b c]", "[]".
std::string FormatList(const std::vector<std::string>& words);

// Base-10 signed 64-bit integer with an optional leading sign and nothing else around it.
// Out-of-range numbers are clamped to the nearest bound (`clamped` is set then);
// anything else that is not such a number gives nothing.
struct ParsedInt {
  std::int64_t value = 0;
  bool clamped = false;
};
std::optional<ParsedInt> ParseInt64(std::string_view text);

// White space (space, tab, CR, LF, VT, FF) removed at both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace kestrane::common
