/*
 * Checks the rules that decide whether a task may start beside those already running. A rule ties
 * a tag, possibly with wildcards, to a limit; filterByTag picks the rules for one candidate tag,
 * and Allows counts active tags against each of them. Helpers build candidates and active lists
 * the way the service does, with "__TOTAL__" added once per task, so the overall limit works like
 * any other rule. Worked examples fix single outcomes, and a random comparison holds Allows to a
 * plain restatement of its definition. The last tests cover Override, which merges one rule list
 * into another.
 */
#include "config/concurrency_rules.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

namespace kestrane::config {
namespace {

// The default rules of the service: event_handler 5, long_task and daily_maintenance
// unlimited, "__TOTAL__" = total.
ConcurrencyRules defaultRules(std::int64_t total = 100, TagLimits extra = {}) {
  TagLimits tags = {{"event_handler", 5}, {"long_task", -1}, {"daily_maintenance", -1}};
  // merge only moves in tags that are not there yet, so `extra` can add limits but cannot change
  // the three defaults.
  tags.merge(extra);
  return MakeConcurrencyRules(total, &tags);
}

// A candidate's tags as the store hands them over: its own, then "__TOTAL__".
std::vector<std::string> candidate(std::vector<std::string> tags) {
  // Without this entry the rule for the total would never be selected, since rules are looked up
  // by the candidate's own tags.
  tags.emplace_back(kTotalTag);
  return tags;
}

// The active tags of `count` tasks that each carry `tags`, "__TOTAL__" appended per task.
void addActive(std::vector<std::string>& active, int count, const std::vector<std::string>& tags) {
  // One "__TOTAL__" per task makes the total count tasks, not tags: five event_handler tasks yield
  // ten entries, five of them "__TOTAL__".
  for (int i = 0; i < count; i++) {
    active.insert(active.end(), tags.begin(), tags.end());
    active.emplace_back(kTotalTag);
  }
}

// A map with one tag gives a list with one rule, so front() is that rule.
std::shared_ptr<const ConcurrencyRule> rule(std::string tag, std::int64_t limit) {
  return concurrencyRulesFromTags({{std::move(tag), limit}}).front();
}

// A star stands for any run of characters, even none, but not for a line break; everything else,
// including regex metacharacters and letter case, is literal. The literal parts may not overlap:
// "ab*ba" needs at least four characters, so "aba" fails and "abba" matches.
TEST(ConcurrencyRuleMatch, WildcardIsLiteralExceptForStarAndMatchesWholeText) {
  using namespace std::string_literals;
  struct Case {
    // std::string, not a plain pointer, because one tag and its text contain a NUL byte.
    std::string tag;
    std::string text;
    bool matches;
  } cases[] = {
      {"a.b*", "a.b", true},
      {"a.b*", "a.bc", true},
      {"a.b*", "a.b*", true},
      {"a.b*", "axb", false},
      {"a.b*", "xa.b", false},
      {"a+b", "a+b", true},
      {"a+b", "aab", false},
      {"a+b", "ab", false},
      {"backup_*", "backup_", true},
      {"backup_*", "backup_site1", true},
      {"backup_*", "backup_a\nb", false},
      {"backup_*", "Backup_site1", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"*", "two\nlines", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "a-b-c", true},
      {"a*b*c", "ac", false},
      {"a*b*c", "abcd", false},
      {"a*a", "a", false},
      {"a*a", "aa", true},
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"ab*ba", "ab\nba", false},
      {"(x|y)*[z]", "(x|y)foo[z]", true},
      {"(x|y)*[z]", "xfooz", false},
      {"^$.?+{2}*", "^$.?+{2}", true},
      {"^$.?+{2}*", "^$.?+{2}tail", true},
      {"^$.?+{2}*", "$.?+{2}", false},
      {"a\\*", "a\\anything", true},
      {"a\\*", "aanything", false},
      {"caf\xc3\xa9*", "caf\xc3\xa9s", true},
      {"caf\xc3\xa9*", "cafes", false},
      {"\xff*", "\xff\xfe", true},
      {"\xff*", "\xfe", false},
      {"a\0*"s, "a\0b"s, true},
      {"a\0*"s, "ab", false},
      {"event_handler", "event_handler", true},
      {"event_handler", "Event_handler", false},
      {"event_handler", "event_handler ", false},
  };
  for (const auto& c : cases) {
    auto r = rule(c.tag, 1);
    EXPECT_EQ(Match(*r, c.text), c.matches) << "tag " << c.tag << " text " << c.text;
    // A pattern is built only for a tag with a star; a plain tag keeps a null Re and is compared
    // as text, so code that uses Re must test it first.
    EXPECT_EQ(r->Re != nullptr, c.tag.find('*') != std::string::npos) << c.tag;
    if (r->Re) {
      EXPECT_TRUE(r->Re->ok()) << c.tag << ": " << r->Re->error();
    }
  }
}

// RE2 limits the memory of a compiled pattern, and a tag of 1048576 characters goes over it. Re is
// then set but not ok(), and Match falls back to comparing the whole tag, where the leading star
// is an ordinary character.
TEST(ConcurrencyRuleMatch, TagTooLongForAPatternMatchesItselfExactly) {
  std::string tag(1 << 20, 'a');
  tag.front() = '*';
  auto r = rule(tag, 1);
  ASSERT_NE(r->Re, nullptr);
  ASSERT_FALSE(r->Re->ok());
  EXPECT_TRUE(Match(*r, tag));
  EXPECT_FALSE(Match(*r, "b" + tag.substr(1))) << "as a wildcard it would match";
}

// Other negative limits are real limits that no count can stay below: with nothing active, 0 >= -5
// already refuses.
TEST(ConcurrencyRuleLimit, OnlyMinusOneIsUnlimited) {
  EXPECT_TRUE(IsUnlimited(*rule("t", -1)));
  for (std::int64_t limit : {-5, -2, 0, 1, 100}) EXPECT_FALSE(IsUnlimited(*rule("t", limit))) << limit;
}

// The total wins over a "__TOTAL__" entry in the map, and the map itself is changed from 5 to 50,
// so a caller that needs the old value must copy it first. A null map is allowed and leaves just
// the total's rule.
TEST(ConcurrencyRules, MakeWritesTotalIntoCallersMap) {
  TagLimits tags = {{"__TOTAL__", 5}, {"site_*", 2}};
  ConcurrencyRules rules = MakeConcurrencyRules(50, &tags);
  EXPECT_EQ(tags, (TagLimits{{"__TOTAL__", 50}, {"site_*", 2}}));
  ASSERT_EQ(rules.size(), 2u);
  for (const auto& r : rules) EXPECT_EQ(r->Limit, r->Tag == "__TOTAL__" ? 50 : 2) << r->Tag;

  ConcurrencyRules onlyTotal = MakeConcurrencyRules(7, nullptr);
  ASSERT_EQ(onlyTotal.size(), 1u);
  EXPECT_EQ(onlyTotal[0]->Tag, "__TOTAL__");
  EXPECT_EQ(onlyTotal[0]->Limit, 7);
  EXPECT_EQ(onlyTotal[0]->Re, nullptr);
}

// An exact match does not end the search: "site_a" collects its own rule and both wildcards that
// fit, and each of these limits then applies. Comparing pointers shows that the rules are shared,
// not copied.
TEST(FilterByTag, ReturnsEveryMatchingRuleInListOrder) {
  ConcurrencyRules rules = {rule("site_a", 1), rule("backup_*", 2), rule("site_*", 3), rule("*_a", 4)};
  ConcurrencyRules selected = filterByTag(rules, "site_a");
  ASSERT_EQ(selected.size(), 3u);
  EXPECT_EQ(selected[0], rules[0]);
  EXPECT_EQ(selected[1], rules[2]);
  EXPECT_EQ(selected[2], rules[3]);
}

// Every tag is thus bound by something: one that no rule matches runs one at a time. The default
// list stays the same size, so unknown tags do not pile up in it.
TEST(FilterByTag, UnknownTagGetsFreshRuleOfLimitOne) {
  ConcurrencyRules rules = defaultRules();
  const std::size_t size = rules.size();

  ConcurrencyRules first = filterByTag(rules, "import_42");
  // Both results are alive when their addresses are compared below, so a reused address cannot
  // pass for a shared rule.
  ConcurrencyRules second = filterByTag(rules, "import_42");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->Tag, "import_42");
  EXPECT_EQ(first[0]->Limit, 1);
  EXPECT_EQ(first[0]->Re, nullptr);
  EXPECT_NE(first[0], second[0]) << "made anew on each call";
  EXPECT_EQ(rules.size(), size) << "not stored";

  // An unknown tag that itself contains a star becomes a wildcard rule, so it will count other
  // tags that fit it.
  ConcurrencyRules wildcard = filterByTag(rules, "job_*");
  ASSERT_EQ(wildcard.size(), 1u);
  ASSERT_NE(wildcard[0]->Re, nullptr);
  EXPECT_TRUE(Match(*wildcard[0], "job_7"));
}

// One question put to Allows: may a task with `tags` start while the tasks behind `active` run?
struct AllowsCase {
  const char* name;
  ConcurrencyRules rules;
  std::vector<std::string> tags;    // candidate, "__TOTAL__" appended
  std::vector<std::string> active;  // built with addActive
  bool allowed;
};

// Flattens pairs of task count and tags into one list. {{1, {}}} is one task without tags and
// gives a single "__TOTAL__", while an empty list means that nothing runs.
std::vector<std::string> active(std::initializer_list<std::pair<int, std::vector<std::string>>> tasks) {
  std::vector<std::string> out;
  for (const auto& [count, tags] : tasks) addActive(out, count, tags);
  return out;
}

// A rule refuses once its count reaches the limit, and the candidate is not part of the count.
// With a total of 2 and one plain active task, a candidate naming "__TOTAL__" itself is tested
// twice at 1 < 2 and passes. An active task naming it leaves two entries, and 2 >= 2 refuses. With
// site_* at 3 and site_b, site_c and site_d active, site_a is refused although its own rule counts
// 0.
TEST(Allows, WorkedExamples) {
  AllowsCase cases[] = {
      {"event_handler at its limit refuses", defaultRules(), candidate({"event_handler"}),
       active({{5, {"event_handler"}}}), false},
      {"event_handler below its limit admits", defaultRules(), candidate({"event_handler"}),
       active({{4, {"event_handler"}}}), true},
      {"no tags: only the total counts", defaultRules(), candidate({}), active({{5, {"event_handler"}}}), true},
      {"unlimited tag still bound by the total", defaultRules(), candidate({"long_task"}),
       active({{100, {"long_task"}}}), false},
      {"unlimited tag below the total", defaultRules(), candidate({"long_task"}), active({{99, {"long_task"}}}), true},
      {"wildcard limit sums over matching tags", defaultRules(100, {{"backup_*", 2}}), candidate({"backup_site3"}),
       active({{1, {"backup_site1"}}, {1, {"backup_site2"}}}), false},
      {"wildcard below its limit", defaultRules(100, {{"backup_*", 2}}), candidate({"backup_site3"}),
       active({{1, {"backup_site1"}}, {1, {"other"}}}), true},
      {"unconfigured tag runs one at a time", defaultRules(), candidate({"import_42"}), active({{1, {"import_42"}}}),
       false},
      {"unconfigured tag with nothing active", defaultRules(), candidate({"import_42"}), active({{3, {"import_43"}}}),
       true},
      {"specific rule refuses beside a wildcard", defaultRules(100, {{"site_*", 3}, {"site_a", 1}}),
       candidate({"site_a"}), active({{1, {"site_a"}}}), false},
      {"wildcard refuses beside a specific rule", defaultRules(100, {{"site_*", 3}, {"site_a", 1}}),
       candidate({"site_a"}), active({{1, {"site_b"}}, {1, {"site_c"}}, {1, {"site_d"}}}), false},
      {"both rules below their limits", defaultRules(100, {{"site_*", 3}, {"site_a", 1}}), candidate({"site_a"}),
       active({{1, {"site_b"}}, {1, {"site_c"}}}), true},
      {"total 0 admits nothing", defaultRules(0), candidate({}), active({}), false},
      {"total -1 is unlimited", defaultRules(-1), candidate({"long_task"}), active({{1000, {"long_task"}}}), true},
      {"own __TOTAL__ tests the rule twice", defaultRules(2), candidate({"__TOTAL__"}), active({{1, {}}}), true},
      {"active __TOTAL__ counts twice", defaultRules(2), candidate({}), active({{1, {"__TOTAL__"}}}), false},
      {"limit 0 refuses with nothing active", defaultRules(100, {{"frozen", 0}}), candidate({"frozen"}), active({}),
       false},
      {"limit -5 refuses like 0", defaultRules(100, {{"frozen", -5}}), candidate({"frozen"}), active({}), false},
      {"limits of at least 1 and nothing active", defaultRules(1, {{"a", 1}, {"b*", 1}}),
       candidate({"a", "bx", "event_handler", "new"}), active({}), true},
      {"candidate's own repeated tags are not counted", defaultRules(), candidate({"x", "x"}), active({}), true},
      {"unconfigured wildcard tag counts what it matches", defaultRules(), candidate({"job_*"}),
       active({{1, {"job_12"}}}), false},
      {"a later tag can refuse", defaultRules(), candidate({"free", "event_handler"}), active({{5, {"event_handler"}}}),
       false},
      {"metacharacters match only themselves", defaultRules(100, {{"a+b", 1}}), candidate({"a+b"}),
       active({{1, {"aab"}}, {1, {"ab"}}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Allows(c.rules, c.tags, c.active), c.allowed) << c.name;
}

TEST(Allows, AdmittedCandidateCountsForTheNextInThePass) {
  ConcurrencyRules rules = defaultRules();
  std::vector<std::string> activeTags;
  std::vector<std::string> tags = candidate({"import_42"});
  ASSERT_TRUE(Allows(rules, tags, activeTags));
  // The caller has to add an admitted task's tags before asking about the next. Here import_42
  // then counts 1 against its implied limit of 1, while import_43 has a rule of its own and still
  // passes.
  activeTags.insert(activeTags.end(), tags.begin(), tags.end());
  EXPECT_FALSE(Allows(rules, tags, activeTags));
  EXPECT_TRUE(Allows(rules, candidate({"import_43"}), activeTags));
}

// Allows as the admission test reads: per candidate tag, each rule filterByTag selects, one
// full count over the active tags. The fast version must agree with it everywhere.
bool allowsByDefinition(const ConcurrencyRules& rules, const std::vector<std::string>& tags,
                        const std::vector<std::string>& activeTags) {
  for (const std::string& tag : tags) {
    for (const auto& r : filterByTag(rules, tag)) {
      // Needed before the comparison: a count of 0 is already >= -1, so an unlimited rule would
      // refuse everything.
      if (IsUnlimited(*r)) continue;
      std::int64_t count = 0;
      // Counts entries, not tasks: a task with both site_a and site_b adds two to site_*.
      for (const std::string& entry : activeTags) count += Match(*r, entry) ? 1 : 0;
      // >= leaves room for the candidate itself: with limit 1, a count of 0 admits and a count of
      // 1 refuses.
      if (count >= r->Limit) return false;
    }
  }
  return true;
}

// The vocabulary is small so that tags collide often, and it includes wildcards and "__TOTAL__",
// which may turn up as configured, candidate or active tags. The fixed seed makes every run draw
// the same inputs, so a round that fails can be repeated.
TEST(Allows, AgreesWithTheDefinitionOnRandomInputs) {
  const std::vector<std::string> vocabulary = {"a", "ab",  "b",   "site_a",        "site_b",    "site_*",   "*_a",
                                               "*", "a+b", "aab", "event_handler", "long_task", "__TOTAL__"};
  const std::int64_t limits[] = {-5, -1, 0, 1, 2, 3, 5};
  std::mt19937 random(20240310);
  auto pick = [&](auto& from) -> const auto& { return from[random() % std::size(from)]; };
  int admitted = 0;
  int refused = 0;
  for (int round = 0; round < 3000; round++) {
    TagLimits tags;
    for (int i = random() % 4; i > 0; i--) tags[pick(vocabulary)] = pick(limits);
    // The total, 1 to 8, replaces any limit just drawn for "__TOTAL__". With at most five active
    // tasks, it is sometimes the rule that refuses and sometimes out of reach.
    ConcurrencyRules rules = MakeConcurrencyRules(1 + random() % 8, &tags);
    std::vector<std::string> mine;
    for (int i = random() % 3; i > 0; i--) mine.push_back(pick(vocabulary));
    std::vector<std::string> activeTags;
    for (int task = random() % 6; task > 0; task--) {
      std::vector<std::string> own;
      for (int i = random() % 3; i > 0; i--) own.push_back(pick(vocabulary));
      addActive(activeTags, 1, own);
    }
    bool expected = allowsByDefinition(rules, candidate(mine), activeTags);
    // Fatal, so the first round that disagrees ends the test instead of flooding the output.
    ASSERT_EQ(Allows(rules, candidate(mine), activeTags), expected) << "round " << round;
    (expected ? admitted : refused)++;
  }
  // Both outcomes must be well represented, or the comparison proves little.
  EXPECT_GT(admitted, 300);
  EXPECT_GT(refused, 300);
}

TEST(Override, ReplacesByExactTagInPlaceAndAppendsTheRest) {
  ConcurrencyRules rules = {rule("event_handler", 5), rule("long_task", -1), rule("__TOTAL__", 100)};
  // Copies the pointers, not the rules, so it later shows both which positions kept their rule and
  // that the replaced rule object was not altered.
  ConcurrencyRules kept = rules;
  auto replacement = rule("long_task", 3);
  auto differentCase = rule("Event_handler", 9);
  auto added = rule("site_*", 2);
  // Only long_task has an equal in the list and takes its position; the other two are appended in
  // the order given.
  Override(rules, {replacement, differentCase, added});

  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0], kept[0]);
  EXPECT_EQ(rules[1], replacement) << "same position, the other list's rule itself";
  EXPECT_EQ(rules[2], kept[2]);
  EXPECT_EQ(rules[3], differentCase) << "tags compare exactly";
  EXPECT_EQ(rules[4], added);
  EXPECT_EQ(kept[1]->Limit, -1) << "the replaced rule itself is untouched";
}

// A second rule with the same tag stays in force: after the override the list holds limits 7 and 2
// for "a", and both would apply to a candidate.
TEST(Override, ReplacesOnlyTheFirstOfEqualTags) {
  ConcurrencyRules rules = {rule("a", 1), rule("a", 2)};
  auto second = rules[1];
  auto replacement = rule("a", 7);
  Override(rules, {replacement});
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], replacement);
  EXPECT_EQ(rules[1], second);
}

}  // namespace
}  // namespace kestrane::config
