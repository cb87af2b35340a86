// The admission test of the claiming pass: one candidate against 100 active tasks with three
// tags each and ten rules, four of them wildcards. BM_CountBaseline does the same number of
// plain string comparisons and is the yardstick; BM_AllowsByFilterByTag is the literal
// composition of filterByTag and a count, which builds a list per tag.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/concurrency_rules.h"

namespace {

using kestrane::config::ConcurrencyRules;
using kestrane::config::TagLimits;

struct Workload {
  ConcurrencyRules rules;
  std::vector<std::string> candidate;
  std::vector<std::string> active;
};

// Limits are high enough that every rule is tested to the end and the candidate is admitted.
Workload makeWorkload() {
  TagLimits tags = {
      {"event_handler", 500}, {"long_task", -1},  {"daily_maintenance", -1},
      {"site_*", 1000},       {"backup_*", 1000}, {"*_import", 1000},
      {"mail_*", 1000},       {"dns", 1000},      {"certificates", 1000},
  };
  Workload w;
  w.rules = kestrane::config::MakeConcurrencyRules(1000, &tags);
  const char* families[] = {"site_", "backup_", "mail_", "db_", "user_"};
  for (int task = 0; task < 100; task++) {
    w.active.push_back(std::string(families[task % 5]) + std::to_string(task));
    w.active.push_back(task % 2 == 0 ? "event_handler" : "long_task");
    w.active.push_back("customer_" + std::to_string(task % 17) + "_import");
    w.active.emplace_back(kestrane::config::kTotalTag);
  }
  w.candidate = {"site_42", "event_handler", "backup_7", std::string(kestrane::config::kTotalTag)};
  return w;
}

void BM_Allows(benchmark::State& state) {
  Workload w = makeWorkload();
  for (auto _ : state) {
    bool allowed = kestrane::config::Allows(w.rules, w.candidate, w.active);
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_Allows);

void BM_AllowsByFilterByTag(benchmark::State& state) {
  Workload w = makeWorkload();
  for (auto _ : state) {
    bool allowed = true;
    for (const std::string& tag : w.candidate) {
      for (const auto& rule : kestrane::config::filterByTag(w.rules, tag)) {
        if (kestrane::config::IsUnlimited(*rule)) continue;
        std::int64_t count = 0;
        for (const std::string& entry : w.active) count += kestrane::config::Match(*rule, entry) ? 1 : 0;
        if (count >= rule->Limit) allowed = false;
      }
    }
    benchmark::DoNotOptimize(allowed);
  }
}
BENCHMARK(BM_AllowsByFilterByTag);

// Per candidate tag, a pass over the rule tags and, per rule the tag selects, a pass over the
// active tags, all by string equality: the least work an admission test can do.
void BM_CountBaseline(benchmark::State& state) {
  Workload w = makeWorkload();
  std::vector<std::string> ruleTags;
  for (const auto& rule : w.rules) ruleTags.push_back(rule->Tag);
  for (auto _ : state) {
    std::int64_t count = 0;
    for (const std::string& tag : w.candidate) {
      for (const std::string& ruleTag : ruleTags) {
        if (ruleTag != tag) continue;
        for (const std::string& entry : w.active) count += entry == ruleTag ? 1 : 0;
      }
      for (const std::string& entry : w.active) count += entry == tag ? 1 : 0;
    }
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_CountBaseline);

}  // namespace
