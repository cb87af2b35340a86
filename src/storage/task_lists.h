// Pages of the task and process lists for the API's list filters: tasks by status, tag,
// requestor and id range, processes by status, task and id range, each answered from an index.
// The tag index is the task_tags table, filled by a trigger on every new task; CreateListIndexes
// makes it (once, filling it from the stored tasks) beside the migrations.
// Any thread: reads run on a reading connection (storage.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "models/process.h"
#include "models/task.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

class Storage;

struct TaskPage {
  std::vector<std::string> statuses{};  // any of them; empty: every status
  std::optional<std::string> tag{};     // tasks carrying this concurrency tag
  std::optional<std::string> requestorId{};
  std::optional<std::int64_t> after{};   // ids above this
  std::optional<std::int64_t> before{};  // ids below this
  // At most this many: the lowest ids, or, with `before` and without `after`, the highest ids
  // below `before`. Nothing: every match.
  std::optional<std::int64_t> limit{};
};

struct ProcessPage {
  std::vector<std::string> statuses{};
  std::optional<std::int64_t> taskId{};
  std::optional<std::int64_t> after{};
  std::optional<std::int64_t> limit{};  // the lowest ids
};

// The matching tasks (processes), ascending id.
[[nodiscard]] Result<std::vector<models::Task>> ListTasks(Storage& store, const TaskPage& page);
[[nodiscard]] Result<std::vector<models::Process>> ListProcesses(Storage& store, const ProcessPage& page);

// The task_tags table with its trigger and indexes, filled from the stored tasks when it is
// new. Run at start-up after the migrations.
[[nodiscard]] Status CreateListIndexes(Connection& db);

}  // namespace kestrane::storage
