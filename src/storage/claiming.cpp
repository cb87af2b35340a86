/*
 * Picks the waiting tasks that may start and moves them between "claimed" and "retriable_failure".
 * A claiming pass merges the waiting statuses into one stream by id, tests each task's tags
 * against a growing list of active tags, and marks the admitted ones, all on one connection inside
 * one transaction. The tag list is the state that links the decisions: an earlier admission can
 * shut out a later candidate. The two release functions undo claims, for all claimed tasks at once
 * or for a single one.
 */
#include "storage/claiming.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>

#include "common/duration.h"
#include "logger/logger.h"
#include "storage/processes.h"
#include "storage/service_state.h"
#include "storage/storage.h"
#include "storage/tasks.h"

namespace kestrane::storage {
namespace {

using models::Task;

// A status read starts small (most passes take few tasks of the rarer statuses) and doubles.
constexpr std::int64_t kFirstBatch = 32;
// Batches run 32, 64, 128 and so on up to this cap, which bounds how many tasks one read loads.
constexpr std::int64_t kMaxBatch = 1024;

std::vector<std::int64_t> idsOf(const std::vector<Task>& tasks) {
  std::vector<std::int64_t> ids;
  ids.reserve(tasks.size());
  for (const auto& t : tasks) ids.push_back(t.ID);
  return ids;
}

// Repeats are kept on purpose, because the list serves as a tally: tasks tagged a, b and a give a,
// b, total, a, total, so the total tag occurs once per task.
void appendEffectiveTags(const Task& task, std::vector<std::string>& out) {
  if (task.ConcurrencyRules) out.insert(out.end(), task.ConcurrencyRules->begin(), task.ConcurrencyRules->end());
  out.emplace_back(config::kTotalTag);
}

// Tasks that left "claimed" and "processing" while a try of theirs had not ended: a client
// stopped the task (and may have retried it) while its unit was being started, or before the
// unit's stop took effect. Their units still run, so they stay active until the try ends. At
// most `limit` of them when `limit` > 0, in ascending id order.
Result<std::vector<Task>> tasksWithUnfinishedTries(Connection& db, std::int64_t limit) {
  // The two placeholders must match the number of statuses bound to them, here and in the next
  // condition.
  const Condition unfinished = Raw("id IN (SELECT task_id FROM processes WHERE completed IS NULL AND status IN (?, ?))",
                                   Statuses(models::kUnfinishedProcessStatuses));
  // Leaving out the active statuses keeps this result disjoint from the active tasks read by
  // filterConcurrentTasks, so no task's tags are counted twice.
  const Condition inactive = Raw("status NOT IN (?, ?)", Statuses(models::kActiveTaskStatuses));
  return getTasks(db, And(unfinished, inactive), limit);
}

}  // namespace

std::vector<std::string> getEffectiveConcurrencyRules(const Task& task) {
  std::vector<std::string> tags;
  appendEffectiveTags(task, tags);
  return tags;
}

std::vector<std::string> getConcurrencyRules(const std::vector<Task>& tasks) {
  std::vector<std::string> tags;
  for (const auto& task : tasks) appendEffectiveTags(task, tags);
  return tags;
}

// Reads nothing yet; each stream starts at id 0 and is first filled by Next.
TasksByStatus::TasksByStatus(Connection& db, std::span<const models::TaskStatus> statuses, std::int64_t limit)
    : db_(db), limit_(limit) {
  for (auto status : statuses) {
    streams_.push_back(Stream{std::string(models::TextOf(status)), {}, 0, kFirstBatch, false});
  }
}

// Continues from the highest id read instead of using an offset, so rows already returned are not
// scanned again. Next calls it only when the stream's buffer is empty and the window is not used
// up, so the batch is never zero.
Status TasksByStatus::fill(Stream& stream) {
  std::int64_t batch = stream.nextBatch;
  // With a limit of 40 and 30 tasks taken, at most 10 more can be returned, so a batch of 64
  // shrinks to 10.
  if (limit_ > 0) batch = std::min(batch, windowLeft());
  auto rows = getTasks(db_, And(Equals("status", stream.status), AtLeast("id", stream.readUpTo + 1)), batch);
  if (!rows) return std::unexpected(rows.error());
  // A short batch proves that nothing is left and saves a further read; a full one proves nothing,
  // so the next fill may come back empty.
  if (static_cast<std::int64_t>(rows->size()) < batch) stream.exhausted = true;
  if (!rows->empty()) stream.readUpTo = rows->back().ID;
  stream.buffered.insert(stream.buffered.end(), std::make_move_iterator(rows->begin()),
                         std::make_move_iterator(rows->end()));
  stream.nextBatch = std::min(stream.nextBatch * 2, kMaxBatch);
  return {};
}

// A merge step: every stream that can still give tasks must have one buffered before the heads are
// compared, or a lower id could be passed over. With 3 and 9 in one stream and 5 in another, the
// calls return 3, 5, 9.
Result<std::optional<Task>> TasksByStatus::Next() {
  if (windowLeft() == 0) return std::nullopt;
  Stream* oldest = nullptr;
  for (auto& stream : streams_) {
    if (stream.buffered.empty() && !stream.exhausted) {
      if (auto filled = fill(stream); !filled) return std::unexpected(filled.error());
    }
    if (!stream.buffered.empty() && (oldest == nullptr || stream.buffered.front().ID < oldest->buffered.front().ID)) {
      oldest = &stream;
    }
  }
  if (oldest == nullptr) return std::nullopt;
  std::optional<Task> task(std::move(oldest->buffered.front()));
  oldest->buffered.pop_front();
  taken_++;
  return task;
}

Result<std::vector<Task>> TasksByStatus::Rest() {
  std::vector<Task> tasks;
  for (;;) {
    auto task = Next();
    if (!task) return std::unexpected(task.error());
    if (!*task) return tasks;
    tasks.push_back(std::move(**task));
  }
}

Result<std::int64_t> TasksByStatus::CountRest() {
  // The window is -1 without a limit, which also serves as the unlimited LIMIT below.
  const std::int64_t window = windowLeft();
  if (window == 0) return 0;
  std::int64_t total = 0;
  for (const auto& stream : streams_) {
    total += static_cast<std::int64_t>(stream.buffered.size());
    if (stream.exhausted) continue;
    // A negative LIMIT is no limit.
    auto stmt =
        db_.Prepare("SELECT COUNT(*) FROM (SELECT 1 FROM tasks WHERE status = ? AND id > ? ORDER BY id LIMIT ?)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->BindText(1, stream.status);
    stmt->BindInt64(2, stream.readUpTo);
    stmt->BindInt64(3, window);
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (*row) total += stmt->ColumnInt64(0);
  }
  // Each stream was capped by itself, so the sum can exceed the window: 3 buffered plus 5 counted
  // in one stream and 2 in another make 10, cut to 5 when 5 are left.
  return window > 0 ? std::min(total, window) : total;
}

Result<std::vector<Task>> filterConcurrentTasks(Connection& db, TasksByStatus& candidates,
                                                const config::ConcurrencySection& concurrency) {
  const auto start = std::chrono::steady_clock::now();
  auto active = TasksByStatus(db, models::kActiveTaskStatuses, concurrency.Limits.Total).Rest();
  if (!active) return std::unexpected(active.error());
  auto unfinished = tasksWithUnfinishedTries(db, concurrency.Limits.Total);
  if (!unfinished) return std::unexpected(unfinished.error());
  std::set<std::int64_t> unfinishedIds;
  for (Task& task : *unfinished) {
    // A stopped task that was retried can be both here and among the candidates, so its id is kept
    // to skip it there while its tags count as active.
    unfinishedIds.insert(task.ID);
    active->push_back(std::move(task));
  }

  // The active tags grow by each admitted candidate's tags, so later candidates count them.
  std::vector<std::string> activeTags = getConcurrencyRules(*active);
  // Every candidate carries "__TOTAL__" and admitting only adds active tags: once the rules that
  // "__TOTAL__" selects refuse, every later candidate is refused too, and reading stops.
  const std::vector<std::string> everyTask = {std::string(config::kTotalTag)};
  // Tested before the first read, so a pass that starts with the total used up reads no candidate.
  bool open = config::Allows(concurrency.Rules, everyTask, activeTags);
  std::vector<Task> admitted;
  std::int64_t examined = 0;
  std::vector<std::string> candidateTags;
  while (open) {
    auto candidate = candidates.Next();
    if (!candidate) return std::unexpected(candidate.error());
    if (!*candidate) break;
    examined++;
    // Adds no tags, since this task's tags are already in the active list.
    if (unfinishedIds.contains((*candidate)->ID)) continue;  // its earlier try still runs
    candidateTags.clear();
    appendEffectiveTags(**candidate, candidateTags);
    if (config::Allows(concurrency.Rules, candidateTags, activeTags)) {
      activeTags.insert(activeTags.end(), candidateTags.begin(), candidateTags.end());
      admitted.push_back(std::move(**candidate));
      open = config::Allows(concurrency.Rules, everyTask, activeTags);
    }
  }

  if (logger::Debug.enabled()) {
    // The line counts the candidates of the whole window, also those left unread as hopeless.
    std::int64_t candidateCount = examined;
    // If the loop ended with the rules still open, the candidates ran out and there is nothing
    // left to count.
    if (!open) {
      auto rest = candidates.CountRest();
      if (!rest) return std::unexpected(rest.error());
      candidateCount += *rest;
    }
    if (candidateCount > 0) {
      logger::Debug("Claimed {} of {} tasks, active tasks increased from {} to {}, this took {}", admitted.size(),
                    candidateCount, active->size(), active->size() + admitted.size(),
                    common::FormatDuration(std::chrono::steady_clock::now() - start));
    }
  }
  return admitted;
}

Result<std::vector<Task>> ClaimTasks(Storage& store, const config::ConcurrencySection& concurrency) {
  return store.Run([&](Connection& db) {
    return InTransaction(
        db,
        [&]() -> Result<std::vector<Task>> {
          // Read inside the transaction, so the pause state and the claims belong to the same view
          // of the store. A paused pass gives an empty list, just like one that admits nothing.
          auto paused = IsClaimingPaused(db);
          if (!paused) return std::unexpected(paused.error());
          if (*paused) return std::vector<Task>{};
          TasksByStatus candidates(db, models::kWaitingTaskStatuses, concurrency.Limits.Total);
          auto admitted = filterConcurrentTasks(db, candidates, concurrency);
          if (!admitted) return std::unexpected(admitted.error());
          if (auto claimed = updateTasksStatusByIds(db, idsOf(*admitted), models::TaskStatus::kClaimed); !claimed) {
            return std::unexpected(claimed.error());
          }
          return admitted;
        },
        kBeginImmediate);
  });
}

Result<std::int64_t> RetryClaimedTasks(Storage& store) {
  return store.Run([&](Connection& db) {
    return InTransaction(
        db,
        [&]() -> Result<std::int64_t> {
          auto claimed = getTasks(db, In("status", Statuses({models::TaskStatus::kClaimed})), 0);
          if (!claimed) return std::unexpected(claimed.error());
          auto ids = idsOf(*claimed);
          // Ending the tries matters as much as the status change: a task with an unfinished try
          // would still count as active and be skipped as a candidate in later passes. Both
          // updates use the same ids and share the transaction.
          if (auto stopped = completeProcessesByTaskIds(db, ids, models::ProcessStatus::kStopped); !stopped) {
            return std::unexpected(stopped.error());
          }
          if (auto released = updateTasksStatusByIds(db, ids, models::TaskStatus::kRetriableFailure); !released) {
            return std::unexpected(released.error());
          }
          return static_cast<std::int64_t>(ids.size());
        },
        kBeginImmediate);
  });
}

Result<bool> ReleaseClaimedTask(Storage& store, std::int64_t id) {
  return store.Run(
      [&](Connection& db) { return updateClaimedTaskStatus(db, id, models::TaskStatus::kRetriableFailure); });
}

}  // namespace kestrane::storage
