// Concurrency rules: per-tag limits on how many active tasks may carry a tag, the
// "__TOTAL__" pseudo-tag, wildcard tags, and the admission test `Allows` used by claiming.
// Rule lists are built at start-up (configuration) and read-only afterwards: Match,
// IsUnlimited, filterByTag and Allows may run on any thread; MakeConcurrencyRules and
// Override modify their inputs and belong to start-up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace kestrane::config {

// The pseudo-tag carried by every task; its rule bounds the number of active tasks.
inline constexpr std::string_view kTotalTag = "__TOTAL__";

struct ConcurrencyRule {
  // The tag as configured; a '*' stands for any run of characters other than a line break.
  std::string Tag;
  // The full-match pattern of a tag that contains '*'; absent for a plain tag.
  std::shared_ptr<const re2::RE2> Re;
  // At most this many matching tag entries of active tasks; -1 is unlimited, 0 and any
  // other negative number admit nothing.
  std::int64_t Limit = 0;
};

// An ordered list of shared rules: replacing a rule replaces the reference, never the
// rule itself, so every list that holds a rule sees the same value.
using ConcurrencyRules = std::vector<std::shared_ptr<const ConcurrencyRule>>;

// Tag -> limit, as written in the configuration.
using TagLimits = std::map<std::string, std::int64_t>;

// One new rule per entry, in the map's order; a key containing '*' gets a wildcard pattern.
ConcurrencyRules concurrencyRulesFromTags(const TagLimits& tags);

// Sets tags["__TOTAL__"] = total in the caller's map (an empty map stands in when `tags` is
// null) and returns the rules made from it.
ConcurrencyRules MakeConcurrencyRules(std::int64_t total, TagLimits* tags);

// With a pattern: the pattern matches the whole text. Without: text equals Tag byte for byte.
bool Match(const ConcurrencyRule& rule, std::string_view text);

// Only the limit -1 is unlimited.
bool IsUnlimited(const ConcurrencyRule& rule);

// The rules that match `tag`, in list order; when none does, a new rule {tag, limit 1}
// (made afresh on every call and not stored).
ConcurrencyRules filterByTag(const ConcurrencyRules& rules, std::string_view tag);
// filterByTag for the other components: the rules a claiming pass applies to `tag`.
ConcurrencyRules RulesForTag(const ConcurrencyRules& rules, std::string_view tag);

// True when, for every tag of the candidate (with "__TOTAL__" appended by the caller), every
// limited rule that filterByTag selects matches fewer entries of `activeTags` than its limit.
// `activeTags` holds the tags of all active tasks, each task's list with "__TOTAL__" appended;
// repeated entries count once each. Allocates only for a wildcard tag that no rule matches.
bool Allows(const ConcurrencyRules& rules, std::span<const std::string> taskTags,
            std::span<const std::string> activeTags);

// Merges `others` into `rules`: each rule replaces the first rule with exactly the same Tag,
// in its position, or is appended when there is none.
void Override(ConcurrencyRules& rules, const ConcurrencyRules& others);

}  // namespace kestrane::config
