// Concurrency rules as plain values (tag, limit, whether the tag is a pattern), so that tests can
// compare a parsed rule list with an expected one and print both. Test-only.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "config/concurrency_rules.h"

namespace kestrane::testing {

struct RuleView {
  std::string tag;
  std::int64_t limit;
  bool wildcard;
  bool operator==(const RuleView&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const RuleView& r) {
  return out << r.tag << "=" << r.limit << (r.wildcard ? " (wildcard)" : "");
}

inline std::vector<RuleView> view(const config::ConcurrencyRules& rules) {
  std::vector<RuleView> out;
  for (const auto& r : rules) out.push_back({r->Tag, r->Limit, r->Re != nullptr});
  return out;
}

}  // namespace kestrane::testing
