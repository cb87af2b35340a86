// Waiting for a task's end: GET /tasks/{id}?wait=DURATION answers at once when the task is
// "success" or "failure" (or gone), else when it becomes one, when the wait passes, or when the
// service shuts down, always with the task as GET /tasks/{id} then answers it. A waiting
// request holds no worker and no store connection: TaskWaits holds it (waiter_registry.h), hears
// of committed task changes from the store, and its thread re-reads the changed tasks and
// answers. Serve runs on request threads; the rest is internal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "handlers/waiter_registry.h"
#include "restapi/deferred_answer.h"
#include "restapi/http_message.h"
#include "restapi/router.h"
#include "storage/storage.h"

namespace kestrane::handlers {

// The longest wait a request may ask for; a longer one is refused with 422.
inline constexpr std::chrono::minutes kMaxTaskWait{10};

struct TaskWaiter {
  std::int64_t taskId = 0;
  restapi::Request request;
  // How the task and process API answers the request.
  std::function<restapi::Response(const restapi::Request&)> answer;
};

class TaskWaits : private WaiterRegistry<TaskWaiter> {
 public:
  using Answer = std::function<restapi::Response(const restapi::Request&)>;

  // Waits on `store`'s task changes and reads the tasks from it; `store` must outlive TaskWaits.
  explicit TaskWaits(storage::Storage& store);
  ~TaskWaits() override;

  // The wait's length from the request's query: the error names the parameter and what it
  // accepts (a duration such as "30s", from "0s" to kMaxTaskWait), for a 422 answer.
  [[nodiscard]] static Result<std::chrono::nanoseconds> ReadWait(const restapi::Request& request);

  // Answers GET /tasks/{id} with a `wait` (list_filters.h's AsksToWait) that ReadWait read;
  // `id` is the path's parameter. With the task and process API's answer (`answer`) at once
  // when there is nothing to wait for, or std::nullopt after deferring it; `answer` then gives
  // the answer later, on TaskWaits' thread.
  [[nodiscard]] std::optional<restapi::Response> Serve(const restapi::Request& request, const restapi::PathParam& id,
                                                       std::chrono::nanoseconds wait, const Answer& answer,
                                                       restapi::Deferral& deferral) EXCLUDES(mutex_);

 private:
  bool hasNews() const override REQUIRES(mutex_);
  void serveRound(const std::vector<WaiterId>& due) override EXCLUDES(mutex_);
  bool heardNews(const storage::ChangedTasks& changed) override EXCLUDES(mutex_);
  void filed(WaiterId id, TaskWaiter& waiter) override REQUIRES(mutex_);
  void forget(WaiterId id, const TaskWaiter& waiter) override REQUIRES(mutex_);
  // Takes the waiters out of the registry (those still in it) and answers them.
  void answer(const std::vector<WaiterId>& ids) EXCLUDES(mutex_);
  std::vector<WaiterId> waitersOf(std::int64_t taskId) const REQUIRES(mutex_);

  std::multimap<std::int64_t, WaiterId> byTask_ GUARDED_BY(mutex_);
  std::set<std::int64_t> changed_ GUARDED_BY(mutex_);  // tasks to read again
  bool allChanged_ GUARDED_BY(mutex_) = false;
};

}  // namespace kestrane::handlers
