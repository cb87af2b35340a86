// Removal of old tasks: deletes tasks whose last status change is older than the retention of
// their status group (their processes, events and tags go with them through the foreign keys'
// cascades), and compacts the database once per run of the service. Called by the garbage
// collector only, never twice at once; the store serialises it with every other writer.
#pragma once

#include <cstdint>

#include "common/duration.h"
#include "common/error.h"
#include "storage/query.h"

namespace kestrane::storage {

class Storage;

// "updated <= DATETIME('now', ?)" with "-<whole seconds> seconds" bound.
Condition exprUpdatedBefore(common::Duration retention);

// Tasks deleted by one write transaction of a removal. A task with its processes, events and
// tags takes a few tens of microseconds to delete, so the writer is held a few tens of
// milliseconds at a time.
inline constexpr std::int64_t kRemovalBatchTasks = 1000;

struct RemovalResult {
  // Tasks deleted, also when a later batch failed: each batch is committed on its own.
  std::int64_t removed = 0;
  Status status;
};

// Deletes "success" tasks older than `successful`, "failure" tasks older than `failed`, and
// waiting or running tasks older than `incomplete`; returns the number of tasks deleted. The
// deletion goes in batches of `batchTasks`, each its own transaction, and between two batches
// every writer waiting for the store goes first, so creates and status writes wait for one
// batch at most. A task's rows always go in one batch. The first error ends the removal with
// the count so far. Once every batch has succeeded, the first such call of the process also
// runs VACUUM (its failure only leaves the file larger).
[[nodiscard]] RemovalResult CleanOldTasks(Storage& store, common::Duration successful, common::Duration failed,
                                          common::Duration incomplete, std::int64_t batchTasks = kRemovalBatchTasks);

}  // namespace kestrane::storage
