/*
 * Converts a Task to and from JSON and checks its fields. Single tasks, appended tasks and lists
 * all go through writeTask, so their objects have the same form. ReadTask passes fillTask to
 * ReadRecord, which starts from a default Task, and UnmarshalBinary builds on it. Reading does not
 * demand the required fields; a caller learns of missing ones by calling Validate.
 */
#include "models/task.h"

#include "models/json_reader.h"
#include "models/json_writer.h"

namespace kestrane::models {
namespace {

constexpr std::int64_t kRequestorIDMaxLength = 255;

void writeTask(std::string& out, const Task& task) {
  JSONObjectWriter object(out);
  // Members appear in call order, so a new one must be placed by its name. The OrNull calls write
  // their member even when the value is absent.
  object.StringListOrNull("cmd", task.Cmd);
  object.StringListOrNull("concurrencyRules", task.ConcurrencyRules);
  if (task.Created) object.DateTime("created", *task.Created);
  object.StringOrNull("description", task.Description);
  // An empty map is left out like an absent one, so it reads back as absent, while an empty Cmd
  // stays [].
  if (task.Env && !task.Env->empty()) object.StringMap("env", *task.Env);
  if (task.ID != 0) object.Int("id", task.ID);
  object.StringOrNull("requestorId", task.RequestorID);
  if (!task.Status.empty()) object.String("status", task.Status);
  if (task.Stdin) object.Base64("stdin", *task.Stdin);
  // A timeout of 0 is present and so is written; only an absent one is left out.
  if (task.Timeout) object.Int("timeout", *task.Timeout);
  if (task.Updated) object.DateTime("updated", *task.Updated);
  object.Finish();
}

Status fillTask(const MemberReader& reader, Task& task) {
  // The first bad member ends the reading, so the error names one fault even if the text has
  // several.
  if (Status s = reader.StringList("cmd", task.Cmd); !s) return s;
  if (Status s = reader.StringList("concurrencyRules", task.ConcurrencyRules); !s) return s;
  if (Status s = reader.DateTime("created", task.Created); !s) return s;
  if (Status s = reader.String("description", task.Description); !s) return s;
  if (Status s = reader.StringMap("env", task.Env); !s) return s;
  if (Status s = reader.Int("id", task.ID); !s) return s;
  if (Status s = reader.String("requestorId", task.RequestorID); !s) return s;
  if (Status s = reader.String("status", task.Status); !s) return s;
  if (Status s = reader.Base64("stdin", task.Stdin); !s) return s;
  if (Status s = reader.Int("timeout", task.Timeout); !s) return s;
  return reader.DateTime("updated", task.Updated);
}

}  // namespace

std::string WriteJSON(const Task& task) {
  std::string out;
  out.reserve(256);
  writeTask(out, task);
  return out;
}

// Adds only the object: brackets and commas of a list are up to the caller.
void AppendJSON(std::string& out, const Task& task) { writeTask(out, task); }

std::string WriteJSON(const std::vector<Task>& tasks) {
  std::string out;
  // Room for 256 bytes per task and the two brackets, 2562 for ten tasks; this is no limit.
  out.reserve(tasks.size() * 256 + 2);
  out += '[';
  for (std::size_t i = 0; i < tasks.size(); i++) {
    if (i > 0) out += ',';
    writeTask(out, tasks[i]);
  }
  out += ']';
  return out;
}

Result<Task> ReadTask(std::string_view json, TrailingData trailing) {
  return ReadRecord<Task>(json, trailing, fillTask);
}

std::optional<CompositeError> Validate(const Task& task, const FormatRegistry& formats) {
  Failures failures;
  failures.Add(Required("cmd", "body", task.Cmd.has_value()));
  failures.Add(DateTimeOf("created", "body", task.Created, formats));
  failures.Add(Required("description", "body", task.Description.has_value()));
  // The length check dereferences RequestorID, so it must run only when the required check added
  // no failure.
  if (!failures.Add(Required("requestorId", "body", task.RequestorID.has_value()))) {
    failures.Add(MaxLength("requestorId", "body", *task.RequestorID, kRequestorIDMaxLength));
  }
  if (!task.Status.empty()) failures.Add(Enum("status", "body", task.Status, kTaskStatuses));
  if (task.Timeout) failures.Add(Minimum("timeout", "body", *task.Timeout, 0));
  failures.Add(DateTimeOf("updated", "body", task.Updated, formats));
  return std::move(failures).Composite();
}

std::optional<CompositeError> ContextValidate(const Task&, const FormatRegistry&) { return std::nullopt; }

std::string MarshalBinary(const Task* task) { return task ? WriteJSON(*task) : std::string(); }

Status UnmarshalBinary(Task& task, std::string_view bytes) {
  auto read = ReadTask(bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  // Replaces the whole task: fields missing from `bytes` become absent or default, and do not keep
  // their old values.
  task = std::move(*read);
  return {};
}

}  // namespace kestrane::models
