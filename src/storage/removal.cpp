#include "storage/removal.h"

#include <chrono>

#include <fmt/format.h>

#include "models/task.h"
#include "storage/storage.h"

namespace kestrane::storage {
Condition exprUpdatedBefore(common::Duration retention) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retention).count();
  // A retention below one second is written "-0 seconds", like zero.
  return Raw("updated <= DATETIME('now', ?)", {fmt::format("-{} seconds", seconds)});
}

Result<std::int64_t> CleanOldTasks(Storage& store, common::Duration successful, common::Duration failed,
                                   common::Duration incomplete) {
  Condition where = Or({
      And(Equals("status", std::string(models::TextOf(models::TaskStatus::kSuccess))), exprUpdatedBefore(successful)),
      And(Equals("status", std::string(models::TextOf(models::TaskStatus::kFailure))), exprUpdatedBefore(failed)),
      And(In("status", Statuses({models::TaskStatus::kNew, models::TaskStatus::kClaimed,
                                 models::TaskStatus::kProcessing, models::TaskStatus::kRetriableFailure})),
          exprUpdatedBefore(incomplete)),
  });
  auto deleted = store.Run([&](Connection& db) -> Result<std::int64_t> {
    auto stmt = db.Prepare("DELETE FROM tasks" + WhereClause(where));
    if (!stmt) return std::unexpected(stmt.error());
    BindAll(*stmt, where.args);
    if (auto done = stmt->Run(); !done) return std::unexpected(done.error());
    return db.Changes();
  });
  if (!deleted) return std::unexpected(deleted.error());

  if (store.takeVacuumTurn()) {
    // A failed vacuum only leaves the file larger; by design it is neither reported nor retried.
    (void)store.Run([](Connection& db) { return db.Exec("VACUUM;"); });
  }
  return *deleted;
}

}  // namespace kestrane::storage
