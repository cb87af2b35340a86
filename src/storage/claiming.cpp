#include "storage/claiming.h"

#include <chrono>

#include "common/duration.h"
#include "logger/logger.h"
#include "storage/processes.h"
#include "storage/storage.h"
#include "storage/tasks.h"

namespace kestrane::storage {
namespace {

using models::Task;

// A pass reads and then writes: take the write lock up front so that no other connection can
// slip a write in between.
constexpr const char* kBeginImmediate = "BEGIN IMMEDIATE";

std::vector<std::int64_t> idsOf(const std::vector<Task>& tasks) {
  std::vector<std::int64_t> ids;
  ids.reserve(tasks.size());
  for (const auto& t : tasks) ids.push_back(t.ID);
  return ids;
}

void appendEffectiveTags(const Task& task, std::vector<std::string>& out) {
  if (task.ConcurrencyRules) out.insert(out.end(), task.ConcurrencyRules->begin(), task.ConcurrencyRules->end());
  out.emplace_back(config::kTotalTag);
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

Result<std::vector<Task>> filterConcurrentTasks(Connection& db, const std::vector<Task>& candidates,
                                                const config::ConcurrencySection& concurrency) {
  const auto start = std::chrono::steady_clock::now();
  auto active = getTasks(db, In("status", Texts({models::kTaskClaimed, models::kTaskProcessing})),
                         concurrency.Limits.Total);
  if (!active) return std::unexpected(active.error());

  // The active tags grow by each admitted candidate's tags, so later candidates count them.
  std::vector<std::string> activeTags = getConcurrencyRules(*active);
  std::vector<Task> admitted;
  std::vector<std::string> candidateTags;
  for (const auto& candidate : candidates) {
    candidateTags.clear();
    appendEffectiveTags(candidate, candidateTags);
    if (config::Allows(concurrency.Rules, candidateTags, activeTags)) {
      activeTags.insert(activeTags.end(), candidateTags.begin(), candidateTags.end());
      admitted.push_back(candidate);
    }
  }
  if (!candidates.empty()) {
    logger::Debug("Claimed {} of {} tasks, active tasks increased from {} to {}, this took {}", admitted.size(),
                  candidates.size(), active->size(), active->size() + admitted.size(),
                  common::FormatDuration(std::chrono::steady_clock::now() - start));
  }
  return admitted;
}

Result<std::vector<Task>> ClaimTasks(const config::ConcurrencySection& concurrency) {
  return RunOnStore([&](Connection& db) {
    return InTransaction(db, [&]() -> Result<std::vector<Task>> {
      auto candidates = getTasks(db, In("status", Texts({models::kTaskNew, models::kTaskRetriableFailure})),
                                 concurrency.Limits.Total);
      if (!candidates) return std::unexpected(candidates.error());
      auto admitted = filterConcurrentTasks(db, *candidates, concurrency);
      if (!admitted) return std::unexpected(admitted.error());
      if (auto claimed = updateTasksStatusByIds(db, idsOf(*admitted), models::kTaskClaimed); !claimed) {
        return std::unexpected(claimed.error());
      }
      return admitted;
    }, kBeginImmediate);
  });
}

Result<std::int64_t> RetryClaimedTasks() {
  return RunOnStore([&](Connection& db) {
    return InTransaction(db, [&]() -> Result<std::int64_t> {
      auto claimed = getTasks(db, In("status", Texts({models::kTaskClaimed})), 0);
      if (!claimed) return std::unexpected(claimed.error());
      auto ids = idsOf(*claimed);
      if (auto stopped = completeProcessesByTaskIds(db, ids, models::kProcessStopped); !stopped) {
        return std::unexpected(stopped.error());
      }
      if (auto released = updateTasksStatusByIds(db, ids, models::kTaskRetriableFailure); !released) {
        return std::unexpected(released.error());
      }
      return static_cast<std::int64_t>(ids.size());
    }, kBeginImmediate);
  });
}

}  // namespace kestrane::storage
