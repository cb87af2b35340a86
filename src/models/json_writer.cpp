/*
 * Appends JSON text directly to the caller's string, with no tree in between. Constructing a
 * JSONObjectWriter opens the object, each value method has key write the comma and name before it
 * appends the value, and Finish closes the object. Since text goes out at once, Finish must be
 * called exactly once, after the last member, and a nested object must be finished before the
 * outer one goes on. Names are not checked for duplicates.
 */
#include "models/json_writer.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/rfc3339.h"
#include "common/utf8.h"

namespace kestrane::models {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, highest first, so the rune must not exceed 0xFFFF; the callers
// pass only U+2028, U+2029 and ASCII. For '<' (0x3C) the shifts 12, 8, 4, 0 give 0, 0, 3, c.
void appendUnicodeEscape(std::string& out, char32_t rune) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xF];
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text, bool escapeHtml) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      const common::DecodedRune decoded = common::DecodeRune(text, pos);
      if (!decoded.valid) {
        out += "\xEF\xBF\xBD";  // U+FFFD
      } else if (decoded.rune == 0x2028 || decoded.rune == 0x2029) {
        appendUnicodeEscape(out, decoded.rune);
      } else {
        out.append(text.substr(pos, decoded.size));
      }
      // The loop moves on by the decoded size for invalid input too, so it relies on DecodeRune
      // reporting at least 1.
      pos += decoded.size;
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '<':
      case '>':
      case '&':
        if (escapeHtml) {
          appendUnicodeEscape(out, byte);
        } else {
          out += static_cast<char>(byte);
        }
        break;
      default:
        if (byte < 0x20) {
          appendUnicodeEscape(out, byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    pos++;
  }
  out += '"';
}

JSONObjectWriter::JSONObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

void JSONObjectWriter::key(std::string_view name) {
  // The comma goes before every member but the first, so Finish never has a trailing one to
  // remove.
  if (!first_) out_ += ',';
  first_ = false;
  // Names are escaped like values, because those from StringMap are data rather than fixed texts.
  AppendJSONString(out_, name);
  out_ += ':';
}

void JSONObjectWriter::Null(std::string_view name) {
  key(name);
  out_ += "null";
}

void JSONObjectWriter::Int(std::string_view name, std::int64_t value) {
  key(name);
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JSONObjectWriter::String(std::string_view name, std::string_view value) {
  key(name);
  AppendJSONString(out_, value);
}

void JSONObjectWriter::StringList(std::string_view name, const std::vector<std::string>& values) {
  key(name);
  out_ += '[';
  for (std::size_t i = 0; i < values.size(); i++) {
    if (i > 0) out_ += ',';
    AppendJSONString(out_, values[i]);
  }
  out_ += ']';
}

void JSONObjectWriter::StringMap(std::string_view name, const std::map<std::string, std::string>& values) {
  key(name);
  // The nested writer shares the output string but has its own first_, so its commas do not depend
  // on the outer object's. An empty map gives {}.
  JSONObjectWriter object(out_);
  for (const auto& [k, v] : values) object.String(k, v);
  object.Finish();
}

void JSONObjectWriter::DateTime(std::string_view name, const common::Instant& value) {
  key(name);
  out_ += '"';
  out_ += common::FormatDateTime(value);  // digits, signs, ':', 'T', 'Z' and '.': nothing to escape
  out_ += '"';
}

void JSONObjectWriter::Base64(std::string_view name, std::string_view bytes) {
  key(name);
  out_ += '"';
  out_ += common::EncodeBase64(bytes);  // the alphabet needs no escaping
  out_ += '"';
}

void JSONObjectWriter::IntOrNull(std::string_view name, const std::optional<std::int64_t>& value) {
  value ? Int(name, *value) : Null(name);
}

void JSONObjectWriter::StringOrNull(std::string_view name, const std::optional<std::string>& value) {
  value ? String(name, *value) : Null(name);
}

void JSONObjectWriter::StringListOrNull(std::string_view name, const std::optional<std::vector<std::string>>& values) {
  values ? StringList(name, *values) : Null(name);
}

void JSONObjectWriter::Finish() { out_ += '}'; }

}  // namespace kestrane::models
