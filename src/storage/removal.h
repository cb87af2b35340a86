// Removal of old tasks: deletes tasks whose last status change is older than the retention of
// their status group (their processes, events and tags go with them through the foreign keys'
// cascades), and compacts the database once per run of the service. Called by the garbage
// collector only, never twice at once; the store serialises it with every other writer.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/duration.h"
#include "common/error.h"
#include "storage/query.h"

namespace kestrane::storage {

class Storage;

// "updated <= DATETIME('now', ?)" with "-<whole seconds> seconds" bound.
Condition exprUpdatedBefore(common::Duration retention);

// How the removal sizes its batches (one write transaction each): every batch aims to hold
// the writer for about `target`, so that a create or status write waiting for it waits that
// long, however fast or loaded the machine. A batch that takes longer than the target makes the
// next one smaller, one that is quicker makes it larger (at most halved or doubled per batch,
// within the bounds). Larger batches cost less per task: the tag index of a store of many tags
// loses an entry on almost every one of its pages in each batch, whatever the batch's size.
struct RemovalPace {
  std::int64_t firstTasks = 1000;
  std::int64_t minTasks = 50;
  std::int64_t maxTasks = 20000;
  std::chrono::nanoseconds target = std::chrono::milliseconds(25);
};

// Batches of exactly `tasks`, whatever they take.
[[nodiscard]] constexpr RemovalPace FixedBatches(std::int64_t tasks) { return {tasks, tasks, tasks, {}}; }

// The size of the batch after one of `tasks` tasks that held the writer for `took`.
[[nodiscard]] std::int64_t NextBatchTasks(const RemovalPace& pace, std::int64_t tasks, std::chrono::nanoseconds took);

struct RemovalResult {
  // Tasks deleted, also when a later batch failed: each batch is committed on its own.
  std::int64_t removed = 0;
  Status status;
};

// Deletes "success" tasks older than `successful`, "failure" tasks older than `failed`, and
// waiting or running tasks older than `incomplete`; returns the number of tasks deleted. The
// deletion goes in batches paced by `pace`, each its own transaction, and between two batches
// every writer waiting for the store goes first, so creates and status writes wait for one
// batch at most. A task's rows always go in one batch. A batch's commit neither waits for the
// disk nor copies the write-ahead log into the database file while it holds the writer: after
// each batch a checkpoint on a reading connection does both, and the last one, whose failure
// the result reports, makes the removal durable before the caller removes the tasks' files.
// The first error of a batch ends the removal with the count so far. Once every batch has
// succeeded, the first such call of the process also runs VACUUM (its failure only leaves the
// file larger).
[[nodiscard]] RemovalResult CleanOldTasks(Storage& store, common::Duration successful, common::Duration failed,
                                          common::Duration incomplete, const RemovalPace& pace = {});

}  // namespace kestrane::storage
