// The event timeline of each task: its creation (read from the task's own row) and one row per
// status change of the task or of one of its processes, with its time (milliseconds, UTC), its
// kind and a sentence. The rows are written by triggers of the database itself, in the
// statement (so the transaction) that changes the status: an event never exists without its
// change, nor a change without its event. They go with their task (a cascade), so retention
// removes them too. The table and its triggers are created beside the migrations, on every
// start. Any thread (through the store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

class Storage;

// Creates the task_events table, its index and triggers when missing. Run after the
// migrations on every start.
[[nodiscard]] Status CreateEventTables(Connection& db);

struct TaskEvent {
  std::string time;  // UTC, "YYYY-MM-DDTHH:MM:SS.sssZ"
  std::string kind;  // e.g. "created", "claimed", "try_started", "try_timeout"
  std::string message;
  std::optional<std::int64_t> processId;
};

// The task's events, oldest first (empty for a task without events or no task at all).
[[nodiscard]] Result<std::vector<TaskEvent>> GetTaskEvents(Storage& store, std::int64_t taskId);

}  // namespace kestrane::storage
