#include "storage/events.h"

#include "storage/storage.h"

namespace kestrane::storage {
namespace {

// The event's time: now, with milliseconds, in UTC.
#define KESTRANE_EVENT_NOW "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"

constexpr const char* kCreateEventTables =
    "CREATE TABLE IF NOT EXISTS task_events ("
    "id INTEGER PRIMARY KEY, "
    "task_id INTEGER NOT NULL REFERENCES tasks (id) ON DELETE CASCADE, "
    "process_id INTEGER, "
    "time TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "message TEXT NOT NULL, "
    "peer_uid INTEGER, "
    "peer_pid INTEGER, "
    "peer_name TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_task_events_task_id ON task_events (task_id, id);"

    // A task's creation is its own row: its event is read from it (GetTaskEvents), so that a
    // create writes nothing more than who asked for it. Databases of earlier versions keep the
    // rows written so far.
    "DROP TRIGGER IF EXISTS task_event_created;"
    "CREATE TABLE IF NOT EXISTS task_creators ("
    "task_id INTEGER PRIMARY KEY REFERENCES tasks (id) ON DELETE CASCADE, "
    "peer_uid INTEGER NOT NULL, "
    "peer_pid INTEGER NOT NULL, "
    "peer_name TEXT NOT NULL);"

    // Why a status changes and who asked, as its writer knows it: put here in the transaction
    // of the change it explains and removed in it again, so both are empty between
    // transactions and are made anew on every start in this version's form.
    "DROP TABLE IF EXISTS process_end_reasons;"
    "CREATE TABLE process_end_reasons ("
    "process_id INTEGER PRIMARY KEY, "
    "reason TEXT NOT NULL, "
    "peer_uid INTEGER, "
    "peer_pid INTEGER, "
    "peer_name TEXT);"
    "DROP TABLE IF EXISTS task_change_reasons;"
    "CREATE TABLE task_change_reasons ("
    "task_id INTEGER PRIMARY KEY, "
    "kind TEXT NOT NULL, "
    "message TEXT NOT NULL, "
    "peer_uid INTEGER, "
    "peer_pid INTEGER, "
    "peer_name TEXT);";

// The triggers are replaced on every start, so that a database made by an earlier version gets
// this version's. A change without a reason gets the event its status pair gives.
constexpr const char* kCreateEventTriggers =
    "DROP TRIGGER IF EXISTS task_event_status;"
    "CREATE TRIGGER task_event_status AFTER UPDATE OF status ON tasks "
    "WHEN NEW.status <> OLD.status BEGIN "
    "INSERT INTO task_events (task_id, time, kind, message, peer_uid, peer_pid, peer_name) "
    "SELECT NEW.id, " KESTRANE_EVENT_NOW
    ", COALESCE(r.kind, CASE "
    "WHEN NEW.status = 'retriable_failure' AND OLD.status = 'claimed' THEN 'released' "
    "WHEN NEW.status = 'retriable_failure' THEN 'retry_requested' "
    "WHEN NEW.status = 'failure' AND OLD.status IN ('new', 'claimed', 'retriable_failure') THEN 'stopped' "
    "ELSE NEW.status END), "
    "COALESCE(r.message, CASE "
    "WHEN NEW.status = 'claimed' THEN 'claimed: a try starts now' "
    "WHEN NEW.status = 'processing' THEN 'running: its try has started' "
    "WHEN NEW.status = 'success' THEN 'ended in success: its try succeeded' "
    "WHEN NEW.status = 'failure' AND OLD.status = 'processing' THEN 'ended in failure' "
    "WHEN NEW.status = 'failure' THEN 'stopped before a try ran (was ' || OLD.status || ')' "
    "WHEN NEW.status = 'retriable_failure' AND OLD.status = 'claimed' "
    "THEN 'claim released: its try was never recorded as started (a restart or a failed launch); it waits for "
    "another try' "
    "WHEN NEW.status = 'retriable_failure' THEN 'retry requested; it waits to be claimed again' "
    "ELSE 'status ' || OLD.status || ' -> ' || NEW.status END), "
    "r.peer_uid, r.peer_pid, r.peer_name "
    "FROM (SELECT NULL) LEFT JOIN task_change_reasons AS r ON r.task_id = NEW.id; END;"

    "CREATE TRIGGER IF NOT EXISTS task_event_try_created AFTER INSERT ON processes BEGIN "
    "INSERT INTO task_events (task_id, process_id, time, kind, message) VALUES (NEW.task_id, "
    "NEW.id, " KESTRANE_EVENT_NOW
    ", 'try_created', 'try ' || NEW.id || ' created; its unit run-orvex-task-' || NEW.id || '.service starts next'); "
    "END;"

    "DROP TRIGGER IF EXISTS task_event_try_status;"
    "CREATE TRIGGER task_event_try_status AFTER UPDATE OF status ON processes "
    "WHEN NEW.status <> OLD.status BEGIN "
    "INSERT INTO task_events (task_id, process_id, time, kind, message, peer_uid, peer_pid, peer_name) "
    "SELECT NEW.task_id, NEW.id, " KESTRANE_EVENT_NOW
    ", 'try_' || NEW.status, COALESCE('try ' || NEW.id || ' ' || NULLIF(r.reason, ''), CASE "
    "WHEN NEW.status = 'started' THEN 'try ' || NEW.id || ' started as unit run-orvex-task-' || NEW.id || '.service' "
    "WHEN OLD.status = 'new' AND NEW.status = 'failure' THEN 'try ' || NEW.id || ' could not start (the log says why)' "
    "WHEN NEW.status = 'timeout' THEN 'try ' || NEW.id || ' ran past its time-out and was stopped' "
    "WHEN NEW.status = 'stopped' THEN 'try ' || NEW.id || ' was stopped' "
    "ELSE 'try ' || NEW.id || ' ended in ' || NEW.status || ' (its exit code is in GET /tasks/' || NEW.task_id || "
    "'/proc)' END), "
    "r.peer_uid, r.peer_pid, r.peer_name "
    "FROM (SELECT NULL) LEFT JOIN process_end_reasons AS r ON r.process_id = NEW.id; END;";

#undef KESTRANE_EVENT_NOW

// A table of an earlier version lacks the peer columns; each missing one is added (empty for
// its rows), one at a time, so that a start cut short between two is finished by the next.
Status addPeerColumns(Connection& db) {
  for (const char* column : {"peer_uid INTEGER", "peer_pid INTEGER", "peer_name TEXT"}) {
    const std::string_view name = std::string_view(column).substr(0, std::string_view(column).find(' '));
    auto stmt = db.Prepare("SELECT count(*) FROM pragma_table_info('task_events') WHERE name = ?");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->BindText(1, name);
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (*row && stmt->ColumnInt64(0) > 0) continue;
    if (auto added = db.Exec(std::string("ALTER TABLE task_events ADD COLUMN ") + column); !added) return added;
  }
  return {};
}

// Binds the peer's three values from `first` on, or nulls for no peer.
void bindPeer(Statement& stmt, int first, const std::optional<common::Peer>& peer) {
  if (!peer) {
    for (int i = 0; i < 3; ++i) stmt.BindNull(first + i);
    return;
  }
  stmt.BindInt64(first, peer->uid);
  stmt.BindInt64(first + 1, peer->pid);
  stmt.BindText(first + 2, peer->name);
}

// The peer of columns `first`... of the current row; nothing when they are null.
std::optional<common::Peer> columnPeer(const Statement& stmt, int first) {
  if (stmt.IsNull(first)) return std::nullopt;
  return common::Peer{stmt.ColumnInt64(first), stmt.ColumnInt64(first + 1),
                      stmt.ColumnOptionalBytes(first + 2).value_or("")};
}

// Runs `change` between putting a reason row with `put` and deleting it with `drop`.
Status withReasonRow(Connection& db, std::string_view drop, std::int64_t id,
                     const std::function<Status(Connection&)>& put, const std::function<Status()>& change) {
  if (auto stored = put(db); !stored) return stored;
  if (auto changed = change(); !changed) return changed;
  auto remove = db.PrepareCached(drop);
  if (!remove) return std::unexpected(remove.error());
  remove->BindInt64(1, id);
  return remove->Run();
}

}  // namespace

Status CreateEventTables(Connection& db) {
  if (auto created = db.Exec(kCreateEventTables); !created) return created;
  if (auto added = addPeerColumns(db); !added) return added;
  return db.Exec(kCreateEventTriggers);
}

Result<std::vector<TaskEvent>> GetTaskEvents(Storage& store, std::int64_t taskId) {
  return store.Read([&](Connection& db) -> Result<std::vector<TaskEvent>> {
    // The creation event comes first, with the task's own creation time (kept to the second)
    // and its creator, unless an earlier version stored it as a row.
    auto stmt = db.PrepareCached(
        "SELECT time, kind, message, process_id, peer_uid, peer_pid, peer_name FROM ("
        "SELECT 0 AS seq, COALESCE(strftime('%Y-%m-%dT%H:%M:%fZ', t.created), t.created) AS time, 'created' AS kind, "
        "'created; it waits to be claimed' AS message, NULL AS process_id, c.peer_uid AS peer_uid, "
        "c.peer_pid AS peer_pid, c.peer_name AS peer_name "
        "FROM tasks AS t LEFT JOIN task_creators AS c ON c.task_id = t.id WHERE t.id = ?1 "
        "AND NOT EXISTS (SELECT 1 FROM task_events WHERE task_id = ?1 AND kind = 'created') "
        "UNION ALL SELECT id, time, kind, message, process_id, peer_uid, peer_pid, peer_name FROM task_events "
        "WHERE task_id = ?1) ORDER BY seq");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->BindInt64(1, taskId);
    std::vector<TaskEvent> events;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      TaskEvent event{stmt->ColumnBytes(0), stmt->ColumnBytes(1), stmt->ColumnBytes(2), std::nullopt,
                      columnPeer(*stmt, 4)};
      if (!stmt->IsNull(3)) event.processId = stmt->ColumnInt64(3);
      events.push_back(std::move(event));
    }
    return events;
  });
}

Status WithTaskChangeReason(Connection& db, std::int64_t taskId, const TaskChangeReason& reason,
                            const std::function<Status()>& change) {
  return withReasonRow(
      db, "DELETE FROM task_change_reasons WHERE task_id = ?", taskId,
      [&](Connection& c) -> Status {
        auto put = c.PrepareCached(
            "INSERT OR REPLACE INTO task_change_reasons (task_id, kind, message, peer_uid, peer_pid, peer_name) "
            "VALUES (?, ?, ?, ?, ?, ?)");
        if (!put) return std::unexpected(put.error());
        put->BindInt64(1, taskId);
        put->BindText(2, reason.kind);
        put->BindText(3, reason.message);
        bindPeer(*put, 4, reason.peer);
        return put->Run();
      },
      change);
}

Status WithProcessEndReason(Connection& db, std::int64_t processId, std::string_view reason,
                            const std::optional<common::Peer>& peer, const std::function<Status()>& change) {
  if (reason.empty() && !peer) return change();
  return withReasonRow(
      db, "DELETE FROM process_end_reasons WHERE process_id = ?", processId,
      [&](Connection& c) -> Status {
        auto put = c.PrepareCached(
            "INSERT OR REPLACE INTO process_end_reasons (process_id, reason, peer_uid, peer_pid, peer_name) "
            "VALUES (?, ?, ?, ?, ?)");
        if (!put) return std::unexpected(put.error());
        put->BindInt64(1, processId);
        put->BindText(2, reason);
        bindPeer(*put, 3, peer);
        return put->Run();
      },
      change);
}

Status RecordCreator(Connection& db, std::int64_t id, const common::Peer& peer) {
  auto put = db.PrepareCached("INSERT INTO task_creators (task_id, peer_uid, peer_pid, peer_name) VALUES (?, ?, ?, ?)");
  if (!put) return std::unexpected(put.error());
  put->BindInt64(1, id);
  bindPeer(*put, 2, peer);
  return put->Run();
}

}  // namespace kestrane::storage
