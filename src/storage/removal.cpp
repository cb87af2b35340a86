#include "storage/removal.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "models/task.h"
#include "storage/storage.h"

namespace kestrane::storage {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Batch {
  std::int64_t deleted = 0;
  std::chrono::nanoseconds held{};  // how long the batch held the writer
};

Result<std::int64_t> pragmaValue(Connection& db, std::string_view pragma) {
  auto stmt = db.PrepareCached(fmt::format("PRAGMA {}", pragma));
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row ? stmt->ColumnInt64(0) : 0;
}

// Runs `work` with commits that neither wait for the disk nor copy the write-ahead log into the
// database file (the removal does both outside the writer's hold, see checkpoint), then puts
// the connection's settings back: the creates and status writes between two batches share the
// connection and must sync as ever.
template <typename Work>
auto relaxedForRemoval(Connection& db, Work&& work) -> decltype(work()) {
  auto level = pragmaValue(db, "synchronous");
  if (!level) return std::unexpected(level.error());
  auto pages = pragmaValue(db, "wal_autocheckpoint");
  if (!pages) return std::unexpected(pages.error());
  if (auto relaxed = db.Exec("PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0"); !relaxed) {
    return std::unexpected(relaxed.error());
  }
  auto result = work();
  // The level cannot change inside a transaction: one that a failed statement left open goes.
  if (db.InTransaction()) (void)db.Exec("ROLLBACK");
  if (auto restored = db.Exec(fmt::format("PRAGMA synchronous = {}; PRAGMA wal_autocheckpoint = {}", *level, *pages));
      !restored) {
    return std::unexpected(restored.error());
  }
  return result;
}

// Deletes up to `limit` tasks matching `old` in one transaction.
Result<Batch> deleteBatch(Storage& store, const Condition& old, std::int64_t limit) {
  return store.Run([&](Connection& db) -> Result<Batch> {
    const auto began = SteadyClock::now();
    auto deleted = relaxedForRemoval(db, [&]() -> Result<std::int64_t> {
      // The subquery walks idx_tasks_status_updated from the oldest entry of each status, where
      // the previous batches left nothing, so a batch costs the same at any point of the removal.
      auto stmt =
          db.PrepareCached("DELETE FROM tasks WHERE id IN (SELECT id FROM tasks" + WhereClause(old) + " LIMIT ?)");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->BindInt64(BindAll(*stmt, old.args), limit);
      if (auto done = stmt->Run(); !done) return std::unexpected(done.error());
      return db.Changes();
    });
    if (!deleted) return std::unexpected(deleted.error());
    return Batch{*deleted, SteadyClock::now() - began};
  });
}

// Copies what the batches wrote from the write-ahead log into the database file, syncing the
// log first, on a reading connection: writers go on meanwhile, and the next one starts the log
// afresh instead of paying for the copy in its commit. The last one makes the removal durable
// before the caller removes the tasks' files. (Frames that readers still hold back stay in the
// log; the next commit that syncs, any create's, covers them.)
Status checkpoint(Storage& store) {
  return store.Read([](Connection& db) { return db.ExecCached("PRAGMA wal_checkpoint(PASSIVE)"); });
}

}  // namespace

std::int64_t NextBatchTasks(const RemovalPace& pace, std::int64_t tasks, std::chrono::nanoseconds took) {
  const std::int64_t low = std::max<std::int64_t>(1, pace.minTasks);
  const std::int64_t high = std::max(low, pace.maxTasks);
  const double current = static_cast<double>(std::clamp(tasks, low, high));
  const double scaled = took.count() > 0
                            ? current * static_cast<double>(pace.target.count()) / static_cast<double>(took.count())
                            : 2 * current;
  const double next = std::clamp(scaled, current / 2, 2 * current);
  return std::clamp(static_cast<std::int64_t>(std::llround(next)), low, high);
}

Condition exprUpdatedBefore(common::Duration retention) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(retention).count();
  // A retention below one second is written "-0 seconds", like zero.
  return Raw("updated <= DATETIME('now', ?)", {fmt::format("-{} seconds", seconds)});
}

RemovalResult CleanOldTasks(Storage& store, common::Duration successful, common::Duration failed,
                            common::Duration incomplete, const RemovalPace& pace) {
  const Condition old = Or({
      And(Equals("status", std::string(models::TextOf(models::TaskStatus::kSuccess))), exprUpdatedBefore(successful)),
      And(Equals("status", std::string(models::TextOf(models::TaskStatus::kFailure))), exprUpdatedBefore(failed)),
      And(In("status", Statuses({models::TaskStatus::kNew, models::TaskStatus::kClaimed,
                                 models::TaskStatus::kProcessing, models::TaskStatus::kRetriableFailure})),
          exprUpdatedBefore(incomplete)),
  });
  RemovalResult result;
  std::int64_t limit = NextBatchTasks(pace, pace.firstTasks, pace.target);  // the first, within the bounds
  for (bool first = true;; first = false) {
    if (!first) store.YieldToWaitingWriters();
    auto batch = deleteBatch(store, old, limit);
    if (!batch) {
      result.status = std::unexpected(batch.error());
      return result;
    }
    result.removed += batch->deleted;
    if (batch->deleted < limit) break;
    // Between batches a failure only leaves the log to the next checkpoint; the last one counts.
    (void)checkpoint(store);
    limit = NextBatchTasks(pace, limit, batch->held);
  }
  if (result.removed > 0) {
    if (auto synced = checkpoint(store); !synced) {
      result.status = std::unexpected(synced.error());
      return result;
    }
  }

  if (store.takeVacuumTurn()) {
    // A failed vacuum only leaves the file larger; by design it is neither reported nor retried.
    (void)store.Run([](Connection& db) { return db.Exec("VACUUM;"); });
  }
  return result;
}

}  // namespace kestrane::storage
