// Claiming: choosing which waiting tasks may start now under the concurrency rules, oldest
// first, and releasing tasks a previous run left claimed. Called only by the scheduler's task
// loop, one pass at a time; each pass runs as one transaction on the store's connection, so
// status writes of other threads land wholly before or after it. A pass reads only as far as
// it can still admit, so its cost does not grow with the number of waiting tasks.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "models/task.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

class Storage;

// The task's tags in stored order with "__TOTAL__" appended.
std::vector<std::string> getEffectiveConcurrencyRules(const models::Task& task);

// The effective tags of every task, concatenated in task order.
std::vector<std::string> getConcurrencyRules(const std::vector<models::Task>& tasks);

// The tasks of some statuses in ascending id order, at most `limit` of them when `limit` > 0,
// read on demand: one read per status in growing batches, each served by the (status, id)
// index, merged by id. Used within one Storage::Run; holds no statement between calls.
class TasksByStatus {
 public:
  TasksByStatus(Connection& db, std::span<const models::TaskStatus> statuses, std::int64_t limit);

  // The next task, or nothing once the limit is reached or no task is left.
  [[nodiscard]] Result<std::optional<models::Task>> Next();
  // Every task that Next would still return.
  [[nodiscard]] Result<std::vector<models::Task>> Rest();
  // How many tasks Next would still return, counted on the index without reading them.
  [[nodiscard]] Result<std::int64_t> CountRest();

 private:
  struct Stream {
    std::string status;
    std::deque<models::Task> buffered;  // read, not yet returned, ascending id
    std::int64_t readUpTo = 0;          // the highest id read
    std::int64_t nextBatch = 0;
    bool exhausted = false;
  };

  std::int64_t windowLeft() const { return limit_ > 0 ? limit_ - taken_ : -1; }
  [[nodiscard]] Status fill(Stream& stream);

  Connection& db_;
  std::vector<Stream> streams_;
  std::int64_t limit_;
  std::int64_t taken_ = 0;
};

// Admits the waiting tasks ("new", "retriable_failure"; at most Limits.Total when positive, in
// ascending id order) that the rules allow, marks them "claimed" and returns them in ascending
// id order, still carrying the status they were read with.
[[nodiscard]] Result<std::vector<models::Task>> ClaimTasks(Storage& store,
                                                           const config::ConcurrencySection& concurrency);

// The candidates that Allows admits, each admitted one counting as active for the next. Reads
// the active tasks on `db`: those "claimed" or "processing", and those of any other status
// with a process still "new" or "started" (a stop or retry that landed while their unit ran
// does not free their tags before the unit ends; such a task is not claimed again until then);
// at most Limits.Total of each kind when positive. Takes candidates only while the rules that
// every task meets ("__TOTAL__") still admit.
[[nodiscard]] Result<std::vector<models::Task>> filterConcurrentTasks(Connection& db, TasksByStatus& candidates,
                                                                      const config::ConcurrencySection& concurrency);

// Tasks left "claimed" by an earlier run: their unfinished processes become "stopped" and the
// tasks "retriable_failure". Returns how many tasks were released.
[[nodiscard]] Result<std::int64_t> RetryClaimedTasks(Storage& store);

// Task `id`, if still "claimed" (its launch could not record a process), becomes
// "retriable_failure"; a task whose status changed meanwhile (a stop) is left as it is.
// Returns whether it was released.
[[nodiscard]] Result<bool> ReleaseClaimedTask(Storage& store, std::int64_t id);

}  // namespace kestrane::storage
