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
    "message TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_task_events_task_id ON task_events (task_id, id);"

    // A task's creation is its own row: its event is read from it (GetTaskEvents), so that a
    // create writes nothing more. Databases of earlier versions keep the rows written so far.
    "DROP TRIGGER IF EXISTS task_event_created;"

    "CREATE TRIGGER IF NOT EXISTS task_event_status AFTER UPDATE OF status ON tasks "
    "WHEN NEW.status <> OLD.status BEGIN "
    "INSERT INTO task_events (task_id, time, kind, message) VALUES (NEW.id, " KESTRANE_EVENT_NOW
    ", CASE "
    "WHEN NEW.status = 'retriable_failure' AND OLD.status = 'claimed' THEN 'released' "
    "WHEN NEW.status = 'retriable_failure' THEN 'retry_requested' "
    "WHEN NEW.status = 'failure' AND OLD.status IN ('new', 'claimed', 'retriable_failure') THEN 'stopped' "
    "ELSE NEW.status END, "
    "CASE "
    "WHEN NEW.status = 'claimed' THEN 'claimed: a try starts now' "
    "WHEN NEW.status = 'processing' THEN 'running: its try has started' "
    "WHEN NEW.status = 'success' THEN 'ended in success: its try succeeded' "
    "WHEN NEW.status = 'failure' AND OLD.status = 'processing' THEN 'ended in failure' "
    "WHEN NEW.status = 'failure' THEN 'stopped before a try ran (was ' || OLD.status || ')' "
    "WHEN NEW.status = 'retriable_failure' AND OLD.status = 'claimed' "
    "THEN 'claim released: its try was never recorded as started (a restart or a failed launch); it waits for "
    "another try' "
    "WHEN NEW.status = 'retriable_failure' THEN 'retry requested; it waits to be claimed again' "
    "ELSE 'status ' || OLD.status || ' -> ' || NEW.status END); END;"

    "CREATE TRIGGER IF NOT EXISTS task_event_try_created AFTER INSERT ON processes BEGIN "
    "INSERT INTO task_events (task_id, process_id, time, kind, message) VALUES (NEW.task_id, "
    "NEW.id, " KESTRANE_EVENT_NOW
    ", 'try_created', 'try ' || NEW.id || ' created; its unit run-orvex-task-' || NEW.id || '.service starts next'); "
    "END;"

    // Why a try ended, as its writer knows it (the start's error, the exit code or signal): put
    // here in the transaction of the status change it explains and removed in it again.
    "CREATE TABLE IF NOT EXISTS process_end_reasons ("
    "process_id INTEGER PRIMARY KEY, "
    "reason TEXT NOT NULL);"

    // Replaced on every start, so that a database made by an earlier version gets this one.
    "DROP TRIGGER IF EXISTS task_event_try_status;"
    "CREATE TRIGGER task_event_try_status AFTER UPDATE OF status ON processes "
    "WHEN NEW.status <> OLD.status BEGIN "
    "INSERT INTO task_events (task_id, process_id, time, kind, message) VALUES (NEW.task_id, "
    "NEW.id, " KESTRANE_EVENT_NOW
    ", 'try_' || NEW.status, COALESCE('try ' || NEW.id || ' ' || "
    "(SELECT reason FROM process_end_reasons WHERE process_id = NEW.id), CASE "
    "WHEN NEW.status = 'started' THEN 'try ' || NEW.id || ' started as unit run-orvex-task-' || NEW.id || '.service' "
    "WHEN OLD.status = 'new' AND NEW.status = 'failure' THEN 'try ' || NEW.id || ' could not start (the log says why)' "
    "WHEN NEW.status = 'timeout' THEN 'try ' || NEW.id || ' ran past its time-out and was stopped' "
    "WHEN NEW.status = 'stopped' THEN 'try ' || NEW.id || ' was stopped' "
    "ELSE 'try ' || NEW.id || ' ended in ' || NEW.status || ' (its exit code is in GET /tasks/' || NEW.task_id || "
    "'/proc)' END)); END;";

#undef KESTRANE_EVENT_NOW

}  // namespace

Status CreateEventTables(Connection& db) { return db.Exec(kCreateEventTables); }

Result<std::vector<TaskEvent>> GetTaskEvents(Storage& store, std::int64_t taskId) {
  return store.Read([&](Connection& db) -> Result<std::vector<TaskEvent>> {
    // The creation event comes first, with the task's own creation time (kept to the second),
    // unless an earlier version stored it as a row.
    auto stmt = db.PrepareCached(
        "SELECT time, kind, message, process_id FROM ("
        "SELECT 0 AS seq, COALESCE(strftime('%Y-%m-%dT%H:%M:%fZ', created), created) AS time, 'created' AS kind, "
        "'created; it waits to be claimed' AS message, NULL AS process_id FROM tasks WHERE id = ?1 "
        "AND NOT EXISTS (SELECT 1 FROM task_events WHERE task_id = ?1 AND kind = 'created') "
        "UNION ALL SELECT id, time, kind, message, process_id FROM task_events WHERE task_id = ?1) ORDER BY seq");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->BindInt64(1, taskId);
    std::vector<TaskEvent> events;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      TaskEvent event{stmt->ColumnBytes(0), stmt->ColumnBytes(1), stmt->ColumnBytes(2), std::nullopt};
      if (!stmt->IsNull(3)) event.processId = stmt->ColumnInt64(3);
      events.push_back(std::move(event));
    }
    return events;
  });
}

}  // namespace kestrane::storage
