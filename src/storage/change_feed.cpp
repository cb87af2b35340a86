#include "storage/change_feed.h"

#include <algorithm>

#include <fmt/format.h>

#include "storage/storage.h"

namespace kestrane::storage {
namespace {

// The time as a Julian day number, formatted when read: a create's row does not pay for that.
#define KESTRANE_CHANGE_NOW "julianday('now')"

// No foreign key: the rows outlive their task. `tags` is kept on "removed" rows only, when the
// task's own tags are gone with it.
constexpr const char* kCreateChangeTable =
    "CREATE TABLE IF NOT EXISTS changes ("
    "id INTEGER PRIMARY KEY, "
    "task_id INTEGER NOT NULL, "
    "process_id INTEGER, "
    "kind TEXT NOT NULL, "
    "status TEXT NOT NULL, "
    "process_status TEXT, "
    "time REAL NOT NULL, "
    "tags BLOB)";

// Made anew on every start, so that a database of an earlier version gets this version's.
//
// The removal's prune keeps every row from the first one of the oldest task still stored:
// rows before it belong to tasks removed already, tasks being created in id order. Walking from
// the table's start, it stops at that row, so it examines only the rows it deletes (plus one).
// With no task left it keeps the newest row, whose id is what the next change's id follows:
// an INTEGER PRIMARY KEY takes the largest id plus one, so the largest is never deleted.
constexpr const char* kCreateChangeTriggers =
    "DROP TRIGGER IF EXISTS change_created;"
    "CREATE TRIGGER change_created AFTER INSERT ON tasks BEGIN "
    "INSERT INTO changes (task_id, kind, status, time) VALUES (NEW.id, 'created', NEW.status, " KESTRANE_CHANGE_NOW
    "); END;"

    "DROP TRIGGER IF EXISTS change_status;"
    "CREATE TRIGGER change_status AFTER UPDATE OF status ON tasks WHEN NEW.status <> OLD.status BEGIN "
    "INSERT INTO changes (task_id, kind, status, time) VALUES (NEW.id, "
    "CASE WHEN NEW.status = 'retriable_failure' AND OLD.status <> 'claimed' THEN 'retry_requested' ELSE 'status' END, "
    "NEW.status, " KESTRANE_CHANGE_NOW
    "); END;"

    "DROP TRIGGER IF EXISTS change_try_created;"
    "CREATE TRIGGER change_try_created AFTER INSERT ON processes BEGIN "
    "INSERT INTO changes (task_id, process_id, kind, status, process_status, time) "
    "SELECT NEW.task_id, NEW.id, 'try', t.status, NEW.status, " KESTRANE_CHANGE_NOW
    " FROM tasks AS t WHERE t.id = NEW.task_id; END;"

    "DROP TRIGGER IF EXISTS change_try_status;"
    "CREATE TRIGGER change_try_status AFTER UPDATE OF status ON processes WHEN NEW.status <> OLD.status BEGIN "
    "INSERT INTO changes (task_id, process_id, kind, status, process_status, time) "
    "SELECT NEW.task_id, NEW.id, 'try', t.status, NEW.status, " KESTRANE_CHANGE_NOW
    " FROM tasks AS t WHERE t.id = NEW.task_id; END;"

    "DROP TRIGGER IF EXISTS change_removed;"
    "CREATE TRIGGER change_removed AFTER DELETE ON tasks BEGIN "
    "INSERT INTO changes (task_id, kind, status, time, tags) VALUES (OLD.id, 'removed', "
    "OLD.status, " KESTRANE_CHANGE_NOW
    ", OLD.concurrency_rules); "
    "DELETE FROM changes WHERE id < COALESCE("
    "(SELECT id FROM changes WHERE task_id >= (SELECT min(id) FROM tasks) ORDER BY id LIMIT 1), "
    "(SELECT max(id) FROM changes)); END;";

#undef KESTRANE_CHANGE_NOW

// Whether a row matches the query's filters, as column 7 of the read; the tag of a removed
// task is read from its "removed" row.
std::string matchExpression(const ChangeQuery& query) {
  std::string match = "1";
  if (!query.statuses.empty()) {
    match = "c.status IN (";
    for (std::size_t i = 0; i < query.statuses.size(); ++i) match += fmt::format("{}?{}", i == 0 ? "" : ", ", 4 + i);
    match += ")";
  }
  if (query.tag) {
    match +=
        " AND (c.task_id IN (SELECT task_id FROM task_tags WHERE tag = ?2) OR "
        "CASE WHEN c.kind = 'removed' AND json_valid(CAST(c.tags AS TEXT)) "
        "THEN EXISTS (SELECT 1 FROM json_each(CAST(c.tags AS TEXT)) WHERE value = ?2) ELSE 0 END)";
  }
  return match;
}

// The oldest available cursor and the newest, in the reader's snapshot.
struct Span {
  std::int64_t oldest = 0;
  std::int64_t newest = 0;
};

Result<Span> spanOf(Connection& db) {
  auto stmt = db.PrepareCached("SELECT (SELECT min(id) FROM changes), (SELECT max(id) FROM changes)");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row || stmt->IsNull(0)) return Span{};
  return Span{stmt->ColumnInt64(0) - 1, stmt->ColumnInt64(1)};
}

Status readRows(Connection& db, const ChangeQuery& query, ChangeRead& read) {
  // ?1 the cursor, ?2 the tag, ?3 the rows to examine, then the statuses.
  auto stmt = db.PrepareCached(
      "SELECT c.id, c.task_id, c.kind, c.status, c.process_id, c.process_status, "
      "strftime('%Y-%m-%dT%H:%M:%fZ', c.time), " +
      matchExpression(query) + " FROM changes AS c WHERE c.id > ?1 ORDER BY c.id LIMIT ?3");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindInt64(1, read.cursor);
  if (query.tag) stmt->BindText(2, *query.tag);
  stmt->BindInt64(3, std::max(query.limit, kChangeScanRows));
  for (std::size_t i = 0; i < query.statuses.size(); ++i) stmt->BindText(static_cast<int>(4 + i), query.statuses[i]);
  while (static_cast<std::int64_t>(read.changes.size()) < query.limit) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    read.cursor = stmt->ColumnInt64(0);
    if (stmt->ColumnInt64(7) == 0) continue;
    Change change{.cursor = read.cursor,
                  .taskId = stmt->ColumnInt64(1),
                  .kind = stmt->ColumnBytes(2),
                  .status = stmt->ColumnBytes(3),
                  .processId = std::nullopt,
                  .processStatus = stmt->ColumnOptionalBytes(5),
                  .time = stmt->ColumnBytes(6)};
    if (!stmt->IsNull(4)) change.processId = stmt->ColumnInt64(4);
    read.changes.push_back(std::move(change));
  }
  return {};
}

}  // namespace

Status CreateChangeFeed(Connection& db) {
  if (auto created = db.Exec(kCreateChangeTable); !created) return created;
  return db.Exec(kCreateChangeTriggers);
}

Result<ChangeRead> ReadChanges(Storage& store, const ChangeQuery& query) {
  return store.Read([&](Connection& db) -> Result<ChangeRead> {
    // One snapshot for the bounds and the rows: a prune committed between them could otherwise
    // take rows after a cursor found still available.
    return InTransaction(db, [&]() -> Result<ChangeRead> {
      auto span = spanOf(db);
      if (!span) return std::unexpected(span.error());
      ChangeRead read;
      read.oldest = span->oldest;
      read.newest = span->newest;
      read.cursor = query.after.value_or(span->newest);
      if (read.cursor < span->oldest || read.cursor > span->newest) {
        read.expired = true;
        return read;
      }
      if (auto rows = readRows(db, query, read); !rows) return std::unexpected(rows.error());
      return read;
    });
  });
}

}  // namespace kestrane::storage
