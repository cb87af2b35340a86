// Waiting for a task's end: GET /tasks/{id}?wait=DURATION answers at once when the task is
// "success" or "failure" (or gone), else when it becomes one, when the wait passes, or when the
// service shuts down, always with the task as GET /tasks/{id} then answers it. A waiting
// request holds no worker and no store connection: TaskWaits keeps it with its deadline, hears
// of committed task changes from the store (storage::TaskChanges), and one thread of its own
// re-reads the changed tasks and answers. Serve runs on request threads; the rest is internal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "restapi/http_message.h"
#include "storage/storage.h"
#include "storage/task_changes.h"

namespace kestrane::handlers {

// The longest wait a request may ask for; a longer one is refused with 422.
inline constexpr std::chrono::minutes kMaxTaskWait{10};

// How a request is answered later: the HTTP server's deferred answer as plain functions.
struct LaterAnswer {
  // Gives the answer, from any thread, once; false when nobody awaits it any more.
  std::function<bool(restapi::Response)> complete;
  // Sets what runs when the answer is no longer awaited as before: with true when the server
  // shuts down (answer at once), false when the connection is gone. It may run in this call.
  std::function<void(std::function<void(bool shuttingDown)>)> onCancel;
};

class TaskWaits {
 public:
  // How the task and process API answers a request.
  using Answer = std::function<restapi::Response(const restapi::Request&)>;

  // Waits on `store`'s task changes and reads the tasks from it; `store` must outlive TaskWaits.
  explicit TaskWaits(storage::Storage& store);
  ~TaskWaits();
  TaskWaits(const TaskWaits&) = delete;
  TaskWaits& operator=(const TaskWaits&) = delete;

  // True for the requests Serve answers: GET /tasks/{id} with a `wait` query parameter.
  [[nodiscard]] static bool IsTaskWait(const restapi::Request& request);

  // The wait's length from the request's query: the error names the parameter and what it
  // accepts (a duration such as "30s", from "0s" to kMaxTaskWait), for a 422 answer.
  [[nodiscard]] static Result<std::chrono::nanoseconds> ReadWait(const restapi::Request& request);

  // Answers a request IsTaskWait accepts, whose `wait` ReadWait read: with the task and
  // process API's answer (`answer`) at once when there is nothing to wait for, or std::nullopt
  // after calling `defer` once; `answer` then gives the answer later, on TaskWaits' thread.
  [[nodiscard]] std::optional<restapi::Response> Serve(const restapi::Request& request, std::chrono::nanoseconds wait,
                                                       const Answer& answer, const std::function<LaterAnswer()>& defer)
      EXCLUDES(mutex_);

 private:
  using Clock = std::chrono::steady_clock;
  using WaiterId = std::uint64_t;
  struct Waiter {
    std::int64_t taskId = 0;
    restapi::Request request;
    Answer answer;
    Clock::time_point deadline;
    std::function<bool(restapi::Response)> complete;
  };

  void run() EXCLUDES(mutex_);
  // Waits for a change, a cut-short wait or the next deadline; false once stopping.
  [[nodiscard]] bool sleepUntilWork() REQUIRES(mutex_);
  void heard(const storage::ChangedTasks& changed) EXCLUDES(mutex_);
  void cancelled(WaiterId id, bool shuttingDown) EXCLUDES(mutex_);
  // Takes the waiters out of the registry (those still in it) and answers them.
  void answer(const std::vector<WaiterId>& ids) EXCLUDES(mutex_);
  // The waiters of tasks that need a look, and those whose wait has passed or was cut short.
  void takeWork(std::vector<std::int64_t>& tasks, std::vector<WaiterId>& due) REQUIRES(mutex_);
  // Removes the waiter from the registry; nothing when it is not there.
  std::optional<Waiter> takeOut(WaiterId id) REQUIRES(mutex_);
  std::vector<WaiterId> waitersOf(std::int64_t taskId) const REQUIRES(mutex_);

  // Constant after construction.
  storage::Storage& store_;
  storage::TaskChanges& changes_;

  Mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<WaiterId, Waiter> waiters_ GUARDED_BY(mutex_);
  std::multimap<std::int64_t, WaiterId> byTask_ GUARDED_BY(mutex_);
  std::set<std::pair<Clock::time_point, WaiterId>> deadlines_ GUARDED_BY(mutex_);
  std::set<std::int64_t> changed_ GUARDED_BY(mutex_);  // tasks to read again
  bool allChanged_ GUARDED_BY(mutex_) = false;
  std::vector<WaiterId> dueNow_ GUARDED_BY(mutex_);  // answer at once: the server shuts down
  WaiterId nextId_ GUARDED_BY(mutex_) = 1;
  bool stopping_ GUARDED_BY(mutex_) = false;

  storage::TaskChanges::ListenerId listener_ = 0;
  std::thread thread_;
};

}  // namespace kestrane::handlers
