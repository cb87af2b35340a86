/*
 * Stores the tries of tasks as rows of the processes table and moves them, together with their
 * tasks, from status to status. CreateProcess inserts a try, StartProcess or
 * StartProcessOfClaimedTask marks it started, and CompleteProcess gives it a final status and
 * derives the task's status from that. Writes to a single try go through updateProcessStatus,
 * which moves a row only from an allowed earlier status. Database triggers turn each status change
 * into an event; a reason or a client reaches them through WithProcessEndReason. The readers share
 * getProcesses and differ only in their condition.
 */
#include "storage/processes.h"

#include <array>

#include <fmt/format.h>

#include "models/task.h"
#include "storage/events.h"
#include "storage/rows.h"
#include "storage/storage.h"
#include "storage/tasks.h"

namespace kestrane::storage {
namespace {

using models::Process;

// Reads columns by position, so the order here must match the SELECT list in getProcesses.
// CreateProcess sets neither started nor completed, so both are null in a new row.
Result<Process> scanProcess(const Statement& stmt) {
  Process process;
  process.ID = stmt.ColumnInt64(0);
  process.TaskID = stmt.ColumnInt64(1);
  auto started = ColumnTime(stmt, 2, "started");
  if (!started) return std::unexpected(started.error());
  process.Started = *started;
  auto completed = ColumnTime(stmt, 3, "completed");
  if (!completed) return std::unexpected(completed.error());
  process.Completed = *completed;
  process.Status = stmt.ColumnBytes(4);
  return process;
}

using models::ProcessStatus;

// The conditional status write of updateProcessStatusById, on a connection already held: the
// row moves only from a status that kProcessTransitions leads from to `status`.
Status updateProcessStatus(Connection& db, std::int64_t id, ProcessStatus status) {
  // The earlier status is tested in the WHERE clause of the write itself, so no other writer can
  // change it between test and update. A status that nothing leads to is refused before any SQL
  // runs.
  const std::vector<ProcessStatus> from = models::ProcessStatusesBefore(status);
  if (from.empty()) return Fail("Invalid transition of process={} to status '{}'", id, status);
  // Every status but started stamps completed; the time in started stays as it was.
  const char* update = status == ProcessStatus::kStarted
                           ? "UPDATE processes SET status = ?, started = DATETIME('now')"
                           : "UPDATE processes SET status = ?, completed = DATETIME('now')";
  return UpdateStatus(db, update, models::TextOf(status), And(Equals("id", id), In("status", Statuses(from))));
}

// Whether the task has a process created after `process`.
Result<bool> hasNewerProcess(Connection& db, const Process& process) {
  // AUTOINCREMENT never reuses an id, so a higher id means a later try. With tries 7 and 9 of one
  // task, the query finds a row for 7 and none for 9.
  auto stmt = db.PrepareCached("SELECT 1 FROM processes WHERE task_id = ? AND id > ? LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindInt64(1, process.TaskID);
  stmt->BindInt64(2, process.ID);
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

}  // namespace

Status CreateProcess(Storage& store, Process& process) {
  auto id = store.Run([&](Connection& db) -> Result<std::int64_t> {
    auto stmt = db.Prepare("INSERT INTO processes (task_id, status) VALUES (?, ?)");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->BindInt64(1, process.TaskID);
    stmt->BindText(2, models::TextOf(ProcessStatus::kNew));
    if (auto done = stmt->Run(); !done) return std::unexpected(done.error());
    // The insert also fires a trigger that adds a task_events row, but SQLite restores the last
    // row id when a trigger ends, so this is still the id of the process.
    return db.LastInsertRowId();
  });
  if (!id) return std::unexpected(id.error());
  process.ID = *id;
  return {};
}

// The condition's text becomes part of the SQL while its values are bound, so calls with the same
// shape of condition can share one cached statement. A single row whose times cannot be read fails
// the whole call.
Result<std::vector<Process>> getProcesses(Storage& store, const Condition& condition) {
  return store.Read([&](Connection& db) -> Result<std::vector<Process>> {
    auto stmt = db.PrepareCached("SELECT id, task_id, started, completed, status FROM processes" +
                                 WhereClause(condition) + " ORDER BY id");
    if (!stmt) return std::unexpected(stmt.error());
    BindAll(*stmt, condition.args);
    std::vector<Process> processes;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return processes;
      auto process = scanProcess(*stmt);
      if (!process) return std::unexpected(process.error());
      processes.push_back(std::move(*process));
    }
  });
}

Result<std::vector<Process>> GetAllProcesses(Storage& store) { return getProcesses(store, Condition{}); }

Result<std::vector<Process>> GetProcessesById(Storage& store, std::int64_t id) {
  return getProcesses(store, Equals("id", id));
}

Result<std::vector<Process>> GetProcessesByTaskId(Storage& store, std::int64_t taskId) {
  return getProcesses(store, Equals("task_id", taskId));
}

Result<std::vector<Process>> GetStartedProcesses(Storage& store) {
  return getProcesses(store, Equals("status", std::string(models::TextOf(ProcessStatus::kStarted))));
}

Result<std::vector<Process>> GetStartedProcessesById(Storage& store, std::int64_t id) {
  return getProcesses(store,
                      And(Equals("status", std::string(models::TextOf(ProcessStatus::kStarted))), Equals("id", id)));
}

Result<std::vector<Process>> GetStartedProcessesByTaskId(Storage& store, std::int64_t taskId) {
  return getProcesses(
      store, And(Equals("status", std::string(models::TextOf(ProcessStatus::kStarted))), Equals("task_id", taskId)));
}

Status updateProcessStatusById(Storage& store, std::int64_t id, ProcessStatus status) {
  return store.Run([&](Connection& db) { return updateProcessStatus(db, id, status); });
}

namespace {

// updateProcessStatusById with the reason and the client the status change's event gives.
Status recordProcessEnd(Storage& store, std::int64_t id, ProcessStatus status, std::string_view reason,
                        const std::optional<common::Peer>& peer) {
  // With nothing to explain, one UPDATE is enough and the trigger words the event itself.
  // Otherwise putting the reason row, changing the status and deleting the row must share a
  // transaction, so that no reason outlives its change.
  if (reason.empty() && !peer) return updateProcessStatusById(store, id, status);
  return store.Run([&](Connection& db) {
    return InTransaction(db, [&]() -> Status {
      return WithProcessEndReason(db, id, reason, peer, [&] { return updateProcessStatus(db, id, status); });
    });
  });
}

// What a task's event says when the end of its try `process` sets its status.
TaskChangeReason taskEndReason(const Process& process, ProcessStatus status, const std::optional<common::Peer>& peer) {
  // The sentence joins the task's new status with the fate of the try: for try 12 and kTimeout it
  // ends in "its try 12 ran past its time-out".
  const models::TaskStatus taskStatus = models::TaskStatusAfter(status);
  std::string how;
  switch (status) {
    case ProcessStatus::kSuccess:
      how = "succeeded";
      break;
    case ProcessStatus::kTimeout:
      how = "ran past its time-out";
      break;
    case ProcessStatus::kStopped:
      how = peer ? "was stopped at a client's request" : "was stopped";
      break;
    default:
      how = "failed";
      break;
  }
  return TaskChangeReason{std::string(models::TextOf(taskStatus)),
                          fmt::format("ended in {}: its try {} {}", taskStatus, process.ID, how), peer};
}

}  // namespace

Result<std::vector<Process>> GetUnfinishedProcesses(Storage& store) {
  return getProcesses(store, In("status", Statuses(models::kUnfinishedProcessStatuses)));
}

// Moves only the process; its task keeps its status. No reason is given, so the event says "try N
// was stopped".
Status RecordProcessStopped(Storage& store, std::int64_t id) {
  return updateProcessStatusById(store, id, ProcessStatus::kStopped);
}

// The process moves first: if that write returns an error, the task is not set to processing.
Status StartProcess(Storage& store, const Process& process) {
  if (auto done = updateProcessStatusById(store, process.ID, ProcessStatus::kStarted); !done) return done;
  return UpdateTaskStatusById(store, process.TaskID, models::TaskStatus::kProcessing);
}

// Returns true when both task and try have moved, and false, which is not an error, when a newer
// try exists or the task could not be moved from its claim.
Result<bool> StartProcessOfClaimedTask(Storage& store, const Process& process, std::string_view reason) {
  return store.Run([&](Connection& db) {
    // kBeginImmediate takes the write lock before the first read, so no newer try can be inserted
    // between the check and the two updates.
    return InTransaction(
        db,
        [&]() -> Result<bool> {
          // A newer try means the task was claimed again since this try's claim.
          auto newer = hasNewerProcess(db, process);
          if (!newer) return std::unexpected(newer.error());
          if (*newer) return false;
          auto moved = updateClaimedTaskStatus(db, process.TaskID, models::TaskStatus::kProcessing);
          // Hands on both an error and a plain false, in either case before the try is touched.
          if (!moved || !*moved) return moved;
          // The reason row serves any status change of a process, a start included. An empty
          // reason leaves the trigger's own "started as unit" sentence.
          auto started = WithProcessEndReason(db, process.ID, reason, std::nullopt, [&] {
            return updateProcessStatus(db, process.ID, ProcessStatus::kStarted);
          });
          if (!started) return std::unexpected(started.error());
          return true;
        },
        kBeginImmediate);
  });
}

// Uses only the ids of `process`; the new status comes from `status`, not from the status held in
// the object. `reason` goes to the try's event, while the task's event gets its sentence from
// taskEndReason; `peer` is passed on for both.
Status CompleteProcess(Storage& store, const Process& process, ProcessStatus status, std::string_view reason,
                       const std::optional<common::Peer>& peer) {
  if (!models::IsFinal(status)) return Fail("Incorrect status passed to CompleteProcess: '{}'", status);
  if (auto done = recordProcessEnd(store, process.ID, status, reason, peer); !done) return done;
  return UpdateTaskStatusById(store, process.TaskID, models::TaskStatusAfter(status),
                              taskEndReason(process, status, peer));
}

// Ends the open tries of many tasks in one statement on the caller's connection, so it can be part
// of the caller's transaction. Tries already finished do not match and keep their status and
// completion time. The trigger still fires once for each changed row, with its default sentence.
Status completeProcessesByTaskIds(Connection& db, const std::vector<std::int64_t>& taskIds, ProcessStatus status) {
  if (!models::IsFinal(status)) return Fail("Processes cannot be completed by transition to status '{}'", status);
  return UpdateStatus(db, "UPDATE processes SET status = ?, completed = DATETIME('now')", models::TextOf(status),
                      And(In("task_id", Ids(taskIds)), In("status", Statuses(models::kUnfinishedProcessStatuses))));
}

}  // namespace kestrane::storage
