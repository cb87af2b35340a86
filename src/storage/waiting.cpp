/*
 * Explains why a waiting task is not running by going through what can hold it back and returning
 * the first reason found: the pause, then the window of oldest waiting tasks, then the concurrency
 * rules for its tags. The answer is computed on one reading connection and changes nothing, so it
 * describes the moment of asking and may soon be out of date.
 */
#include "storage/waiting.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/claiming.h"
#include "storage/service_state.h"
#include "storage/storage.h"
#include "storage/tasks.h"

namespace kestrane::storage {
namespace {

// Waiting tasks older than `id`, as the claiming pass reads them first.
Result<std::int64_t> olderWaiting(Connection& db, std::int64_t id) {
  // Two placeholders stand for two waiting statuses; a third status would need one more here and
  // another bind below.
  auto stmt = db.PrepareCached("SELECT count(*) FROM tasks WHERE status IN (?, ?) AND id < ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindText(1, models::TextOf(models::kWaitingTaskStatuses[0]));
  stmt->BindText(2, models::TextOf(models::kWaitingTaskStatuses[1]));
  stmt->BindInt64(3, id);
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->ColumnInt64(0) : 0;
}

}  // namespace

Result<std::string> WhyWaiting(Storage& store, const models::Task& task,
                               const config::ConcurrencySection& concurrency) {
  const std::optional<models::TaskStatus> status = models::StatusOf(task);
  if (!status || !models::IsWaiting(*status)) return std::string();
  return store.Read([&](Connection& db) -> Result<std::string> {
    auto paused = IsClaimingPaused(db);
    if (!paused) return std::unexpected(paused.error());
    if (*paused) return std::string("claiming is paused (POST /queue/resume ends the pause)");

    const std::int64_t total = concurrency.Limits.Total;
    if (total > 0) {
      auto older = olderWaiting(db, task.ID);
      if (!older) return std::unexpected(older.error());
      // With a total of 5, a task with 4 older ones waiting is the fifth and gets examined; with 5
      // older ones it does not. A total of 0 or less skips this test.
      if (*older >= total) {
        return fmt::format(
            "outside the claiming window: a pass examines the {} oldest waiting tasks, and {} older ones are waiting",
            total, *older);
      }
    }

    auto active = getTasks(db, In("status", Statuses(models::kActiveTaskStatuses)), 0);
    if (!active) return std::unexpected(active.error());
    const std::vector<std::string> activeTags = getConcurrencyRules(*active);
    for (const std::string& tag : getEffectiveConcurrencyRules(task)) {
      for (const auto& rule : config::RulesForTag(concurrency.Rules, tag)) {
        if (config::IsUnlimited(*rule)) continue;
        const auto used =
            std::ranges::count_if(activeTags, [&](const std::string& t) { return config::Match(*rule, t); });
        // A limit of 2 refuses once two active tags match. A limit of 0 refuses even with none
        // active, since 0 < 0 is false, and gets its own wording.
        if (used < rule->Limit) continue;
        if (rule->Limit <= 0) return fmt::format("tag {} is limited to 0 by the rule {}", tag, rule->Tag);
        return fmt::format("tag {} is at its limit: the rule {} allows {} active, and {} are", tag, rule->Tag,
                           rule->Limit, used);
      }
    }
    return std::string("no rule refuses it now: the next claiming pass takes it");
  });
}

}  // namespace kestrane::storage
