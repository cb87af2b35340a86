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
#include "restapi/router.h"
#include "storage/tasks.h"

namespace kestrane::handlers {

namespace {

constexpr std::string_view kTasksPrefix = "/tasks/";

// The {id} of /tasks/{id}; nothing for another path or an id that is no number (the API
// answers those itself).
std::optional<std::int64_t> taskIdOf(const restapi::Request& request) {
  const std::string path = restapi::CleanPath(restapi::EscapedPath(request.target));
  if (!path.starts_with(kTasksPrefix)) return std::nullopt;
  const std::string_view id = std::string_view(path).substr(kTasksPrefix.size());
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return value;
}

bool isFinal(const models::Task& task) {
  const std::optional<models::TaskStatus> status = models::StatusOf(task);
  return status && models::IsFinal(*status);
}

// Whether the task can still change to a final status; a task that is gone, or a store that
// cannot say, gives nothing to wait for.
bool worthWaitingFor(storage::Storage& store, std::int64_t taskId) {
  auto task = storage::GetTaskById(store, taskId);
  return task && *task && !isFinal(**task);
}

bool acceptsJson(const restapi::Request& request) {
  return !restapi::NegotiateContentType(request.header("Accept"), {"application/json"}, "").empty();
}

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

TaskWaits::TaskWaits(storage::Storage& store) : store_(store), changes_(store.Changes()) {
  listener_ = changes_.Listen([this](const storage::ChangedTasks& changed) { heard(changed); });
  thread_ = std::thread([this] { run(); });
}

TaskWaits::~TaskWaits() {
  changes_.Unlisten(listener_);
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool TaskWaits::IsTaskWait(const restapi::Request& request) {
  if (request.method != "GET" || request.target.find('?') == std::string::npos) return false;
  const std::string path = restapi::CleanPath(restapi::EscapedPath(request.target));
  if (!path.starts_with(kTasksPrefix) || path.find('/', kTasksPrefix.size()) != std::string::npos) return false;
  const std::vector<QueryParam> query = ParseQuery(request.target);
  return std::ranges::any_of(query, [](const QueryParam& param) { return param.name == "wait"; });
}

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

std::optional<restapi::Response> TaskWaits::Serve(const restapi::Request& request, std::chrono::nanoseconds wait,
                                                  const Answer& answer, const std::function<LaterAnswer()>& defer) {
  const std::optional<std::int64_t> taskId = taskIdOf(request);
  if (!taskId || wait == std::chrono::nanoseconds::zero() || !acceptsJson(request) ||
      !worthWaitingFor(store_, *taskId)) {
    return answerOf(answer, request);
  }

  LaterAnswer later = defer();
  WaiterId id = 0;
  {
    MutexLock lock(mutex_);
    id = nextId_++;
    const Clock::time_point deadline = Clock::now() + wait;
    waiters_.emplace(id, Waiter{*taskId, request, answer, deadline, std::move(later.complete)});
    byTask_.emplace(*taskId, id);
    deadlines_.emplace(deadline, id);
    // One more look once registered: a change committed since the read above told nobody.
    changed_.insert(*taskId);
  }
  wake_.notify_one();
  logger::Debug("API: task={} is awaited for up to {}", *taskId, common::FormatDuration(wait));
  later.onCancel([this, id](bool shuttingDown) { cancelled(id, shuttingDown); });
  return std::nullopt;
}

void TaskWaits::heard(const storage::ChangedTasks& changed) {
  {
    MutexLock lock(mutex_);
    if (byTask_.empty()) return;
    if (changed.all) {
      allChanged_ = true;
    } else {
      bool waited = false;
      for (std::int64_t id : changed.ids) {
        if (!byTask_.contains(id)) continue;
        changed_.insert(id);
        waited = true;
      }
      if (!waited) return;
    }
  }
  wake_.notify_one();
}

void TaskWaits::cancelled(WaiterId id, bool shuttingDown) {
  std::optional<Waiter> gone;
  {
    MutexLock lock(mutex_);
    if (shuttingDown) {
      dueNow_.push_back(id);
    } else {
      gone = takeOut(id);
    }
  }
  if (shuttingDown) wake_.notify_one();
  // `gone` goes here, outside the lock: its answer is no longer awaited.
}

std::optional<TaskWaits::Waiter> TaskWaits::takeOut(WaiterId id) {
  auto found = waiters_.find(id);
  if (found == waiters_.end()) return std::nullopt;
  deadlines_.erase({found->second.deadline, id});
  auto [first, last] = byTask_.equal_range(found->second.taskId);
  for (auto it = first; it != last; ++it) {
    if (it->second == id) {
      byTask_.erase(it);
      break;
    }
  }
  Waiter waiter = std::move(found->second);
  waiters_.erase(found);
  return waiter;
}

void TaskWaits::takeWork(std::vector<std::int64_t>& tasks, std::vector<WaiterId>& due) {
  if (allChanged_) {
    for (auto it = byTask_.begin(); it != byTask_.end(); it = byTask_.upper_bound(it->first))
      tasks.push_back(it->first);
  } else {
    for (std::int64_t id : changed_) {
      if (byTask_.contains(id)) tasks.push_back(id);
    }
  }
  changed_.clear();
  allChanged_ = false;
  due = std::exchange(dueNow_, {});
  const Clock::time_point now = Clock::now();
  for (auto it = deadlines_.begin(); it != deadlines_.end() && it->first <= now; ++it) due.push_back(it->second);
}

std::vector<TaskWaits::WaiterId> TaskWaits::waitersOf(std::int64_t taskId) const {
  std::vector<WaiterId> ids;
  auto [first, last] = byTask_.equal_range(taskId);
  for (auto it = first; it != last; ++it) ids.push_back(it->second);
  return ids;
}

void TaskWaits::run() {
  for (;;) {
    std::vector<std::int64_t> tasks;
    std::vector<WaiterId> due;
    {
      MutexLock lock(mutex_);
      if (!sleepUntilWork()) return;
      takeWork(tasks, due);
    }
    // The reads run outside the lock, so that the store's writers, who tell of changes, never
    // wait for one.
    std::vector<std::int64_t> ended;
    for (std::int64_t taskId : tasks) {
      if (!worthWaitingFor(store_, taskId)) ended.push_back(taskId);
    }
    if (!ended.empty()) {
      MutexLock lock(mutex_);
      for (std::int64_t taskId : ended) std::ranges::copy(waitersOf(taskId), std::back_inserter(due));
    }
    answer(due);
  }
}

bool TaskWaits::sleepUntilWork() {
  std::unique_lock native(mutex_.native(), std::adopt_lock);
  while (!stopping_ && !allChanged_ && changed_.empty() && dueNow_.empty()) {
    if (deadlines_.empty()) {
      wake_.wait(native);
    } else if (deadlines_.begin()->first <= Clock::now()) {
      break;
    } else {
      wake_.wait_until(native, deadlines_.begin()->first);
    }
  }
  native.release();  // the caller's MutexLock still owns it
  return !stopping_;
}

void TaskWaits::answer(const std::vector<WaiterId>& ids) {
  std::vector<Waiter> taken;
  {
    MutexLock lock(mutex_);
    for (WaiterId id : ids) {
      // Nothing when answered already, or when its connection is gone.
      if (std::optional<Waiter> waiter = takeOut(id)) taken.push_back(std::move(*waiter));
    }
  }
  for (Waiter& waiter : taken) (void)waiter.complete(answerOf(waiter.answer, waiter.request));
}

}  // namespace kestrane::handlers
