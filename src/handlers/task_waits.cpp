/*
 * Holds requests for a task until it ends, and answers them outside the registry's lock. Serve
 * either answers at once or files a waiter; from then on a commit reaches heardNews, which only
 * notes what changed, and the registry's thread picks that up in serveRound, reads the tasks from
 * the store and passes the waiters of finished ones to answer. byTask_ indexes the base's holds by
 * task and must change together with them, through filed and forget. News stays in changed_ or
 * allChanged_ until a round takes it.
 */
#include "handlers/task_waits.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/duration.h"
#include "handlers/list_filters.h"
#include "logger/logger.h"
#include "models/error_response.h"
#include "models/task.h"
#include "restapi/extension_api.h"
#include "restapi/media_type.h"
#include "storage/tasks.h"

namespace kestrane::handlers {

namespace {

// The task of the path's {id}; nothing for an id that is no number, or not as sent (the API
// answers those itself).
std::optional<std::int64_t> taskIdOf(const restapi::PathParam& id) {
  if (id.escaped) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(id.value.data(), id.value.data() + id.value.size(), value);
  if (id.value.empty() || ec != std::errc() || end != id.value.data() + id.value.size()) return std::nullopt;
  return value;
}

bool isFinal(const models::Task& task) {
  const std::optional<models::TaskStatus> status = models::StatusOf(task);
  // A task whose status StatusOf cannot give counts as not final, so it is still waited for.
  return status && models::IsFinal(*status);
}

// Whether the task can still change to a final status; a task that is gone, or a store that
// cannot say, gives nothing to wait for.
bool worthWaitingFor(storage::Storage& store, std::int64_t taskId) {
  auto task = storage::GetTaskById(store, taskId);
  return task && *task && !isFinal(**task);
}

// On the registry's thread an escaping exception would end the process, so one derived from
// std::exception becomes a 500 answer.
restapi::Response answerOf(const TaskWaits::Answer& answer, const restapi::Request& request) {
  try {
    return answer(request);
  } catch (const std::exception& e) {
    models::ErrorResponse body;
    body.Message = fmt::format("GetTaskByID failed: {}", e.what());
    return restapi::JSONResponse(500, models::WriteJSON(body) + "\n");
  }
}

}  // namespace

// A wait starts only for a task already stored, so commits that merely add tasks are not asked
// for.
TaskWaits::TaskWaits(storage::Storage& store) : WaiterRegistry(store) { start(false); }

TaskWaits::~TaskWaits() { stop(); }

Result<std::chrono::nanoseconds> TaskWaits::ReadWait(const restapi::Request& request) {
  std::vector<std::string> values;
  for (QueryParam& param : ParseQuery(request.target)) {
    if (param.name == "wait") values.push_back(std::move(param.value));
  }
  if (values.size() != 1) return Fail("wait in query may be given once, not {} times", values.size());
  auto wait = common::ParseDuration(values.front());
  if (!wait || *wait < std::chrono::nanoseconds::zero() || *wait > kMaxTaskWait) {
    return Fail("wait in query must be a duration from 0s to {} such as 30s or 2m, not \"{}\"",
                common::FormatDuration(kMaxTaskWait), values.front());
  }
  return *wait;
}

std::optional<restapi::Response> TaskWaits::Serve(const restapi::Request& request, const restapi::PathParam& id,
                                                  std::chrono::nanoseconds wait, const Answer& answer,
                                                  restapi::Deferral& deferral) {
  const std::optional<std::int64_t> taskId = taskIdOf(id);
  // The store is read last, only when the cheaper checks leave a wait possible.
  if (!taskId || wait == std::chrono::nanoseconds::zero() ||
      !restapi::AcceptsType(request.header("Accept"), "application/json") || !worthWaitingFor(store_, *taskId)) {
    return answerOf(answer, request);
  }
  (void)hold(TaskWaiter{*taskId, request, answer}, wait, deferral);
  logger::Debug("API: task={} is awaited for up to {}", *taskId, common::FormatDuration(wait));
  return std::nullopt;
}

void TaskWaits::filed(WaiterId id, TaskWaiter& waiter) {
  byTask_.emplace(waiter.taskId, id);
  // One more look once registered: a change committed since the read in Serve told nobody.
  changed_.insert(waiter.taskId);
}

void TaskWaits::forget(WaiterId id, const TaskWaiter& waiter) {
  auto [first, last] = byTask_.equal_range(waiter.taskId);
  // Several waiters may share a task, so the entry is matched by waiter id too; the loop ends at
  // once because erase invalidates the iterator.
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      byTask_.erase(it);
      return;
    }
  }
}

bool TaskWaits::heardNews(const storage::ChangedTasks& changed) {
  MutexLock lock(mutex_);
  if (byTask_.empty()) return false;
  if (changed.all) {
    allChanged_ = true;
    return true;
  }
  bool waited = false;
  for (std::int64_t id : changed.ids) {
    // Ids nobody waits for are dropped here, which spares the thread a wake-up and a store read.
    if (!byTask_.contains(id)) continue;
    changed_.insert(id);
    waited = true;
  }
  return waited;
}

bool TaskWaits::hasNews() const { return allChanged_ || !changed_.empty(); }

std::vector<TaskWaits::WaiterId> TaskWaits::waitersOf(std::int64_t taskId) const {
  std::vector<WaiterId> ids;
  auto [first, last] = byTask_.equal_range(taskId);
  for (auto it = first; it != last; ++it) ids.push_back(it->second);
  return ids;
}

void TaskWaits::serveRound(const std::vector<WaiterId>& due) {
  std::vector<std::int64_t> tasks;
  {
    MutexLock lock(mutex_);
    if (allChanged_) {
      // upper_bound skips to the next task: waiters on 7, 7 and 9 give 7 and 9, so a task is read
      // once per round.
      for (auto it = byTask_.begin(); it != byTask_.end(); it = byTask_.upper_bound(it->first))
        tasks.push_back(it->first);
    } else {
      for (std::int64_t id : changed_) {
        if (byTask_.contains(id)) tasks.push_back(id);
      }
    }
    // Cleared before the store is read: a commit during the reads notes its id anew and brings
    // another round, while clearing afterwards would lose it.
    changed_.clear();
    allChanged_ = false;
  }
  std::vector<std::int64_t> ended;
  for (std::int64_t taskId : tasks) {
    if (!worthWaitingFor(store_, taskId)) ended.push_back(taskId);
  }
  // A waiter can be in due and also belong to an ended task; the duplicate id does nothing, as
  // takeOut finds no hold the second time.
  std::vector<WaiterId> answered = due;
  if (!ended.empty()) {
    MutexLock lock(mutex_);
    for (std::int64_t taskId : ended) std::ranges::copy(waitersOf(taskId), std::back_inserter(answered));
  }
  answer(answered);
}

void TaskWaits::answer(const std::vector<WaiterId>& ids) {
  std::vector<Held> taken;
  {
    MutexLock lock(mutex_);
    for (WaiterId id : ids) {
      if (std::optional<Held> held = takeOut(id)) taken.push_back(std::move(*held));
    }
  }
  // Run after the lock is released, so that store writers in heardNews do not wait for the answers
  // to be made.
  for (Held& held : taken) (void)held.answer->Complete(answerOf(held.waiter.answer, held.waiter.request));
}

}  // namespace kestrane::handlers
