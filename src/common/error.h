// Error values: the failure half of every fallible call in Kestrane, and the kinds of failure
// with the one name each ("storage error", ...) that messages print for "%T".
// Any component returns `Result<T>` / `Status`; the caller composes the final message
// ("GetTaskByID failed: {} ({})" with the error's text and type name). Plain values; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrane {

// Where a failure comes from. Each component returns its own kind at its boundary.
enum class ErrorKind {
  kGeneric,     // no more specific kind
  kSystem,      // an operating-system call failed
  kStorage,     // the task database
  kFile,        // the runtime files
  kConfig,      // the configuration file
  kJson,        // reading a JSON document
  kValue,       // a text that does not hold the value expected (duration, date-time, base64)
  kBus,         // a D-Bus call
  kBusClosed,   // the D-Bus connection is gone for good: nothing on it can succeed again
  kTool,        // a helper tool that failed or could not be run
  kValidation,  // a record that breaks the rules of the API
};

// The plain words for a kind: what "%T" prints.
std::string_view KindName(ErrorKind kind);

struct Error {
  // The message as the caller prints it for "%v".
  std::string message;
  ErrorKind kind = ErrorKind::kGeneric;
  // For a failed D-Bus call: the error name the peer answered with ("org.freedesktop...").
  std::string busName{};
  // For a failed system call: its errno value (0 otherwise).
  int errnum = 0;

  const std::string& text() const { return message; }
  // What "%T" prints for this error.
  std::string_view typeName() const { return KindName(kind); }
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure: `return Fail("Cannot open {}", path);`
template <typename... Args>
[[nodiscard]] std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

// The same with a kind: `return Fail(ErrorKind::kStorage, "...", ...);`
template <typename... Args>
[[nodiscard]] std::unexpected<Error> Fail(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...), kind});
}

[[nodiscard]] inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// The same error with another kind: a component marks what it passes on as its own.
[[nodiscard]] inline Error WithKind(Error error, ErrorKind kind) {
  error.kind = kind;
  return error;
}

// A failed system call: "<context>: <the system's text, first letter lower-cased>", for
// example "open /x: no such file or directory".
[[nodiscard]] Error SystemError(const std::string& context, int errnum, ErrorKind kind = ErrorKind::kSystem);

}  // namespace kestrane

template <>
struct fmt::formatter<kestrane::Error> : fmt::formatter<std::string_view> {
  auto format(const kestrane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
