#include "config/concurrency_rules.h"

#include <algorithm>

#include <re2/re2.h>

namespace kestrane::config {
namespace {

// '*' becomes "(?:.*)", everything else is quoted, and the whole text must match. Latin-1
// makes the pattern work on bytes: a '*' covers any bytes but a line break, valid UTF-8 or
// not, and tags that are not valid UTF-8 still compile.
std::shared_ptr<const re2::RE2> wildcardPattern(std::string_view tag) {
  std::string pattern = "^";
  for (std::size_t start = 0;;) {
    std::size_t star = tag.find('*', start);
    pattern += re2::RE2::QuoteMeta(tag.substr(start, star == std::string_view::npos ? star : star - start));
    if (star == std::string_view::npos) break;
    pattern += "(?:.*)";
    start = star + 1;
  }
  pattern += '$';
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return std::make_shared<const re2::RE2>(pattern, options);
}

std::shared_ptr<const ConcurrencyRule> makeRule(std::string_view tag, std::int64_t limit) {
  auto rule = std::make_shared<ConcurrencyRule>();
  rule->Tag = std::string(tag);
  rule->Limit = limit;
  if (tag.find('*') != std::string_view::npos) rule->Re = wildcardPattern(tag);
  return rule;
}

// Counts matching active entries only as far as the limit: the first `Limit` matches decide.
bool belowLimit(const ConcurrencyRule& rule, std::span<const std::string> activeTags) {
  if (IsUnlimited(rule)) return true;
  if (rule.Limit <= 0) return false;
  std::int64_t count = 0;
  for (const std::string& entry : activeTags) {
    if (Match(rule, entry) && ++count >= rule.Limit) return false;
  }
  return true;
}

// The rule of limit 1 that a tag without a configured rule gets. For a plain tag that is
// "no active entry equals the tag", checked without building the rule.
bool belowDefaultLimit(std::string_view tag, std::span<const std::string> activeTags) {
  if (tag.find('*') == std::string_view::npos) {
    return std::find(activeTags.begin(), activeTags.end(), tag) == activeTags.end();
  }
  return belowLimit(*makeRule(tag, 1), activeTags);
}

}  // namespace

ConcurrencyRules concurrencyRulesFromTags(const TagLimits& tags) {
  ConcurrencyRules rules;
  rules.reserve(tags.size());
  for (const auto& [tag, limit] : tags) rules.push_back(makeRule(tag, limit));
  return rules;
}

ConcurrencyRules MakeConcurrencyRules(std::int64_t total, TagLimits* tags) {
  TagLimits empty;
  TagLimits& map = tags != nullptr ? *tags : empty;
  map[std::string(kTotalTag)] = total;
  return concurrencyRulesFromTags(map);
}

bool Match(const ConcurrencyRule& rule, std::string_view text) {
  // A pattern that did not compile (RE2's default memory budget holds tags of some hundred
  // kilobytes) matches its own tag exactly rather than nothing, so the rule still limits the
  // tasks that carry that very tag.
  if (!rule.Re || !rule.Re->ok()) return text == rule.Tag;
  // The literal text before the first '*' and after the last one must frame the text. With a
  // single '*' (site_*, backup_*) what lies between only has to be free of line breaks, so the
  // common wildcards never run the pattern; this is the claiming pass's inner loop.
  std::string_view tag = rule.Tag;
  std::size_t first = tag.find('*');
  std::size_t last = tag.rfind('*');
  std::string_view prefix = tag.substr(0, first);
  std::string_view suffix = tag.substr(last + 1);
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix)) {
    return false;
  }
  if (first == last) {
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size()).find('\n') == std::string_view::npos;
  }
  return re2::RE2::FullMatch(text, *rule.Re);
}

bool IsUnlimited(const ConcurrencyRule& rule) { return rule.Limit == -1; }

ConcurrencyRules filterByTag(const ConcurrencyRules& rules, std::string_view tag) {
  ConcurrencyRules selected;
  for (const auto& rule : rules) {
    if (Match(*rule, tag)) selected.push_back(rule);
  }
  if (selected.empty()) return concurrencyRulesFromTags({{std::string(tag), 1}});
  return selected;
}

ConcurrencyRules RulesForTag(const ConcurrencyRules& rules, std::string_view tag) { return filterByTag(rules, tag); }

// filterByTag inlined: the rules are tested as they are selected, so the claiming pass
// builds no list per tag.
bool Allows(const ConcurrencyRules& rules, std::span<const std::string> taskTags,
            std::span<const std::string> activeTags) {
  for (const std::string& tag : taskTags) {
    bool selected = false;
    for (const auto& rule : rules) {
      if (!Match(*rule, tag)) continue;
      selected = true;
      if (!belowLimit(*rule, activeTags)) return false;
    }
    if (!selected && !belowDefaultLimit(tag, activeTags)) return false;
  }
  return true;
}

void Override(ConcurrencyRules& rules, const ConcurrencyRules& others) {
  for (const auto& other : others) {
    auto same = std::find_if(rules.begin(), rules.end(), [&](const auto& rule) { return rule->Tag == other->Tag; });
    if (same != rules.end()) {
      *same = other;
    } else {
      rules.push_back(other);
    }
  }
}

}  // namespace kestrane::config
