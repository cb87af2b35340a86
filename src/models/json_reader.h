// Reading API records from JSON texts: the parser adapter around nlohmann::json (its
// exceptions end here) and typed member readers that keep absent apart from empty. Used by
// the records' readers in this folder only. Each reader belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/time.h"
#include "models/read_options.h"

namespace kestrane::models {

// The type name of every reading error.
inline constexpr ErrorKind kReadErrorType = ErrorKind::kJson;

// Parses one JSON value from `text`; with TrailingData::kReject only white space may follow it.
// The error is the parser's own text.
[[nodiscard]] Result<nlohmann::json> ParseJSON(std::string_view text, TrailingData trailing);

// Reads the members of one JSON object into record fields. A missing member or JSON null
// leaves the field untouched; a member of another JSON type is an error naming the member.
// Members the record does not know are never looked at.
class MemberReader {
 public:
  explicit MemberReader(const nlohmann::json& object) : object_(object) {}

  [[nodiscard]] Status String(std::string_view key, std::string& out) const;
  [[nodiscard]] Status String(std::string_view key, std::optional<std::string>& out) const;
  // Whole numbers in the signed 64-bit range only: 1.0, 1e3 and 2^63 are errors.
  [[nodiscard]] Status Int(std::string_view key, std::int64_t& out) const;
  [[nodiscard]] Status Int(std::string_view key, std::optional<std::int64_t>& out) const;
  [[nodiscard]] Status StringList(std::string_view key, std::optional<std::vector<std::string>>& out) const;
  [[nodiscard]] Status StringMap(std::string_view key, std::optional<std::map<std::string, std::string>>& out) const;
  // A date-time text in one of the forms common::ParseDateTime reads.
  [[nodiscard]] Status DateTime(std::string_view key, std::optional<common::Instant>& out) const;
  // Standard base64 with padding, decoded to bytes.
  [[nodiscard]] Status Base64(std::string_view key, std::optional<std::string>& out) const;

 private:
  // The member's value, or nullptr when it is missing or null.
  const nlohmann::json* find(std::string_view key) const;

  const nlohmann::json& object_;
};

// Reads a record of type T from `text` with `fill(reader, record)`: the text must hold a JSON
// object, or null, which gives a record with every field absent.
template <typename T, typename Fill>
[[nodiscard]] Result<T> ReadRecord(std::string_view text, TrailingData trailing, Fill fill) {
  auto value = ParseJSON(text, trailing);
  if (!value) return std::unexpected(std::move(value.error()));
  T record{};
  if (value->is_null()) return record;
  if (!value->is_object()) {
    return std::unexpected(Error{std::string("expected a JSON object, got ") + value->type_name(), kReadErrorType});
  }
  if (Status filled = fill(MemberReader(*value), record); !filled) return std::unexpected(std::move(filled.error()));
  return record;
}

}  // namespace kestrane::models
