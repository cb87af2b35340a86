// The clean-up walk of the runtime root: removes every entry of the root that does not belong
// to a task still in the store. Called by the garbage collector after old tasks have left the
// store; runs on that one thread, holds no lock, and tolerates tasks being created meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.h"
#include "files/files.h"
#include "models/task.h"

namespace kestrane::files {

// The tasks whose ID is at least `fromId`, in ascending ID order, at most `limit` of them
// (in production the store's GetTasksFromId).
using TaskQuery = std::function<Result<std::vector<models::Task>>(std::int64_t fromId, std::int64_t limit)>;

// Entries to remove are collected up to this many, then removed together.
inline constexpr std::size_t kRemovalBatchSize = 1000;

// What a batch size below 1 (a total concurrency limit of 0 or less) is replaced with, so the
// root is still cleaned in bounded steps.
inline constexpr std::int64_t kFallbackBatchSize = 1000;

struct CleanResult {
  // Entries removed, also when the walk ended with an error.
  std::int64_t removed = 0;
  // The first error, unchanged: a store error as the query returned it, or a file-system error.
  Status status;
};

// Walks the root of `runtime`, on its file system.
// Reads the root's entry names `batchSize` at a time and asks `query` only for windows of
// consecutive task IDs, `batchSize` tasks at most per query. An entry's ID is its name read as
// a decimal (clamped to the 64-bit range; 0 when the name is no number, so "tmp" is removed).
// A window [start, end] holds every task of the store in that range: it starts at the ID that
// needed it and ends at the last task returned, or is open-ended when fewer than `batchSize`
// tasks came back; each move is logged at debug level ("CleanTaskFiles: updated active tasks
// window to [<start>, <end>], with <n> tasks"). Entries of no task are removed
// kRemovalBatchSize at a time, in the order they were found; the first failing removal, query
// or directory read ends the walk with the count so far.
//
// Each batch of names is taken in ascending ID order, so an unordered directory (hash order,
// or newest first) costs about one query per window per batch, not one per entry; the batch
// holds the same names either way.
//
// A task created while the walk runs keeps its directory. Task IDs are positive, ascending and
// never reused, and a task is stored before its directory is made, so a task created after a
// window was read has an ID above every task that window returned: only an entry above the
// newest task of an open-ended window can belong to such a task. Just before a removal batch,
// such entries are looked up again (one query per `batchSize` tasks created meanwhile, usually
// one) and those whose task now exists are kept.
[[nodiscard]] CleanResult CleanTaskFiles(const RuntimeFiles& runtime, const TaskQuery& query, std::int64_t batchSize);

}  // namespace kestrane::files
