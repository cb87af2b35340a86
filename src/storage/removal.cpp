#include "storage/removal.h"

#include <chrono>

#include <fmt/format.h>

#include "models/task.h"
#include "storage/storage.h"

namespace kestrane::storage {
namespace {

// Deletes up to `limit` tasks matching `old` in one transaction; returns how many.
Result<std::int64_t> deleteBatch(Storage& store, const Condition& old, std::int64_t limit) {
  return store.Run([&](Connection& db) -> Result<std::int64_t> {
    // The subquery walks idx_tasks_status_updated from the oldest entry of each status, where
    // the previous batches left nothing, so a batch costs the same at any point of the removal.
    auto stmt =
        db.PrepareCached("DELETE FROM tasks WHERE id IN (SELECT id FROM tasks" + WhereClause(old) + " LIMIT ?)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->BindInt64(BindAll(*stmt, old.args), limit);
    if (auto done = stmt->Run(); !done) return std::unexpected(done.error());
    return db.Changes();
  });
}

}  // namespace

Condition exprUpdatedBefore(common::Duration retention) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retention).count();
  // A retention below one second is written "-0 seconds", like zero.
  return Raw("updated <= DATETIME('now', ?)", {fmt::format("-{} seconds", seconds)});
}

RemovalResult CleanOldTasks(Storage& store, common::Duration successful, common::Duration failed,
                            common::Duration incomplete, std::int64_t batchTasks) {
  const Condition old = Or({
      And(Equals("status", std::string(models::TextOf(models::TaskStatus::kSuccess))), exprUpdatedBefore(successful)),
      And(Equals("status", std::string(models::TextOf(models::TaskStatus::kFailure))), exprUpdatedBefore(failed)),
      And(In("status", Statuses({models::TaskStatus::kNew, models::TaskStatus::kClaimed,
                                 models::TaskStatus::kProcessing, models::TaskStatus::kRetriableFailure})),
          exprUpdatedBefore(incomplete)),
  });
  const std::int64_t limit = batchTasks > 0 ? batchTasks : kRemovalBatchTasks;
  RemovalResult result;
  for (bool first = true;; first = false) {
    if (!first) store.YieldToWaitingWriters();
    auto deleted = deleteBatch(store, old, limit);
    if (!deleted) {
      result.status = std::unexpected(deleted.error());
      return result;
    }
    result.removed += *deleted;
    if (*deleted < limit) break;
  }

  if (store.takeVacuumTurn()) {
    // A failed vacuum only leaves the file larger; by design it is neither reported nor retried.
    (void)store.Run([](Connection& db) { return db.Exec("VACUUM;"); });
  }
  return result;
}

}  // namespace kestrane::storage
