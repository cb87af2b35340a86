/*
 * Converts a Process to and from JSON and checks its fields. Both WriteJSON overloads go through
 * writeProcess, so a process looks the same alone and in a list. ReadProcess hands fillProcess to
 * ReadRecord, and UnmarshalBinary builds on ReadProcess. Reading accepts any string as a status;
 * only Validate, a separate call, compares it with the known ones.
 */
#include "models/process.h"

#include "models/json_reader.h"
#include "models/json_writer.h"

namespace kestrane::models {
namespace {

void writeProcess(std::string& out, const Process& process) {
  JSONObjectWriter object(out);
  // The writer does not sort, so the order of these calls is the order of the members.
  if (process.Completed) object.DateTime("completed", *process.Completed);
  // Tests presence, not value: exit code 0 is written, whereas an ID of 0 counts as unset.
  if (process.ExitCode) object.Int("exitCode", *process.ExitCode);
  if (process.ID != 0) object.Int("id", process.ID);
  if (process.Pid) object.Int("pid", *process.Pid);
  if (process.Started) object.DateTime("started", *process.Started);
  if (!process.Status.empty()) object.String("status", process.Status);
  if (process.TaskID != 0) object.Int("taskId", process.TaskID);
  object.Finish();
}

Status fillProcess(const MemberReader& reader, Process& process) {
  // Stops at the first bad member, perhaps with earlier fields filled; ReadRecord then returns the
  // error and drops the record.
  if (Status s = reader.DateTime("completed", process.Completed); !s) return s;
  if (Status s = reader.Int("exitCode", process.ExitCode); !s) return s;
  if (Status s = reader.Int("id", process.ID); !s) return s;
  if (Status s = reader.Int("pid", process.Pid); !s) return s;
  if (Status s = reader.DateTime("started", process.Started); !s) return s;
  if (Status s = reader.String("status", process.Status); !s) return s;
  return reader.Int("taskId", process.TaskID);
}

}  // namespace

std::string WriteJSON(const Process& process) {
  std::string out;
  out.reserve(160);
  writeProcess(out, process);
  return out;
}

std::string WriteJSON(const std::vector<Process>& processes) {
  std::string out;
  // An estimate of 160 bytes each plus two brackets, 482 for three processes; longer output only
  // makes the string grow.
  out.reserve(processes.size() * 160 + 2);
  out += '[';
  for (std::size_t i = 0; i < processes.size(); i++) {
    if (i > 0) out += ',';
    writeProcess(out, processes[i]);
  }
  out += ']';
  return out;
}

Result<Process> ReadProcess(std::string_view json, TrailingData trailing) {
  return ReadRecord<Process>(json, trailing, fillProcess);
}

std::optional<CompositeError> Validate(const Process& process, const FormatRegistry& formats) {
  Failures failures;
  failures.Add(DateTimeOf("completed", "body", process.Completed, formats));
  failures.Add(DateTimeOf("started", "body", process.Started, formats));
  if (!process.Status.empty()) failures.Add(Enum("status", "body", process.Status, kProcessStatuses));
  return std::move(failures).Composite();
}

std::optional<CompositeError> ContextValidate(const Process&, const FormatRegistry&) { return std::nullopt; }

std::string MarshalBinary(const Process* process) { return process ? WriteJSON(*process) : std::string(); }

Status UnmarshalBinary(Process& process, std::string_view bytes) {
  // The default kReject applies, so bytes after the value are an error. A JSON null succeeds and
  // resets `process` to its defaults.
  auto read = ReadProcess(bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  process = std::move(*read);
  return {};
}

}  // namespace kestrane::models
