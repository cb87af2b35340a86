/*
 * Parses JSON text into a tree and copies typed values from it into record fields. ParseJSON
 * builds the tree; the MemberReader methods look a member up through find, check its JSON type and
 * assign the output last. An absent or null member counts as success and keeps the output as it
 * was, so a record's defaults survive. A failure is returned as an Error of kReadErrorType and the
 * output is not assigned. The reader holds only a reference to the object, so the tree must
 * outlive it.
 */
#include "models/json_reader.h"

#include <limits>
#include <sstream>

#include "common/base64.h"
#include "common/rfc3339.h"

namespace kestrane::models {
namespace {

// Puts the member's name in front of the message, so that an error from a record with many fields
// can be traced: a text in an integer member gives `member "id": expected an integer, got string`.
std::unexpected<Error> memberError(std::string_view key, const std::string& what) {
  return std::unexpected(Error{"member \"" + std::string(key) + "\": " + what, kReadErrorType});
}

std::unexpected<Error> wrongType(std::string_view key, std::string_view expected, const nlohmann::json& value) {
  return memberError(key, "expected " + std::string(expected) + ", got " + value.type_name());
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, TrailingData trailing) {
  try {
    // This overload fails unless the text is one value from end to end: `{} x` is an error here,
    // while the stream path below returns `{}` for it.
    if (trailing == TrailingData::kReject) return nlohmann::json::parse(text);
    // The stream reader stops after the first complete value and leaves the rest unread.
    std::istringstream stream{std::string(text)};
    nlohmann::json value;
    // Extraction throws on malformed or empty input just as parse does, so the one catch below
    // serves both paths.
    stream >> value;
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error{e.what(), kReadErrorType});
  }
}

const nlohmann::json* MemberReader::find(std::string_view key) const {
  const auto it = object_.find(key);
  // Null is folded into missing here, so the typed readers need a single nullptr test. The pointer
  // refers into the parsed tree and is valid only as long as that tree.
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

Status MemberReader::String(std::string_view key, std::string& out) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return {};
  if (!value->is_string()) return wrongType(key, "a string", *value);
  out = value->get_ref<const std::string&>();
  return {};
}

Status MemberReader::String(std::string_view key, std::optional<std::string>& out) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return {};
  if (!value->is_string()) return wrongType(key, "a string", *value);
  out = value->get_ref<const std::string&>();
  return {};
}

Status MemberReader::Int(std::string_view key, std::int64_t& out) const {
  std::optional<std::int64_t> read;
  // Reading into a local optional first shows whether the member was there; without it, a missing
  // member could not keep the caller's default in `out`.
  if (Status status = Int(key, read); !status) return status;
  if (read) out = *read;
  return {};
}

Status MemberReader::Int(std::string_view key, std::optional<std::int64_t>& out) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return {};
  // The library also counts unsigned values as integers, and its parser stores non-negative whole
  // numbers as unsigned. This branch therefore takes -5, and the next one takes 5.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    out = value->get<std::int64_t>();
    return {};
  }
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    // The comparison is made in unsigned form, before the cast: 9223372036854775807 passes, while
    // 9223372036854775808 goes on to the error below instead of turning negative.
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(number);
      return {};
    }
  }
  if (value->is_number()) return memberError(key, value->dump() + " is not a whole number in the signed 64-bit range");
  return wrongType(key, "an integer", *value);
}

Status MemberReader::StringList(std::string_view key, std::optional<std::vector<std::string>>& out) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return {};
  if (!value->is_array()) return wrongType(key, "an array of strings", *value);
  std::vector<std::string> list;
  list.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) {
      // Each element before this one was pushed, so the list's size is the zero-based index of the
      // bad one: `["a", 3]` reports element 1.
      return memberError(key,
                         "element " + std::to_string(list.size()) + ": expected a string, got " + element.type_name());
    }
    list.push_back(element.get<std::string>());
  }
  // Assigned only once all elements have passed, so a bad one never leaves a partial list. An
  // empty array gives a present, empty list.
  out = std::move(list);
  return {};
}

Status MemberReader::StringMap(std::string_view key, std::optional<std::map<std::string, std::string>>& out) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return {};
  if (!value->is_object()) return wrongType(key, "an object of strings", *value);
  std::map<std::string, std::string> map;
  for (const auto& [name, element] : value->items()) {
    if (!element.is_string()) {
      return memberError(key, "member \"" + name + "\": expected a string, got " + element.type_name());
    }
    // Names are unique within a parsed object, so emplace drops no value.
    map.emplace(name, element.get<std::string>());
  }
  out = std::move(map);
  return {};
}

Status MemberReader::DateTime(std::string_view key, std::optional<common::Instant>& out) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return {};
  if (!value->is_string()) return wrongType(key, "a date-time string", *value);
  auto instant = common::ParseDateTime(value->get_ref<const std::string&>());
  if (!instant) return memberError(key, instant.error().message);
  out = *instant;
  return {};
}

Status MemberReader::Base64(std::string_view key, std::optional<std::string>& out) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return {};
  if (!value->is_string()) return wrongType(key, "a base64 string", *value);
  auto bytes = common::DecodeBase64(value->get_ref<const std::string&>());
  if (!bytes) return memberError(key, bytes.error().message);
  out = std::move(*bytes);
  return {};
}

}  // namespace kestrane::models
