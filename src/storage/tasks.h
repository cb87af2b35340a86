// Tasks in the `tasks` table: creating them, reading them back into models::Task records and
// writing status changes. The store checks no status preconditions. Any thread: every call
// runs on the store's one connection (storage.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "models/task.h"
#include "storage/create_batcher.h"
#include "storage/events.h"
#include "storage/query.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

class Storage;

// Tasks matching `condition`, ascending id, at most `limit` rows when `limit` > 0.
[[nodiscard]] Result<std::vector<models::Task>> getTasks(Connection& db, const Condition& condition,
                                                         std::int64_t limit);
[[nodiscard]] Result<std::vector<models::Task>> getTasks(Storage& store, const Condition& condition,
                                                         std::int64_t limit);

[[nodiscard]] Result<std::vector<models::Task>> GetAllTasks(Storage& store);
// Hands every task to `visit`, in ascending id order, one at a time as it is read, so that a
// long list is never held whole; the store stays held meanwhile.
[[nodiscard]] Status ForEachTask(Storage& store, const std::function<void(const models::Task&)>& visit);
// Every task with this status, ascending id.
[[nodiscard]] Result<std::vector<models::Task>> GetTasksByStatus(Storage& store, models::TaskStatus status);
// The task, or nothing (and no error) when no task has this id.
[[nodiscard]] Result<std::optional<models::Task>> GetTaskById(Storage& store, std::int64_t id);
// Up to `limit` tasks with ids from `id` upwards, ascending. Read on the store's writing
// connection, not a reader's: the runtime clean-up asks this about directories it has found,
// and a create makes its task's directory while it holds the store, before its row commits,
// so the answer must wait for that commit rather than come from a snapshot without the row.
[[nodiscard]] Result<std::vector<models::Task>> GetTasksFromId(Storage& store, std::int64_t id, std::int64_t limit);

// Stores a new task with status "new"; sets the record's ID and Status. Fails with
// "Invalid environment variable name: <name>" when an Env key is not a valid name.
[[nodiscard]] Status CreateTask(Storage& store, models::Task& task);

// CreateTask for the API: the task's input is made durable before its row commits, and
// concurrent calls share one commit (CreateBatcher). Sets ID and Status once the row is durable.
[[nodiscard]] std::expected<void, CreateFailure> CreateTaskWithInput(Storage& store, models::Task& task,
                                                                     const TaskInput& input);

// A task's row as it is inserted: the record checked, its JSON members encoded.
struct NewTaskRow {
  std::string requestorId;
  std::string description;
  std::string cmd;
  std::string env;
  std::int64_t timeout = 0;
  std::string concurrencyRules;
};

// Checks and encodes `task`: fails with "Invalid environment variable name: <name>" at the
// first Env key that is not a valid name. Touches no database.
[[nodiscard]] Result<NewTaskRow> newTaskRow(const models::Task& task);

// The INSERT of one row with status "new", for insertTask; prepared once, run many times.
[[nodiscard]] Result<Statement> prepareTaskInsert(Connection& db);
// Runs `insert` (from prepareTaskInsert) for `row`; answers the new row's id.
[[nodiscard]] Result<std::int64_t> insertTask(Connection& db, Statement& insert, const NewTaskRow& row);

// Sets status and `updated` of every listed task in one statement; nothing for an empty list.
[[nodiscard]] Status updateTasksStatusByIds(Connection& db, const std::vector<std::int64_t>& ids,
                                            models::TaskStatus status);
[[nodiscard]] Status updateTasksStatusByIds(Storage& store, const std::vector<std::int64_t>& ids,
                                            models::TaskStatus status);
// Sets status and `updated` of the task only while it is "claimed"; true when it was.
[[nodiscard]] Result<bool> updateClaimedTaskStatus(Connection& db, std::int64_t id, models::TaskStatus status);
[[nodiscard]] Status UpdateTaskStatusById(Storage& store, std::int64_t id, models::TaskStatus status);
// The same, with what the change's event says (why it came, who asked), in one transaction.
[[nodiscard]] Status UpdateTaskStatusById(Storage& store, std::int64_t id, models::TaskStatus status,
                                          const TaskChangeReason& reason);

}  // namespace kestrane::storage
