// Task: one submitted task, the record shared by the API, the task store and the scheduler,
// with its JSON form, its validation and the task statuses. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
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

// Every optional field can be absent, which is not the same as empty or zero: an absent
// `Cmd` is written as null, an empty one as [].
struct Task {
  std::optional<std::vector<std::string>> Cmd;               // required
  std::optional<std::vector<std::string>> ConcurrencyRules;  // the task's concurrency tags
  std::optional<common::Instant> Created;
  std::optional<std::string> Description;  // required
  std::optional<std::map<std::string, std::string>> Env;
  std::int64_t ID = 0;
  std::optional<std::string> RequestorID;  // required; the trace identifier
  std::string Status;                      // the text of a TaskStatus (StatusOf), or empty
  std::optional<std::string> Stdin;        // raw bytes
  std::optional<std::int64_t> Timeout;     // seconds per try
  std::optional<common::Instant> Updated;

  bool operator==(const Task&) const = default;
};

// The task's trace identifier for log lines: its requestor's ID ("" when it has none).
inline std::string_view TraceOf(const Task& task) {
  return task.RequestorID ? std::string_view(*task.RequestorID) : std::string_view();
}

// The task's status; nothing when its text is empty or names no status.
[[nodiscard]] inline std::optional<TaskStatus> StatusOf(const Task& task) { return ParseTaskStatus(task.Status); }

// The JSON object: members in alphabetical order; absent cmd, concurrencyRules, description
// and requestorId as null; absent created, stdin, timeout and updated, an absent or empty
// env, a zero id and an empty status left out.
std::string WriteJSON(const Task& task);
// A JSON array of tasks; [] when there are none.
std::string WriteJSON(const std::vector<Task>& tasks);
// Appends the JSON object of WriteJSON(task) to `out`, for lists written one task at a time.
void AppendJSON(std::string& out, const Task& task);

// Reads a task from a JSON object (or null, which gives an empty task). Unknown members are
// ignored and null members stay absent. Integers must be whole and fit 64 bits, stdin must be
// standard base64, date-times one of the forms common::ParseDateTime reads. Any fault makes
// the whole text unreadable; the error says why.
[[nodiscard]] Result<Task> ReadTask(std::string_view json, TrailingData trailing = TrailingData::kReject);

// Runs the task's checks in order: cmd required; created a date-time; description required;
// requestorId required, then at most 255 characters; status one of kTaskStatuses when not
// empty; timeout at least 0 when present; updated a date-time. Nothing, or every failure.
[[nodiscard]] std::optional<CompositeError> Validate(const Task& task,
                                                     const FormatRegistry& formats = DefaultFormats());

// Checks that depend on the request: there are none, so this always passes.
[[nodiscard]] std::optional<CompositeError> ContextValidate(const Task& task,
                                                            const FormatRegistry& formats = DefaultFormats());

// The task's JSON text; an empty text for no task.
std::string MarshalBinary(const Task* task);

// Reads `bytes` into a fresh task and, only when that succeeds, replaces `task` with it.
[[nodiscard]] Status UnmarshalBinary(Task& task, std::string_view bytes);

}  // namespace kestrane::models
