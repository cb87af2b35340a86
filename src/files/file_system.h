// The file-system seam of the runtime files: every stat, directory creation, open, read,
// sync, listing and removal they do goes through the FileSystem their RuntimeFiles was given:
// the real file system in the service (main hands over Real()), a wrapper that records calls
// and fails on demand in tests. The real file system may be used from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kestrane::files {

// An open file descriptor, closed on destruction. Move-only; used by one thread at a time.
class File {
 public:
  File() = default;
  // Takes ownership of `fd`; `path` names the file in error messages.
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes every byte, resuming after short writes ("write <path>: <reason>").
  [[nodiscard]] Status Write(std::string_view bytes);
  // Closes the descriptor; closing a closed file is success ("close <path>: <reason>").
  [[nodiscard]] Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// An open directory, read in batches and closed on destruction.
class Directory {
 public:
  virtual ~Directory() = default;
  // Up to `max` entry names (never "." or ".."), in the order the file system yields them;
  // an empty list once the directory is exhausted.
  [[nodiscard]] virtual Result<std::vector<std::string>> ReadNames(std::size_t max) = 0;
};

struct FileInfo {
  mode_t mode = 0;
  std::int64_t size = 0;
  bool isDirectory() const;
};

// Abstract so that tests can watch and break what the runtime files do to the disk;
// the production implementation is RealFileSystem. Errors read like the platform's
// ("open /p/x: no such file or directory").
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Follows symbolic links. Nothing when the path does not exist; an error for any other failure.
  [[nodiscard]] virtual Result<std::optional<FileInfo>> Stat(const std::string& path) = 0;
  // Creates `path` and its missing parents with `mode` (subject to the umask); an existing
  // directory is success.
  [[nodiscard]] virtual Status MakeDirectories(const std::string& path, mode_t mode) = 0;
  // mkdir(2) of `path` alone: true when it made the directory, false when something of that
  // name is there already; an error otherwise (its parent missing, say).
  [[nodiscard]] virtual Result<bool> MakeDirectory(const std::string& path, mode_t mode) = 0;
  // open(2) with `flags` (O_CLOEXEC is always added) and `mode` for a new file.
  [[nodiscard]] virtual Result<File> OpenFile(const std::string& path, int flags, mode_t mode) = 0;
  // The whole content of a file.
  [[nodiscard]] virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // Makes the content and size of an open file durable, fsync(2) ("sync <path>: <reason>").
  [[nodiscard]] virtual Status Sync(File& file) = 0;
  // Makes the entries of a directory durable (the names created or removed in it), so that
  // what a synced file's path leads to survives a power loss ("sync <path>: <reason>").
  [[nodiscard]] virtual Status SyncDirectory(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) = 0;
  // Removes `path` and everything below it. Symbolic links are removed, never followed, so the
  // removal stays inside `path`. A path that does not exist is success.
  [[nodiscard]] virtual Status RemoveAll(const std::string& path) = 0;
};

class RealFileSystem : public FileSystem {
 public:
  [[nodiscard]] Result<std::optional<FileInfo>> Stat(const std::string& path) override;
  [[nodiscard]] Status MakeDirectories(const std::string& path, mode_t mode) override;
  [[nodiscard]] Result<bool> MakeDirectory(const std::string& path, mode_t mode) override;
  [[nodiscard]] Result<File> OpenFile(const std::string& path, int flags, mode_t mode) override;
  [[nodiscard]] Result<std::string> ReadFile(const std::string& path) override;
  [[nodiscard]] Status Sync(File& file) override;
  [[nodiscard]] Status SyncDirectory(const std::string& path) override;
  [[nodiscard]] Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) override;
  [[nodiscard]] Status RemoveAll(const std::string& path) override;
};

// The real file system: what main hands to the runtime files, and what wrappers pass calls
// through to. It keeps no state.
RealFileSystem& Real();

}  // namespace kestrane::files
