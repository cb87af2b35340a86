// The event timeline of each task: its creation (read from the task's own row, with the client
// who created it) and one row per status change of the task or of one of its processes, with
// its time (milliseconds, UTC), its kind, a sentence and, for a change a client asked for, that
// client. The rows are written by triggers of the database itself, in the statement (so the
// transaction) that changes the status: an event never exists without its change, nor a change
// without its event. What a trigger cannot know (why the change came, who asked) the writer
// puts beside it for the length of the change (WithTaskChangeReason, WithProcessEndReason).
// The rows go with their task (a cascade), so retention removes them too. The tables and
// their triggers are created beside the migrations, on every start. Any thread (through the
// store).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/peer.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

class Storage;

// Creates the event tables, their index and triggers when missing, and brings those of an
// earlier version up to this one. Run after the migrations on every start.
[[nodiscard]] Status CreateEventTables(Connection& db);

struct TaskEvent {
  std::string time;  // UTC, "YYYY-MM-DDTHH:MM:SS.sssZ"
  std::string kind;  // e.g. "created", "claimed", "try_started", "try_timeout"
  std::string message;
  std::optional<std::int64_t> processId;
  std::optional<common::Peer> peer;  // the client who asked for the change
};

// The task's events, oldest first (empty for a task without events or no task at all).
[[nodiscard]] Result<std::vector<TaskEvent>> GetTaskEvents(Storage& store, std::int64_t taskId);

// What the event of a task's status change says, as its writer knows it: its kind and
// sentence, and the client who asked for it, when one did. A change without one gets the
// event the status pair gives.
struct TaskChangeReason {
  std::string kind;
  std::string message;
  std::optional<common::Peer> peer;
};

// Runs `change` (status writes on `db`, in the caller's transaction) with `reason` put where
// the event of task `taskId`'s change reads it; the reason goes again whether the status
// changed or not.
[[nodiscard]] Status WithTaskChangeReason(Connection& db, std::int64_t taskId, const TaskChangeReason& reason,
                                          const std::function<Status()>& change);

// The same for a process's status change: `reason` is what its event says after "try N "
// ("exited with code 3"), `peer` the client who asked for it. Neither given: `change` alone.
[[nodiscard]] Status WithProcessEndReason(Connection& db, std::int64_t processId, std::string_view reason,
                                          const std::optional<common::Peer>& peer,
                                          const std::function<Status()>& change);

// Keeps the client who created task `id`, for its creation event; in the create's transaction.
[[nodiscard]] Status RecordCreator(Connection& db, std::int64_t id, const common::Peer& peer);

}  // namespace kestrane::storage
