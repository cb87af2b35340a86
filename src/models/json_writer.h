// The JSON text writer of the API's records: appends to a caller's string, members in the
// order the caller writes them. Hand-written because task and process lists are written on
// every list request. Each writer belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"

namespace kestrane::models {

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped
// (U+2028 and U+2029 too, for JavaScript readers), every invalid UTF-8 byte replaced by
// U+FFFD. With `escapeHtml`, <, > and & become \u003c, \u003e and \u0026.
void AppendJSONString(std::string& out, std::string_view text, bool escapeHtml = false);

// Writes one JSON object: the constructor writes "{", Finish writes "}".
class JSONObjectWriter {
 public:
  explicit JSONObjectWriter(std::string& out);

  void Null(std::string_view key);
  void Int(std::string_view key, std::int64_t value);
  void String(std::string_view key, std::string_view value);
  // A list of strings; an empty list is [].
  void StringList(std::string_view key, const std::vector<std::string>& values);
  // An object of strings, members in the map's (ascending byte) order.
  void StringMap(std::string_view key, const std::map<std::string, std::string>& values);
  // An instant in RFC 3339 form with milliseconds and its zone offset.
  void DateTime(std::string_view key, const common::Instant& value);
  // Bytes in standard base64 with padding.
  void Base64(std::string_view key, std::string_view bytes);
  // Absent values as null.
  void IntOrNull(std::string_view key, const std::optional<std::int64_t>& value);
  void StringOrNull(std::string_view key, const std::optional<std::string>& value);
  void StringListOrNull(std::string_view key, const std::optional<std::vector<std::string>>& values);
  void Finish();

 private:
  void key(std::string_view name);

  std::string& out_;
  bool first_ = true;
};

}  // namespace kestrane::models
