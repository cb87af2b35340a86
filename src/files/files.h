// The runtime files: the root under the data directory (`RuntimeFiles`, made by main and handed
// to the launcher, the completion check, recovery, the garbage collector and the API handlers),
// one directory per task and one per process in it, and the files of one process (`TaskFiles`)
// with their formats. A RuntimeFiles is read-only after start-up and may be used from any
// thread; each thread uses its own TaskFile / TaskFiles (an instance is never shared).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "files/file_system.h"
#include "models/process.h"

namespace kestrane::files {

// The directory templates: the task directory and the process directory below it.
inline constexpr std::string_view kTaskDirTemplate = "/{taskId}/";
inline constexpr std::string_view kProcessDirTemplate = "/{taskId}/{processId}/";

// Permissions of what the runtime files create, before the umask.
inline constexpr mode_t kDirectoryMode = 0750;
inline constexpr mode_t kFileMode = 0640;

// One file of a task or of one of its processes. Keeps the handle of its last OpenForWrite,
// so one thread uses an instance at a time.
class TaskFile {
 public:
  // `taskDirTemplate` is a root path followed by kTaskDirTemplate or kProcessDirTemplate; every
  // file operation goes through `fs`, which must outlive the TaskFile.
  TaskFile(std::int64_t taskId, std::string taskDirTemplate, std::string fileName, FileSystem& fs);

  std::int64_t taskId() const { return taskId_; }
  std::int64_t processId() const { return processId_; }
  const std::string& fileName() const { return fileName_; }

  // The directory of the file with its trailing "/": the template with the first "/{taskId}/"
  // and then the first "/{processId}/" replaced by the IDs ("<root>/5/7/").
  std::string GetTaskPath() const;
  // GetTaskPath followed by the file name.
  std::string GetFilePath() const;

  // Makes sure the directory exists (creating it and its parents, mode 0750), then opens the
  // file write-only, created (mode 0640) or truncated. The handle stays owned by this TaskFile,
  // valid until Close, the next OpenForWrite or the TaskFile's end.
  [[nodiscard]] Result<File*> OpenForWrite();
  // The whole content; a missing file is an error.
  [[nodiscard]] Result<std::string> Read() const;
  // Replaces the whole content with `bytes` and closes the file. A failed write may leave the
  // file truncated; a failure to close is not reported.
  [[nodiscard]] Status Write(std::string_view bytes);
  // Write, made durable before it returns: the file is synced, and so is every directory
  // whose entries it changed: the file's own directory, and the parent of each directory it
  // had to create. After a power loss the path then leads to exactly `bytes`. A failure of
  // the close is reported here, since the data may not have reached the disk.
  [[nodiscard]] Status WriteDurably(std::string_view bytes);
  // Empties the file, creating it (and its directory) when missing.
  [[nodiscard]] Status Truncate();
  // Closes the handle of the last OpenForWrite, if still open.
  [[nodiscard]] Status Close();
  // The decimal text of `value`: a minus sign for negatives, no blanks, no line end.
  [[nodiscard]] Status WriteInt(std::int64_t value);
  // One line NAME="value" per variable for systemd's EnvironmentFile=: in the value each
  // backslash is doubled and each double quote escaped with a backslash; nothing else is
  // escaped. An empty map gives an empty file.
  [[nodiscard]] Status WriteEnvironment(const std::map<std::string, std::string>& environment);

 private:
  friend class TaskFiles;

  // Resolves the task directory, creating it when it does not exist yet.
  [[nodiscard]] Status ensureTaskPath() const;
  // The same, answering the directories it created, outermost first.
  [[nodiscard]] Result<std::vector<std::string>> ensureTaskPathCreating() const;

  FileSystem* fs_;
  std::int64_t taskId_;
  std::string taskDirTemplate_;
  std::int64_t processId_ = 0;  // ignored by the files of the task directory
  std::string fileName_;
  File file_;
};

// The runtime files of one process: Env and Stdin in the task directory, the rest in the
// process directory. Built fresh for each use and dropped afterwards.
class TaskFiles {
 public:
  TaskFile Env;       // "env.txt": the environment of every start
  TaskFile Stdin;     // "stdin.txt": the task's standard input
  TaskFile Stdout;    // "stdout.txt"
  TaskFile Stderr;    // "stderr.txt"
  TaskFile ExitCode;  // "status.txt": the exit code, as WriteInt writes it
  TaskFile Pid;       // "pid.txt": the unit's main PID, as WriteInt writes it
  TaskFile Meta;      // "meta.json": not used by this system

  // Binds the seven files to process `processId`.
  void SetProcessId(std::int64_t processId);
};

// The runtime root of the service: the data directory followed by "/runtime", and the file
// system every file below it goes through (the real one, or a test's recording wrapper).
class RuntimeFiles {
 public:
  // Touches no file; `fs` must outlive the RuntimeFiles and every TaskFile it gives.
  RuntimeFiles(const std::string& dataDir, FileSystem& fs);

  const std::string& RootPath() const { return rootPath_; }
  FileSystem& fileSystem() const { return *fs_; }

  // Creates the root with its parents; returns the file system's error when it cannot be
  // created (start-up treats that as fatal).
  [[nodiscard]] Status MakeRoot() const;

  // The files of task `taskId`, for process 0 until SetProcessId. Touches no file.
  TaskFiles NewRuntimeFiles(std::int64_t taskId) const;

  // Removes the directory of task `taskId` with everything below it: the files of a task that
  // was not stored after all. A directory that does not exist is success.
  [[nodiscard]] Status RemoveTaskDirectory(std::int64_t taskId) const;

  // Fills ExitCode and Pid of each process from its "status.txt" and "pid.txt": the content
  // read as a signed 64-bit decimal (out-of-range values clamped to the nearest bound,
  // anything that is not such a number, white space included, as 0). A file that cannot be
  // read leaves the field as it was. Never fails.
  void ProvideTaskFiles(std::span<models::Process> processes) const;

 private:
  TaskFile newRuntimeFile(std::int64_t taskId, std::string_view dirTemplate, std::string fileName) const;

  std::string rootPath_;
  FileSystem* fs_;
};

}  // namespace kestrane::files
