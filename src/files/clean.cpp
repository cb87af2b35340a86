/*
 * Walks the runtime root batch by batch, compares entry names with a sliding window of task IDs
 * and deletes what no task owns. Names are read and sorted, then judged one at a time; an ID
 * outside the window triggers a new store query, and rejected entries gather in a pending list
 * that is rechecked just before deletion. The window and the pending list carry over from one
 * batch of names to the next. The first failure ends the walk.
 */
#include "files/clean.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/text.h"
#include "files/file_system.h"
#include "files/files.h"
#include "logger/logger.h"

namespace kestrane::files {

namespace {

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

struct Entry {
  std::int64_t id;
  std::string name;
  // Names that are no numbers share ID 0, so the name breaks the tie and makes the order within a
  // batch repeatable.
  bool operator<(const Entry& other) const { return std::tie(id, name) < std::tie(other.id, other.name); }
};

struct PendingEntry {
  std::string name;
  std::int64_t id;
  // The entry's ID lies above the newest task of an open-ended window, so a task created since
  // may own it: looked up again before removal.
  bool unconfirmed;
};

std::vector<std::int64_t> sortedIds(const std::vector<models::Task>& tasks) {
  std::vector<std::int64_t> ids;
  ids.reserve(tasks.size());
  for (const models::Task& task : tasks) ids.push_back(task.ID);
  // visit searches this list by bisection, which needs ascending order; the check spares a sort
  // when the query already delivered it.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  return ids;
}

class Walk {
 public:
  Walk(const RuntimeFiles& runtime, const TaskQuery& query, std::int64_t batchSize)
      : runtime_(runtime), query_(query), batchSize_(batchSize) {}

  CleanResult run() {
    auto dir = runtime_.fileSystem().OpenDirectory(runtime_.RootPath());
    if (!dir) return {0, Fail(dir.error())};
    std::vector<Entry> batch;
    for (;;) {
      auto names = (*dir)->ReadNames(static_cast<std::size_t>(batchSize_));
      if (!names) return {removed_, Fail(names.error())};
      if (names->empty()) break;
      batch.clear();
      batch.reserve(names->size());
      for (std::string& name : *names) {
        auto parsed = common::ParseInt64(name);
        batch.push_back({parsed ? parsed->value : 0, std::move(name)});
      }
      // In ascending ID order neighbouring entries share a window, whatever order the
      // directory lists them in (hash order, newest first).
      std::sort(batch.begin(), batch.end());
      for (Entry& entry : batch) {
        if (auto visited = visit(entry); !visited) return {removed_, visited};
      }
    }
    Status removed = removePending();
    return {removed_, std::move(removed)};
  }

 private:
  Status visit(Entry& entry) {
    // The initial window [0, -1] contains no ID, so the first entry triggers a query. A later
    // batch may begin below the current window, hence the test on both ends.
    if (entry.id < windowStart_ || entry.id > windowEnd_) {
      if (auto moved = moveWindow(entry.id); !moved) return moved;
    }
    if (std::binary_search(active_.begin(), active_.end(), entry.id)) return {};
    // With a batch size of 10 and tasks 3 and 5 returned, a missing 4 is settled, while 9 may
    // belong to a task stored after the query.
    const bool unconfirmed = entry.id > 0 && openEnded_ && (!newest_ || entry.id > *newest_);
    pending_.push_back({std::move(entry.name), entry.id, unconfirmed});
    if (pending_.size() >= kRemovalBatchSize) return removePending();
    return {};
  }

  Status moveWindow(std::int64_t id) {
    auto tasks = query_(id, batchSize_);
    if (!tasks) return Fail(tasks.error());
    const bool full = tasks->size() >= static_cast<std::size_t>(batchSize_);
    windowStart_ = id;
    // Asked from 4 with a batch size of 3, an answer of 4, 7, 9 gives the window [4, 9]: 5, 6 and
    // 8 are known to be absent, but nothing is known about 10.
    windowEnd_ = full ? tasks->back().ID : kMaxId;
    active_ = sortedIds(*tasks);
    openEnded_ = !full;
    newest_ = active_.empty() ? std::nullopt : std::optional(active_.back());
    logger::Debug("CleanTaskFiles: updated active tasks window to [{}, {}], with {} tasks", windowStart_, windowEnd_,
                  tasks->size());
    return {};
  }

  // Drops the unconfirmed pending entries whose task exists by now.
  Status keepCreatedTasks() {
    std::vector<std::int64_t> ids;
    for (const PendingEntry& entry : pending_) {
      if (entry.unconfirmed) ids.push_back(entry.id);
    }
    if (ids.empty()) return {};
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    std::vector<std::int64_t> created;
    for (std::size_t next = 0; next < ids.size();) {
      auto tasks = query_(ids[next], batchSize_);
      if (!tasks) return Fail(tasks.error());
      for (const models::Task& task : *tasks) {
        if (std::binary_search(ids.begin(), ids.end(), task.ID)) created.push_back(task.ID);
      }
      // A full answer covers IDs up to its last task; the next query starts after it.
      const bool full = tasks->size() >= static_cast<std::size_t>(batchSize_);
      // Taking at least ids[next] guarantees progress. For IDs 11, 12, 40 and a batch size of 2,
      // an answer of 12, 13 covers 11 and 12, and the next query starts at 40.
      const std::int64_t coveredUpTo = full ? std::max(tasks->back().ID, ids[next]) : kMaxId;
      while (next < ids.size() && ids[next] <= coveredUpTo) ++next;
    }
    if (created.empty()) return {};
    std::sort(created.begin(), created.end());
    std::erase_if(pending_, [&](const PendingEntry& entry) {
      return entry.unconfirmed && std::binary_search(created.begin(), created.end(), entry.id);
    });
    return {};
  }

  Status removePending() {
    if (pending_.empty()) return {};
    // The recheck comes before the first deletion, so a failed query leaves the whole pending
    // batch on disk.
    if (auto kept = keepCreatedTasks(); !kept) return kept;
    for (const PendingEntry& entry : pending_) {
      if (auto gone = runtime_.fileSystem().RemoveAll(runtime_.RootPath() + "/" + entry.name); !gone) return gone;
      ++removed_;
    }
    pending_.clear();
    return {};
  }

  const RuntimeFiles& runtime_;
  const TaskQuery& query_;
  const std::int64_t batchSize_;

  // The active window; empty before the first query.
  std::int64_t windowStart_ = 0;
  std::int64_t windowEnd_ = -1;
  std::vector<std::int64_t> active_;  // IDs of the window's tasks, ascending
  bool openEnded_ = false;            // fewer tasks than a batch came back
  std::optional<std::int64_t> newest_;

  std::vector<PendingEntry> pending_;
  std::int64_t removed_ = 0;
};

}  // namespace

CleanResult CleanTaskFiles(const RuntimeFiles& runtime, const TaskQuery& query, std::int64_t batchSize) {
  // The batch size must be at least 1: that makes a full answer non-empty, so moveWindow and
  // keepCreatedTasks may call back() on it.
  return Walk(runtime, query, batchSize > 0 ? batchSize : kFallbackBatchSize).run();
}

}  // namespace kestrane::files
