// Decoding of the configuration text with yaml-cpp. The known keys are walked by hand so
// that a value which does not fit keeps its field's default while every other value still
// applies; unknown keys are ignored. yaml-cpp's exceptions stop here.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>

#include "common/text.h"
#include "config/config.h"

namespace kestrane::config {
namespace {

// What a YAML node holds, by the YAML 1.2 core schema.
enum class Kind { Null, Bool, Int, Float, Str, Seq, Map };

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "!!null";
    case Kind::Bool:
      return "!!bool";
    case Kind::Int:
      return "!!int";
    case Kind::Float:
      return "!!float";
    case Kind::Str:
      return "!!str";
    case Kind::Seq:
      return "!!seq";
    case Kind::Map:
      return "!!map";
  }
  return "!!str";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allOf(std::string_view text, bool (*pred)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool isInt(std::string_view s) {
  if (s.starts_with("0o")) return allOf(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (s.starts_with("0x")) {
    return allOf(s.substr(2), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return allOf(s, isDigit);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, or an infinity / NaN.
bool isFloat(std::string_view s) {
  for (std::string_view special : {".nan", ".NaN", ".NAN"}) {
    if (s == special) return true;
  }
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  for (std::string_view special : {".inf", ".Inf", ".INF"}) {
    if (s == special) return true;
  }
  std::size_t i = 0;
  std::size_t whole = 0;
  while (i < s.size() && isDigit(s[i])) i++, whole++;
  std::size_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDigit(s[i])) i++, fraction++;
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    std::size_t exponent = 0;
    while (i < s.size() && isDigit(s[i])) i++, exponent++;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

Kind resolvePlain(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return Kind::Bool;
  if (isInt(s)) return Kind::Int;
  if (isFloat(s)) return Kind::Float;
  return Kind::Str;
}

Kind kindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return Kind::Seq;
    case YAML::NodeType::Map:
      return Kind::Map;
    case YAML::NodeType::Scalar:
      break;
    default:
      return Kind::Null;
  }
  const std::string& tag = node.Tag();
  if (tag == "?") return resolvePlain(node.Scalar());
  constexpr std::string_view core = "tag:yaml.org,2002:";
  if (tag.starts_with(core)) {
    std::string_view name = std::string_view(tag).substr(core.size());
    if (name == "bool") return Kind::Bool;
    if (name == "int") return Kind::Int;
    if (name == "float") return Kind::Float;
    if (name == "null") return Kind::Null;
  }
  // Quoted, block and otherwise tagged scalars are text.
  return Kind::Str;
}

bool isTrue(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }

int lineOf(const YAML::Node& node) { return node.Mark().is_null() ? 1 : node.Mark().line + 1; }

// A value as it appears in an error line: short, on one line, quoted when it holds
// characters that would disturb the log.
std::string shown(std::string_view text) {
  constexpr std::size_t kMax = 40;
  bool cut = text.size() > kMax;
  if (cut) {
    std::size_t end = kMax;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
    text = text.substr(0, end);
  }
  bool plain = true;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '`') plain = false;
  }
  std::string out = plain ? fmt::format("`{}`", text) : common::Quote(text);
  if (cut) out += "...";
  return out;
}

// A key as it appears in a key path: as written, or quoted when it holds control characters.
std::string keyText(std::string_view key) {
  for (char c : key) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return common::Quote(key);
  }
  return std::string(key);
}

std::string describe(const YAML::Node& node) {
  Kind kind = kindOf(node);
  if (kind == Kind::Seq || kind == Kind::Map || kind == Kind::Null) return kindName(kind);
  return fmt::format("{} {}", kindName(kind), shown(node.Scalar()));
}

// Decodes the value of one key into its field; `path` is the dotted key path for messages.
using DecodeFn = std::function<void(const YAML::Node& key, const YAML::Node& value, const std::string& path)>;

// One key of a mapping and what decodes its value.
struct Field {
  std::string_view key;
  DecodeFn decode;
};

class Decoder {
 public:
  explicit Decoder(Config& config) : c_(config) {}

  void document(const YAML::Node& root) {
    Config& c = c_;
    DecodeFn concurrency = section({
        {"limits", section({{"total", integer(c.Concurrency.Limits.Total)}})},
        {"tags",
         [this](const YAML::Node& key, const YAML::Node& value, const std::string& path) { tags(key, value, path); }},
    });
    DecodeFn gc = section({
        {"successful", duration(c.Timeouts.GC.Successful)},
        {"failed", duration(c.Timeouts.GC.Failed)},
        {"incomplete", duration(c.Timeouts.GC.Incomplete)},
        {"cleanupPeriod", duration(c.Timeouts.GC.CleanupPeriod)},
    });
    DecodeFn process = section({
        {"stop", duration(c.Timeouts.Process.Stop)},
        {"execution", duration(c.Timeouts.Process.Execution)},
        {"probePeriod", duration(c.Timeouts.Process.ProbePeriod)},
    });
    DecodeFn disable = section({
        {"api", boolean(c.Disable.API)},
        {"execution", boolean(c.Disable.Execution)},
        {"probing", boolean(c.Disable.Probing)},
        {"gc", boolean(c.Disable.GC)},
    });
    DecodeFn top = section({
        {"concurrency", concurrency},
        {"timeouts", section({{"gc", gc}, {"process", process}})},
        {"disable", disable},
        {"log", section({{"level", text(c.Log.Level)}})},
        {"tools", section({{"dir", text(c.Tools.Dir)}})},
        {"metrics", section({{"listen", text(c.Metrics.Listen)}})},
        {"docs", section({{"bundled", boolean(c.Docs.Bundled)}})},
    });
    top(root, root, "");
  }

  std::vector<std::string> takeUnfit() { return std::move(unfit_); }

 private:
  void report(const YAML::Node& at, const std::string& path, std::string_view problem) {
    if (path.empty()) {
      unfit_.push_back(fmt::format("line {}: {}", lineOf(at), problem));
    } else {
      unfit_.push_back(fmt::format("line {}: {}: {}", lineOf(at), path, problem));
    }
  }

  void reportType(const YAML::Node& at, const std::string& path, const YAML::Node& value, std::string_view into) {
    report(at, path, fmt::format("{} is not a valid {}", describe(value), into));
  }

  // A section is a mapping of known keys; null stands for an empty one.
  DecodeFn section(std::initializer_list<Field> fields) {
    // Copied: the initializer list ends with the full expression that built it.
    return [this, fields = std::vector<Field>(fields)](const YAML::Node& key, const YAML::Node& value,
                                                       const std::string& path) {
      Kind kind = kindOf(value);
      if (kind == Kind::Null) return;
      if (kind != Kind::Map) return reportType(key, path, value, "mapping");
      walk(value, path, fields);
    };
  }

  // Keys compare exactly; unknown keys are skipped; a repeated key is reported and the first
  // one kept.
  void walk(const YAML::Node& node, const std::string& path, const std::vector<Field>& fields) {
    std::vector<std::pair<std::string_view, int>> seen;
    // yaml-cpp's iterators hand out temporary pairs: the nodes are copied (they are handles).
    for (const auto& entry : node) {
      const YAML::Node key = entry.first;
      if (key.Type() != YAML::NodeType::Scalar) continue;
      auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return key.Scalar() == f.key; });
      if (field == fields.end()) continue;
      std::string fieldPath = path.empty() ? std::string(field->key) : path + "." + std::string(field->key);
      auto earlier = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == field->key; });
      if (earlier != seen.end()) {
        report(key, fieldPath, fmt::format("mapping key already defined at line {}", earlier->second));
        continue;
      }
      seen.emplace_back(field->key, lineOf(key));
      field->decode(key, entry.second, fieldPath);
    }
  }

  std::optional<std::int64_t> parseInteger(const YAML::Node& key, const YAML::Node& value, const std::string& path) {
    if (kindOf(value) != Kind::Int) {
      reportType(key, path, value, "integer");
      return std::nullopt;
    }
    auto parsed = common::ParseInt64(value.Scalar());
    if (!parsed) {
      report(key, path, fmt::format("{} is not a valid integer: integers are decimal", describe(value)));
      return std::nullopt;
    }
    if (parsed->clamped) {
      report(key, path, fmt::format("{} is not a valid integer: out of range", describe(value)));
      return std::nullopt;
    }
    return parsed->value;
  }

  DecodeFn integer(std::int64_t& out) {
    return [this, &out](const YAML::Node& key, const YAML::Node& value, const std::string& path) {
      if (kindOf(value) == Kind::Null) return;
      if (auto parsed = parseInteger(key, value, path)) out = *parsed;
    };
  }

  // Durations are texts ("90s", "1h30m"); a bare number has no unit and does not fit.
  DecodeFn duration(common::Duration& out) {
    return [this, &out](const YAML::Node& key, const YAML::Node& value, const std::string& path) {
      Kind kind = kindOf(value);
      if (kind == Kind::Null) return;
      if (kind != Kind::Str) return reportType(key, path, value, "duration");
      auto parsed = common::ParseDuration(value.Scalar());
      if (!parsed) {
        return report(key, path, fmt::format("{} is not a valid duration: {}", describe(value), parsed.error()));
      }
      out = *parsed;
    };
  }

  DecodeFn boolean(bool& out) {
    return [this, &out](const YAML::Node& key, const YAML::Node& value, const std::string& path) {
      Kind kind = kindOf(value);
      if (kind == Kind::Null) return;
      if (kind != Kind::Bool) return reportType(key, path, value, "bool");
      out = isTrue(value.Scalar());
    };
  }

  // Any scalar is taken as its text.
  DecodeFn text(std::string& out) {
    return [this, &out](const YAML::Node& key, const YAML::Node& value, const std::string& path) {
      Kind kind = kindOf(value);
      if (kind == Kind::Null) return;
      if (kind == Kind::Seq || kind == Kind::Map) return reportType(key, path, value, "string");
      out = value.Scalar();
    };
  }

  // A tag whose limit does not fit is left out; the other tags still apply.
  void tags(const YAML::Node& key, const YAML::Node& value, const std::string& path) {
    Kind kind = kindOf(value);
    if (kind == Kind::Null) return;
    if (kind != Kind::Map) return reportType(key, path, value, "mapping of tag to limit");
    TagLimits limits;
    std::map<std::string, int, std::less<>> lines;
    for (const auto& entry : value) {
      const YAML::Node tagNode = entry.first;
      Kind tagKind = kindOf(tagNode);
      if (tagKind == Kind::Seq || tagKind == Kind::Map || tagKind == Kind::Null) {
        report(tagNode, path, fmt::format("{} is not a valid tag", describe(tagNode)));
        continue;
      }
      const std::string& tag = tagNode.Scalar();
      std::string tagPath = path + "." + keyText(tag);
      if (auto earlier = lines.find(tag); earlier != lines.end()) {
        report(tagNode, tagPath, fmt::format("mapping key already defined at line {}", earlier->second));
        continue;
      }
      lines.emplace(tag, lineOf(tagNode));
      const YAML::Node limit = entry.second;
      if (kindOf(limit) == Kind::Null) {
        reportType(tagNode, tagPath, limit, "integer");
        continue;
      }
      if (auto parsed = parseInteger(tagNode, limit, tagPath)) limits[tag] = *parsed;
    }
    c_.Concurrency.Tags = std::move(limits);
  }

  Config& c_;
  std::vector<std::string> unfit_;
};

}  // namespace

std::optional<Error> Decoded::error() const {
  if (syntaxError) return Error{*syntaxError, ErrorKind::kConfig};
  if (unfit.empty()) return std::nullopt;
  std::string message = "values that do not fit their settings:";
  for (const std::string& line : unfit) message += "\n  " + line;
  return Error{message, ErrorKind::kConfig};
}

Decoded Decode(std::string_view yaml) {
  Decoded decoded{Defaults(), std::nullopt, {}};
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    decoded.syntaxError = e.mark.is_null() ? fmt::format("invalid YAML: {}", e.msg)
                                           : fmt::format("invalid YAML: line {}, column {}: {}", e.mark.line + 1,
                                                         e.mark.column + 1, e.msg);
    return decoded;
  }
  Config config = Defaults();
  try {
    Decoder decoder(config);
    decoder.document(root);
    decoded.unfit = decoder.takeUnfit();
  } catch (const YAML::Exception& e) {
    // Walking a loaded document only reads nodes of the types it checked; should yaml-cpp
    // throw nonetheless, nothing of the text is applied.
    decoded.syntaxError = fmt::format("invalid YAML: {}", e.what());
    return decoded;
  }
  decoded.config = std::move(config);
  return decoded;
}

}  // namespace kestrane::config
