/*
 * Turns a failed check on a record's member into a ValidationError that carries its code and
 * finished message, and a passed check into nothing. The check functions share no state and build
 * text only once the value has failed. Format checks ask a FormatRegistry for the named test, so
 * their result depends on the registry passed in. Failures gathers the results in the order they
 * are added and hands them over at the end as one CompositeError.
 */
#include "models/validation.h"

#include <fmt/format.h>

#include "common/rfc3339.h"
#include "common/text.h"
#include "common/utf8.h"

namespace kestrane::models {

void FormatRegistry::Add(std::string name, Check check) { checks_.insert_or_assign(std::move(name), std::move(check)); }

bool FormatRegistry::Contains(std::string_view name) const { return checks_.find(name) != checks_.end(); }

bool FormatRegistry::Validates(std::string_view name, std::string_view value) const {
  const auto it = checks_.find(name);
  // The end test must come first: it makes an unregistered name fail without dereferencing the
  // missing entry.
  return it != checks_.end() && it->second(value);
}

const FormatRegistry& DefaultFormats() {
  // A local static is initialised exactly once even if several threads make the first call
  // together, so no lock is needed here.
  static const FormatRegistry formats = [] {
    FormatRegistry registry;
    registry.Add("date-time", common::IsDateTime);
    return registry;
  }();
  return formats;
}

namespace {

ValidationError failure(std::string_view name, std::string_view in, int code, std::string message) {
  return ValidationError{std::string(name), std::string(in), code, std::move(message)};
}

}  // namespace

std::optional<ValidationError> Required(std::string_view name, std::string_view in, bool present) {
  if (present) return std::nullopt;
  return failure(name, in, kCodeRequired, fmt::format("{} in {} is required", name, in));
}

// With max 3, "äöü" takes 6 bytes in UTF-8 and misses the byte test, but it counts as 3 code
// points and passes.
std::optional<ValidationError> MaxLength(std::string_view name, std::string_view in, std::string_view value,
                                         std::int64_t max) {
  // Cheap exit first: a text of at most `max` bytes has at most `max` code points.
  if (value.size() <= static_cast<std::size_t>(max) || common::CountRunes(value) <= static_cast<std::size_t>(max)) {
    return std::nullopt;
  }
  return failure(name, in, kCodeTooLong, fmt::format("{} in {} should be at most {} chars long", name, in, max));
}

std::optional<ValidationError> Enum(std::string_view name, std::string_view in, std::string_view value,
                                    std::span<const std::string_view> allowed) {
  // The match is exact, including case, and an empty list of allowed values fails every value.
  for (std::string_view candidate : allowed) {
    if (candidate == value) return std::nullopt;
  }
  const std::vector<std::string> words(allowed.begin(), allowed.end());
  return failure(name, in, kCodeEnum, fmt::format("{} in {} should be one of {}", name, in, common::FormatList(words)));
}

std::optional<ValidationError> Minimum(std::string_view name, std::string_view in, std::int64_t value,
                                       std::int64_t min) {
  if (value >= min) return std::nullopt;
  return failure(name, in, kCodeTooSmall, fmt::format("{} in {} should be greater than or equal to {}", name, in, min));
}

std::optional<ValidationError> FormatOf(std::string_view name, std::string_view in, std::string_view format,
                                        std::string_view value, const FormatRegistry& formats) {
  if (formats.Validates(format, value)) return std::nullopt;
  return failure(name, in, kCodeInvalidType,
                 fmt::format("{} in {} must be of type {}: {}", name, in, format, common::Quote(value)));
}

std::optional<ValidationError> DateTimeOf(std::string_view name, std::string_view in,
                                          const std::optional<common::Instant>& value, const FormatRegistry& formats) {
  if (!value || *value == common::Instant{}) return std::nullopt;
  // The check looks "date-time" up in the registry passed in, so with a registry lacking that name
  // every set, nonzero instant fails.
  return FormatOf(name, in, "date-time", common::FormatDateTime(*value), formats);
}

bool Failures::Add(std::optional<ValidationError> failure) {
  if (!failure) return false;
  errors_.push_back(std::move(*failure));
  return true;
}

// Callable only on an rvalue, because the collected failures are moved out rather than copied.
std::optional<CompositeError> Failures::Composite() && {
  if (errors_.empty()) return std::nullopt;
  CompositeError composite;
  composite.errors = std::move(errors_);
  return composite;
}

}  // namespace kestrane::models
