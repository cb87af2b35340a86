/*
 * Builds the paths of the runtime files and reads and writes them through the file system each
 * object was given. A set of files is made for a task and then bound to a process; paths are
 * computed from the template and the IDs at every use, so binding must come before the first
 * access to a process file. Plain writes open, write and close in one go, while the durable write
 * takes its own route because it must know which directories it created.
 */
#include "files/files.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "logger/logger.h"

namespace kestrane::files {

namespace {

constexpr std::string_view kProcessIdPart = "/{processId}/";

// A missing placeholder leaves the text alone, so files of the task directory can carry a process
// ID without effect on their path.
void replaceFirst(std::string& text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

// "<root>/5/" without its trailing slashes; "/" stays "/".
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The directory holding `path`'s entry: "/" for "/x", "." for a relative name without slashes.
std::string parentOf(const std::string& path) {
  const std::string trimmed = withoutTrailingSlashes(path);
  const auto slash = trimmed.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // Trimming again handles doubled slashes: "a//b" is cut to "a/" and then to "a".
  return withoutTrailingSlashes(trimmed.substr(0, slash));
}

std::optional<std::int64_t> readNumber(const TaskFile& file) {
  auto content = file.Read();
  // No value means the file could not be read, which lets the caller keep its old number; readable
  // text that is no number gives 0 instead.
  if (!content) return std::nullopt;
  auto parsed = common::ParseInt64(*content);
  return parsed ? parsed->value : 0;
}

}  // namespace

TaskFile::TaskFile(std::int64_t taskId, std::string taskDirTemplate, std::string fileName, FileSystem& fs)
    : fs_(&fs), taskId_(taskId), taskDirTemplate_(std::move(taskDirTemplate)), fileName_(std::move(fileName)) {}

std::string TaskFile::GetTaskPath() const {
  std::string path = taskDirTemplate_;
  replaceFirst(path, kTaskDirTemplate, fmt::format("/{}/", taskId_));
  // For task 5 and process 7, "/{taskId}/{processId}/" first becomes "/5/{processId}/" and then
  // "/5/7/". Each replacement puts both slashes back, since this pattern needs the one in the
  // middle.
  replaceFirst(path, kProcessIdPart, fmt::format("/{}/", processId_));
  return path;
}

std::string TaskFile::GetFilePath() const { return GetTaskPath() + fileName_; }

Status TaskFile::ensureTaskPath() const {
  const std::string dir = GetTaskPath();
  auto info = fs_->Stat(dir);
  if (!info) return Fail(info.error());
  if (info->has_value()) return {};
  return fs_->MakeDirectories(dir, kDirectoryMode);
}

Result<std::vector<std::string>> TaskFile::ensureTaskPathCreating() const {
  // A new task's directory is made in a root that exists: one mkdir, no look around first.
  if (auto made = fs_->MakeDirectory(GetTaskPath(), kDirectoryMode)) {
    if (*made) return std::vector<std::string>{withoutTrailingSlashes(GetTaskPath())};
    return std::vector<std::string>{};
  }
  std::vector<std::string> missing;  // innermost first
  for (std::string at = withoutTrailingSlashes(GetTaskPath());;) {
    auto info = fs_->Stat(at);
    if (!info) return Fail(info.error());
    // The climb stops at the first path that exists. With only "/r" present, "/r/5/7" and then
    // "/r/5" are noted, and the order is reversed before returning.
    if (info->has_value()) break;
    missing.push_back(at);
    std::string parent = parentOf(at);
    // parentOf maps "/" and "." to themselves, so without this test the climb would not end if
    // even they were reported missing.
    if (parent == at) break;
    at = std::move(parent);
  }
  if (missing.empty()) return missing;
  if (auto made = fs_->MakeDirectories(GetTaskPath(), kDirectoryMode); !made) return Fail(made.error());
  std::reverse(missing.begin(), missing.end());
  return missing;
}

Result<File*> TaskFile::OpenForWrite() {
  if (auto ensured = ensureTaskPath(); !ensured) return Fail(ensured.error());
  auto opened = fs_->OpenFile(GetFilePath(), O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  if (!opened) return Fail(opened.error());
  // The move assignment closes a handle still open from an earlier call. Callers get a pointer to
  // this member, so it must not be used after the TaskFile is gone.
  file_ = std::move(*opened);
  return &file_;
}

Result<std::string> TaskFile::Read() const { return fs_->ReadFile(GetFilePath()); }

Status TaskFile::Write(std::string_view bytes) {
  auto opened = OpenForWrite();
  if (!opened) return Fail(opened.error());
  auto written = (*opened)->Write(bytes);
  // The close reports what the write could not (a full disk, a quota): a failed write
  // reports first, a failed close otherwise.
  auto closed = Close();
  if (!written) return written;
  return closed;
}

Status TaskFile::WriteDurably(std::string_view bytes) {
  auto created = ensureTaskPathCreating();
  if (!created) return Fail(created.error());
  auto opened = fs_->OpenFile(GetFilePath(), O_WRONLY | O_CREAT | O_TRUNC, kFileMode);
  if (!opened) return Fail(opened.error());
  file_ = std::move(*opened);
  Status done = file_.Write(bytes);
  if (done) done = fs_->Sync(file_);
  // Closes even after a failed write or sync, so the descriptor is released; the earlier error
  // takes precedence.
  Status closed = Close();
  if (!done) return done;
  if (!closed) return closed;

  // The file's name is an entry of its directory, each created directory's name one of its
  // parent: innermost first, so each synced entry leads to something already durable.
  if (auto synced = fs_->SyncDirectory(GetTaskPath()); !synced) return synced;
  // If "/r/5" and "/r/5/7" were created, this syncs "/r/5" and then "/r". With none created, the
  // sync of the file's own directory is enough.
  for (auto dir = created->rbegin(); dir != created->rend(); ++dir) {
    if (auto synced = fs_->SyncDirectory(parentOf(*dir)); !synced) return synced;
  }
  return {};
}

// Opening with O_TRUNC does the emptying; there are no bytes left to write.
Status TaskFile::Truncate() { return Write({}); }

Status TaskFile::Close() { return file_.Close(); }

Status TaskFile::WriteInt(std::int64_t value) { return Write(fmt::format("{}", value)); }

Status TaskFile::WriteEnvironment(const std::map<std::string, std::string>& environment) {
  std::string content;
  for (const auto& [name, value] : environment) {
    content += name;
    content += "=\"";
    // Doubling each backslash and then escaping each double quote, done in one pass: the
    // doubling adds no quotes, so both orders see the same characters.
    for (char c : value) {
      if (c == '\\') {
        content += "\\\\";
      } else if (c == '"') {
        content += "\\\"";
      } else {
        content += c;
      }
    }
    content += "\"\n";
  }
  return Write(content);
}

void TaskFiles::SetProcessId(std::int64_t processId) {
  // The new ID takes effect on the next path computed; a handle that is already open stays on the
  // old file.
  for (TaskFile* file : {&Env, &Stdin, &Stdout, &Stderr, &ExitCode, &Pid, &Meta}) file->processId_ = processId;
}

RuntimeFiles::RuntimeFiles(const std::string& dataDir, FileSystem& fs) : rootPath_(dataDir + "/runtime"), fs_(&fs) {}

Status RuntimeFiles::MakeRoot() const { return fs_->MakeDirectories(rootPath_, kDirectoryMode); }

TaskFile RuntimeFiles::newRuntimeFile(std::int64_t taskId, std::string_view dirTemplate, std::string fileName) const {
  return TaskFile(taskId, rootPath_ + std::string(dirTemplate), std::move(fileName), *fs_);
}

TaskFiles RuntimeFiles::NewRuntimeFiles(std::int64_t taskId) const {
  return TaskFiles{
      .Env = newRuntimeFile(taskId, kTaskDirTemplate, "env.txt"),
      .Stdin = newRuntimeFile(taskId, kTaskDirTemplate, "stdin.txt"),
      .Stdout = newRuntimeFile(taskId, kProcessDirTemplate, "stdout.txt"),
      .Stderr = newRuntimeFile(taskId, kProcessDirTemplate, "stderr.txt"),
      .ExitCode = newRuntimeFile(taskId, kProcessDirTemplate, "status.txt"),
      .Pid = newRuntimeFile(taskId, kProcessDirTemplate, "pid.txt"),
      .Meta = newRuntimeFile(taskId, kProcessDirTemplate, "meta.json"),
  };
}

Status RuntimeFiles::RemoveTaskDirectory(std::int64_t taskId) const {
  return fs_->RemoveAll(fmt::format("{}/{}", rootPath_, taskId));
}

void RuntimeFiles::ProvideTaskFiles(std::span<models::Process> processes) const {
  for (models::Process& process : processes) {
    TaskFiles files = NewRuntimeFiles(process.TaskID);
    files.SetProcessId(process.ID);
    // Each file is handled on its own: an unreadable status.txt does not stop Pid from being
    // filled.
    if (auto exitCode = readNumber(files.ExitCode)) process.ExitCode = *exitCode;
    if (auto pid = readNumber(files.Pid)) process.Pid = *pid;
  }
}

}  // namespace kestrane::files
