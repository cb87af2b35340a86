/*
 * Turns models::Task records into rows of the tasks table and back, and changes their status. Rows
 * are read by getTasks or by ForEachTask's own loop, and both decode them through scanTask.
 * Creating a task here runs newTaskRow, prepareTaskInsert and insertTask in that order; checking
 * comes first and needs no connection. Functions taking a Storage get a connection from Read or
 * Run and hand it to those taking a Connection, which can therefore also run inside a transaction
 * that is already open.
 */
#include "storage/tasks.h"

#include <nlohmann/json.hpp>

#include "common/executable.h"
#include "storage/rows.h"
#include "storage/storage.h"

namespace kestrane::storage {
namespace {

// The order here is the index order scanTask reads by, from 0 for id to 9 for updated; a column
// added or moved needs the same change there.
constexpr const char* kTaskColumns =
    "SELECT id, requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, updated FROM tasks";

// JSON text of a value; an absent value is the JSON literal null. Invalid UTF-8 is replaced
// rather than refused, so a stored task always reads back.
template <typename T>
std::string encode(const std::optional<T>& value) {
  if (!value) return "null";
  // The -1 writes compact text. With the library's default strict handler, dump would throw on
  // invalid UTF-8.
  return nlohmann::json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Decodes a JSON column; anything that does not decode, and the literal null, leaves it absent.
template <typename T>
std::optional<T> decode(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (parsed.is_discarded() || parsed.is_null()) return std::nullopt;
  // Well-formed JSON can still have the wrong shape: [1] in the cmd column parses, but get throws
  // because 1 is not a string, and the field ends up absent.
  try {
    return parsed.get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Decodes the row the statement stands on, so Step must have answered true first. A JSON column
// that does not decode leaves its member absent, but a time that cannot be read fails the whole
// row.
Result<models::Task> scanTask(const Statement& stmt) {
  models::Task task;
  task.ID = stmt.ColumnInt64(0);
  task.RequestorID = stmt.ColumnBytes(1);
  task.Description = stmt.ColumnBytes(2);
  task.Cmd = decode<std::vector<std::string>>(stmt.ColumnOptionalBytes(3));
  task.Env = decode<std::map<std::string, std::string>>(stmt.ColumnOptionalBytes(4));
  task.Timeout = stmt.ColumnInt64(5);
  task.ConcurrencyRules = decode<std::vector<std::string>>(stmt.ColumnOptionalBytes(6));
  task.Status = stmt.ColumnBytes(7);
  auto created = ColumnTime(stmt, 8, "created");
  if (!created) return std::unexpected(created.error());
  task.Created = *created;
  auto updated = ColumnTime(stmt, 9, "updated");
  if (!updated) return std::unexpected(updated.error());
  task.Updated = *updated;
  return task;
}

}  // namespace

Result<std::vector<models::Task>> getTasks(Connection& db, const Condition& condition, std::int64_t limit) {
  std::string sql = kTaskColumns + WhereClause(condition) + " ORDER BY id";
  if (limit > 0) sql += " LIMIT ?";
  auto stmt = db.PrepareCached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // BindAll answers the index after the condition's last parameter, which is where the placeholder
  // of LIMIT stands: with two arguments bound at 1 and 2, the limit goes to 3.
  int next = BindAll(*stmt, condition.args);
  if (limit > 0) stmt->BindInt64(next, limit);

  std::vector<models::Task> tasks;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return tasks;
    auto task = scanTask(*stmt);
    if (!task) return std::unexpected(task.error());
    tasks.push_back(std::move(*task));
  }
}

Result<std::vector<models::Task>> getTasks(Storage& store, const Condition& condition, std::int64_t limit) {
  return store.Read([&](Connection& db) { return getTasks(db, condition, limit); });
}

Result<std::vector<models::Task>> GetAllTasks(Storage& store) { return getTasks(store, Condition{}, 0); }

// A failure part-way returns the error after visit has already seen the earlier tasks, so a
// visitor must not treat its calls as a complete list until the status is known.
Status ForEachTask(Storage& store, const std::function<void(const models::Task&)>& visit) {
  return store.Read([&](Connection& db) -> Status {
    auto stmt = db.PrepareCached(std::string(kTaskColumns) + " ORDER BY id");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      auto task = scanTask(*stmt);
      if (!task) return std::unexpected(task.error());
      visit(*task);
    }
  });
}

Result<std::vector<models::Task>> GetTasksByStatus(Storage& store, models::TaskStatus status) {
  return getTasks(store, In("status", Statuses({status})), 0);
}

Result<std::optional<models::Task>> GetTaskById(Storage& store, std::int64_t id) {
  auto tasks = getTasks(store, Equals("id", id), 0);
  if (!tasks) return std::unexpected(tasks.error());
  if (tasks->empty()) return std::optional<models::Task>();
  return std::optional<models::Task>(std::move(tasks->front()));
}

Result<std::vector<models::Task>> GetTasksFromId(Storage& store, std::int64_t id, std::int64_t limit) {
  return store.Run([&](Connection& db) { return getTasks(db, AtLeast("id", id), limit); });
}

// An absent cmd, env or rule list becomes the text null and reads back as absent, while an empty
// one becomes [] or {} and stays present. An absent requestor, description or timeout is stored as
// empty text or 0, so the row no longer tells it from that value.
Result<NewTaskRow> newTaskRow(const models::Task& task) {
  NewTaskRow row;
  row.cmd = encode(task.Cmd);
  row.env = encode(task.Env);
  if (task.Env) {
    for (const auto& [name, value] : *task.Env) {
      if (!common::IsValidEnvName(name))
        return Fail(ErrorKind::kStorage, "Invalid environment variable name: {}", name);
    }
  }
  row.concurrencyRules = encode(task.ConcurrencyRules);
  row.requestorId = task.RequestorID.value_or("");
  row.description = task.Description.value_or("");
  row.timeout = task.Timeout.value_or(0);
  return row;
}

Result<Statement> prepareTaskInsert(Connection& db) {
  return db.PrepareCached(
      "INSERT INTO tasks (requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, updated) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, DATETIME('now'), DATETIME('now'))");
}

Result<std::int64_t> insertTask(Connection& db, Statement& insert, const NewTaskRow& row) {
  // The statement may have run before, and SQLite refuses to bind to one that was stepped and not
  // reset.
  insert.Reset();
  insert.BindText(1, row.requestorId);
  insert.BindText(2, row.description);
  insert.BindBlob(3, row.cmd);
  insert.BindBlob(4, row.env);
  insert.BindInt64(5, row.timeout);
  insert.BindBlob(6, row.concurrencyRules);
  insert.BindText(7, models::TextOf(models::TaskStatus::kNew));
  if (auto done = insert.Run(); !done) return std::unexpected(done.error());
  // This is the id of the connection's latest insert, so it must be read before another insert
  // runs there.
  return db.LastInsertRowId();
}

Status CreateTask(Storage& store, models::Task& task) {
  auto row = newTaskRow(task);
  if (!row) return std::unexpected(row.error());
  auto id = store.Run([&](Connection& db) -> Result<std::int64_t> {
    auto insert = prepareTaskInsert(db);
    if (!insert) return std::unexpected(insert.error());
    return insertTask(db, *insert, *row);
  });
  if (!id) return std::unexpected(id.error());
  // The caller's record changes only after the insert has succeeded; on failure ID and Status keep
  // their old values.
  task.ID = *id;
  task.Status = models::TextOf(models::TaskStatus::kNew);
  return {};
}

std::expected<void, CreateFailure> CreateTaskWithInput(Storage& store, models::Task& task, const TaskInput& input) {
  return store.Creates().Create(task, input);
}

Status updateTasksStatusByIds(Connection& db, const std::vector<std::int64_t>& ids, models::TaskStatus status) {
  if (ids.empty()) return {};
  return UpdateStatus(db, "UPDATE tasks SET status = ?, updated = DATETIME('now')", models::TextOf(status),
                      In("id", Ids(ids)));
}

// The claimed test sits in the UPDATE's own WHERE, so no other change can slip in between looking
// and writing. If the task has meanwhile moved to another status, no row matches, Changes answers
// 0 and the result is false.
Result<bool> updateClaimedTaskStatus(Connection& db, std::int64_t id, models::TaskStatus status) {
  if (auto updated = UpdateStatus(
          db, "UPDATE tasks SET status = ?, updated = DATETIME('now')", models::TextOf(status),
          And(Equals("id", id), Equals("status", std::string(models::TextOf(models::TaskStatus::kClaimed)))));
      !updated) {
    return std::unexpected(updated.error());
  }
  return db.Changes() > 0;
}

Status updateTasksStatusByIds(Storage& store, const std::vector<std::int64_t>& ids, models::TaskStatus status) {
  if (ids.empty()) return {};
  return store.Run([&](Connection& db) { return updateTasksStatusByIds(db, ids, status); });
}

Status UpdateTaskStatusById(Storage& store, std::int64_t id, models::TaskStatus status) {
  return updateTasksStatusByIds(store, {id}, status);
}

Status UpdateTaskStatusById(Storage& store, std::int64_t id, models::TaskStatus status,
                            const TaskChangeReason& reason) {
  return store.Run([&](Connection& db) {
    // The inner update uses the Connection form so that it runs on the connection that holds the
    // transaction, together with the recorded reason.
    return InTransaction(db, [&]() -> Status {
      return WithTaskChangeReason(db, id, reason, [&] { return updateTasksStatusByIds(db, {id}, status); });
    });
  });
}

}  // namespace kestrane::storage
