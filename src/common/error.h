// Error values: the failure half of every fallible call in Kestrane.
// Any component returns `Result<T>` / `Status`; the caller composes the final message
// ("GetTaskByID failed: {} ({})" with the error's text and type). Plain values; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kestrane {

struct Error {
  // The message as the caller prints it for "%v".
  std::string message;
  // A short name for the kind of failure, what "%T" prints (for example "sqlite.Error").
  std::string type = "error";

  const std::string& text() const { return message; }
  // What "%T" prints for this error.
  std::string_view typeName() const { return type; }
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

[[nodiscard]] inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}

// Wraps a system error number in the form the platform prints it ("open x: no such file or directory").
[[nodiscard]] Error SystemError(const std::string& context, int errnum);

}  // namespace kestrane

template <>
struct fmt::formatter<kestrane::Error> : fmt::formatter<std::string_view> {
  auto format(const kestrane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
