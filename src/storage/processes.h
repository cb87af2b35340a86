// Processes (tries of a task) in the `processes` table, and the process state machine that
// the conditional status writes enforce: new -> started -> one final status, with the owning
// task's status following each change. Any thread: every call runs on the store's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/peer.h"
#include "models/process.h"
#include "storage/query.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

class Storage;

// Inserts a process with status "new" for process.TaskID and sets process.ID.
[[nodiscard]] Status CreateProcess(Storage& store, models::Process& process);

// Processes matching `condition`, in ascending id order. Pid and ExitCode stay absent.
[[nodiscard]] Result<std::vector<models::Process>> getProcesses(Storage& store, const Condition& condition);

[[nodiscard]] Result<std::vector<models::Process>> GetAllProcesses(Storage& store);
[[nodiscard]] Result<std::vector<models::Process>> GetProcessesById(Storage& store, std::int64_t id);
[[nodiscard]] Result<std::vector<models::Process>> GetProcessesByTaskId(Storage& store, std::int64_t taskId);
[[nodiscard]] Result<std::vector<models::Process>> GetStartedProcesses(Storage& store);
[[nodiscard]] Result<std::vector<models::Process>> GetStartedProcessesById(Storage& store, std::int64_t id);
[[nodiscard]] Result<std::vector<models::Process>> GetStartedProcessesByTaskId(Storage& store, std::int64_t taskId);
// The processes not ended yet: "new" or "started".
[[nodiscard]] Result<std::vector<models::Process>> GetUnfinishedProcesses(Storage& store);

// Writes `status` where models::kProcessTransitions allows the move: "started" refreshes
// `started`, a final status `completed`. Other moves change no row and report nothing; "new"
// is refused with "Invalid transition of process=<id> to status 'new'".
[[nodiscard]] Status updateProcessStatusById(Storage& store, std::int64_t id, models::ProcessStatus status);

// Writes "stopped" to the process alone (where the state machine allows): the try of a task
// that a client has stopped already, so the task keeps the status it has.
[[nodiscard]] Status RecordProcessStopped(Storage& store, std::int64_t id);

// Marks the process "started" and its task "processing".
[[nodiscard]] Status StartProcess(Storage& store, const models::Process& process);

// The same for the launch of a claimed task, in one transaction, and only while the task is
// still "claimed" for this process: true when both were written. False when the task has left
// "claimed" since the claim (a client stopped it, and may have asked for a retry too), is gone,
// or was claimed again for a newer process (stopped, retried and claimed while this launch
// ran: one try per claim); nothing is written then, and the launcher stops the unit it has
// just started. `reason`, when given, is what the try's "started" event says after "try N "
// ("started as unit U with PID P").
[[nodiscard]] Result<bool> StartProcessOfClaimedTask(Storage& store, const models::Process& process,
                                                     std::string_view reason = {});

// Writes one of "success", "failure", "timeout", "stopped" to the process (where the state
// machine allows) and the task status that follows ("success" or "failure") to its task.
// `reason`, when given, is why the try ended, as its event says it ("could not start: ...",
// "exited with code 3"), written in the transaction of the process's change; it must not hold
// a value of the task's environment. `peer` is the client who asked for the end (a stop), for
// the events of the process and of its task.
[[nodiscard]] Status CompleteProcess(Storage& store, const models::Process& process, models::ProcessStatus status,
                                     std::string_view reason = {},
                                     const std::optional<common::Peer>& peer = std::nullopt);

// Every "new" or "started" process of the listed tasks gets `status` (a final status).
[[nodiscard]] Status completeProcessesByTaskIds(Connection& db, const std::vector<std::int64_t>& taskIds,
                                                models::ProcessStatus status);

}  // namespace kestrane::storage
