// Process: one try of a task, the record shared by the API, the task store, the runtime
// files and the scheduler, with its JSON form, its validation and the process statuses.
// Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "models/read_options.h"
#include "models/status.h"
#include "models/validation.h"

namespace kestrane::models {

struct Process {
  std::optional<common::Instant> Completed;
  // 0 to 255 for a normal exit, minus the signal number when a signal killed the process,
  // below -64 for the service's own failure codes.
  std::optional<std::int64_t> ExitCode;
  std::int64_t ID = 0;
  std::optional<std::int64_t> Pid;
  std::optional<common::Instant> Started;
  std::string Status;  // the text of a ProcessStatus (StatusOf), or empty
  std::int64_t TaskID = 0;

  bool operator==(const Process&) const = default;
};

// The process's status; nothing when its text is empty or names no status.
[[nodiscard]] inline std::optional<ProcessStatus> StatusOf(const Process& process) {
  return ParseProcessStatus(process.Status);
}
// The process has not ended: it is "new" or "started".
[[nodiscard]] inline bool IsUnfinished(const Process& process) {
  const std::optional<ProcessStatus> status = StatusOf(process);
  return status && !IsFinal(*status);
}

// The JSON object: members in alphabetical order; absent members, a zero id or taskId and an
// empty status left out.
std::string WriteJSON(const Process& process);
// A JSON array of processes; [] when there are none.
std::string WriteJSON(const std::vector<Process>& processes);

// Reads a process from a JSON object, by the rules of ReadTask.
[[nodiscard]] Result<Process> ReadProcess(std::string_view json, TrailingData trailing = TrailingData::kReject);

// Runs the process's checks in order: completed and started date-times; status one of
// kProcessStatuses when not empty.
[[nodiscard]] std::optional<CompositeError> Validate(const Process& process,
                                                     const FormatRegistry& formats = DefaultFormats());
[[nodiscard]] std::optional<CompositeError> ContextValidate(const Process& process,
                                                            const FormatRegistry& formats = DefaultFormats());

// The process's JSON text; an empty text for no process.
std::string MarshalBinary(const Process* process);
// Reads `bytes` into a fresh process and, only when that succeeds, replaces `process` with it.
[[nodiscard]] Status UnmarshalBinary(Process& process, std::string_view bytes);

}  // namespace kestrane::models
