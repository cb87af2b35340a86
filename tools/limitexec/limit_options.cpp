/*
 * Turns limitexec's argument words into LimitOptions. ParseLimitOptions walks the words once from
 * the left, passes time-out values to ParseSeconds and copies what remains as the command. The
 * first error ends the walk and is returned, so no partial options reach the caller.
 */
#include "limitexec/limit_options.h"

#include <cstdint>
#include <string_view>

namespace kestrane::limitexec {

Result<std::optional<std::chrono::nanoseconds>> ParseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto invalid = [&] { return Fail("limitexec: invalid number of seconds '{}'", text); };
  std::int64_t ns = 0;
  std::size_t i = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits = true) {
    if (__builtin_mul_overflow(ns, 10, &ns) || __builtin_add_overflow(ns, text[i] - '0', &ns)) return invalid();
  }
  // Whole seconds become nanoseconds here; 9223372036 still fits 64 bits, 9223372037 does not.
  if (__builtin_mul_overflow(ns, std::int64_t{1'000'000'000}, &ns)) return invalid();
  if (i < text.size() && text[i] == '.') {
    // The weight of the first fraction digit: ".25" adds 200,000,000 and then 50,000,000. After
    // nine digits it is 0, so further digits add nothing.
    std::int64_t scale = 100'000'000;
    for (i++; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits = true) {
      if (__builtin_add_overflow(ns, (text[i] - '0') * scale, &ns)) return invalid();
      scale /= 10;
    }
  }
  // Refuses "." for having no digit, and "1s" or "-1" for characters left unread.
  if (!digits || i != text.size()) return invalid();
  if (ns == 0) return std::nullopt;
  return std::chrono::nanoseconds(ns);
}

Result<LimitOptions> ParseLimitOptions(const std::vector<std::string>& args) {
  LimitOptions options;
  std::size_t i = 0;
  for (; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (arg == "--") {
      i++;
      break;
    }
    std::string_view name = arg;
    std::string value;
    // Splits at the first "=", so a path may contain more of them.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (arg.starts_with("--")) {
      if (i + 1 >= args.size()) return Fail("limitexec: option '{}' requires an argument", arg);
      value = args[++i];
    } else {
      // A word without leading dashes starts the command even when "--" was left out.
      break;
    }
    if (name == "--timeout" || name == "--stop-timeout") {
      auto seconds = ParseSeconds(value);
      if (!seconds) return Fail(seconds.error());
      (name == "--timeout" ? options.timeout : options.stopTimeout) = *seconds;
    } else if (name == "--stdin") {
      options.stdinPath = value;
    } else if (name == "--stdout") {
      options.stdoutPath = value;
    } else if (name == "--stderr") {
      options.stderrPath = value;
    } else {
      return Fail("limitexec: unrecognized option '{}'", name);
    }
  }
  options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (options.command.empty()) return Fail("limitexec: no command given");
  return options;
}

}  // namespace kestrane::limitexec
