// Validation failures of API records and the checks that produce them, with the messages
// clients see ("cmd in body is required"), plus the registry of named string formats
// ("date-time") that format checks consult. Used by the records' Validate and, later, by
// request binding. Pure values; a FormatRegistry is read-only once shared, any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"

namespace kestrane::models {

// Validation codes.
inline constexpr int kCodeInvalidType = 601;  // "%s in %s must be of type %s: %q"
inline constexpr int kCodeRequired = 602;     // "%s in %s is required"
inline constexpr int kCodeTooLong = 603;      // "%s in %s should be at most %d chars long"
inline constexpr int kCodeEnum = 606;         // "%s in %s should be one of %v"
inline constexpr int kCodeTooSmall = 609;     // "%s in %s should be greater than or equal to %v"
inline constexpr int kCodeCompositeError = 422;

// One failed check: the member's name, where it came from ("body", "path"), the code and the
// complete message.
struct ValidationError {
  std::string name;
  std::string in;
  int code = 0;
  std::string message;

  bool operator==(const ValidationError&) const = default;
};

// Every failure of one validation, in check order. Only the first reaches a client.
struct CompositeError {
  int code = kCodeCompositeError;
  std::string message = "validation failure list";
  std::vector<ValidationError> errors;

  bool operator==(const CompositeError&) const = default;
};

// Named string formats and their checks. The default registry knows "date-time" (RFC 3339).
class FormatRegistry {
 public:
  using Check = std::function<bool(std::string_view)>;

  // Adds `name`, or replaces its check.
  void Add(std::string name, Check check);
  bool Contains(std::string_view name) const;
  // Whether `value` is of format `name`; false for a format that is not registered.
  bool Validates(std::string_view name, std::string_view value) const;

 private:
  std::map<std::string, Check, std::less<>> checks_;
};

// The default formats, built on first use and never changed; copy it to add formats.
const FormatRegistry& DefaultFormats();

// The checks. Each returns the failure or nothing; `in` is where the value came from.
std::optional<ValidationError> Required(std::string_view name, std::string_view in, bool present);
// At most `max` characters, counted as code points (an invalid byte counts as one).
std::optional<ValidationError> MaxLength(std::string_view name, std::string_view in, std::string_view value,
                                         std::int64_t max);
std::optional<ValidationError> Enum(std::string_view name, std::string_view in, std::string_view value,
                                    std::span<const std::string_view> allowed);
std::optional<ValidationError> Minimum(std::string_view name, std::string_view in, std::int64_t value,
                                       std::int64_t min);
std::optional<ValidationError> FormatOf(std::string_view name, std::string_view in, std::string_view format,
                                        std::string_view value, const FormatRegistry& formats);
// An instant's written form (common::FormatDateTime) checked as a "date-time". An absent
// value, and the zero instant (what an unset Instant holds), are not checked.
std::optional<ValidationError> DateTimeOf(std::string_view name, std::string_view in,
                                          const std::optional<common::Instant>& value, const FormatRegistry& formats);

// Collects failures in the order they are added.
class Failures {
 public:
  // Adds the failure, if any; returns whether there was one.
  bool Add(std::optional<ValidationError> failure);
  // No failures: nothing. Otherwise one composite error holding them all.
  std::optional<CompositeError> Composite() &&;

 private:
  std::vector<ValidationError> errors_;
};

}  // namespace kestrane::models
