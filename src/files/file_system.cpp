/*
 * Implements the file-system interface on POSIX calls and turns errno into errors that name the
 * action and the path. Listing and recursive removal share the same stream helpers: a listing
 * hands out names batch by batch from a stream it keeps open, while a removal reads each directory
 * whole and descends through descriptors. Open files and directory streams are held by owning
 * objects, so an early return closes them.
 */
#include "files/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/directories.h"
#include "common/file_content.h"
#include "common/unique_fd.h"

namespace kestrane::files {

namespace {

// closedir also closes the descriptor the stream was built on, so that descriptor must not be
// closed separately.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// fdopendir over `fd`, which it owns from then on, also when it fails.
Result<DirPtr> openDirectoryStream(int fd, const std::string& path) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(SystemError("open " + path, err, ErrorKind::kFile));
  }
  return DirPtr(dir);
}

// Up to `max` names from `dir`; errors read "read directory <path>: ...".
Result<std::vector<std::string>> readNames(DIR* dir, std::size_t max, const std::string& path) {
  std::vector<std::string> names;
  while (names.size() < max) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. The
    // end leaves errno unchanged, so a stale value would look like a failure.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return Fail(SystemError("read directory " + path, errno, ErrorKind::kFile));
      break;
    }
    // Skipped names do not count towards max, so for a max above 0 an empty result means the end,
    // not a batch that held just the two dot entries.
    if (!isDotOrDotDot(entry->d_name)) names.emplace_back(entry->d_name);
  }
  return names;
}

class RealDirectory : public Directory {
 public:
  RealDirectory(DirPtr dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}

  Result<std::vector<std::string>> ReadNames(std::size_t max) override { return readNames(dir_.get(), max, path_); }

 private:
  DirPtr dir_;
  std::string path_;
};

// Removes the entry `name` of the directory `parentFd` with everything below it; `path` names
// the entry in errors. Every level is opened relative to its parent with O_NOFOLLOW, so a
// symbolic link (or one swapped in while we work) is unlinked, never entered.
Status removeTree(int parentFd, const char* name, const std::string& path) {
  // Trying the unlink first settles files and links in one call, without a stat whose answer could
  // be outdated by the time it is used.
  if (::unlinkat(parentFd, name, 0) == 0) return {};
  const int unlinkErr = errno;
  if (unlinkErr == ENOENT) return {};
  // Linux answers EISDIR for a directory; some file systems answer EPERM.
  if (unlinkErr != EISDIR && unlinkErr != EPERM)
    return Fail(SystemError("remove " + path, unlinkErr, ErrorKind::kFile));

  int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int openErr = errno;
    if (openErr == ENOENT) return {};
    // Not a directory after all, so the unlink failure stands.
    if (openErr == ENOTDIR || openErr == ELOOP) return Fail(SystemError("remove " + path, unlinkErr, ErrorKind::kFile));
    return Fail(SystemError("open " + path, openErr, ErrorKind::kFile));
  }
  auto dir = openDirectoryStream(fd, path);
  if (!dir) return Fail(dir.error());
  // Names are read in full before removing any, so the listing never sees its own removals.
  auto children = readNames(dir->get(), static_cast<std::size_t>(-1), path);
  if (!children) return Fail(children.error());
  // Each level keeps its directory open while its children are removed, so the number of
  // descriptors in use grows with the depth of the tree.
  for (const std::string& child : *children) {
    if (auto removed = removeTree(::dirfd(dir->get()), child.c_str(), path + "/" + child); !removed) return removed;
  }
  dir->reset();
  // An entry added after the listing makes this fail because the directory is not empty; that is
  // reported, not retried.
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return Fail(SystemError("remove " + path, errno, ErrorKind::kFile));
}

}  // namespace

// A close error is lost here, so a caller that needs it must call Close itself.
File::~File() { (void)Close(); }

// Leaving -1 behind keeps the moved-from file's destructor from closing the descriptor now owned
// here.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Status File::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail(SystemError("write " + path_, EBADF, ErrorKind::kFile));
  // If 10 bytes are given and write takes 4, the loop goes round with the remaining 6. Empty input
  // on an open file makes no system call.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write " + path_, errno, ErrorKind::kFile));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status File::Close() {
  if (fd_ < 0) return {};
  // On Linux the descriptor is released even when close fails, so it is never retried.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return Fail(SystemError("close " + path_, errno, ErrorKind::kFile));
  return {};
}

bool FileInfo::isDirectory() const { return S_ISDIR(mode); }

Result<std::optional<FileInfo>> RealFileSystem::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // stat follows links, so a link whose target is gone also counts as not existing.
    if (errno == ENOENT) return std::optional<FileInfo>();
    return Fail(SystemError("stat " + path, errno, ErrorKind::kFile));
  }
  return std::optional<FileInfo>(FileInfo{st.st_mode, static_cast<std::int64_t>(st.st_size)});
}

Status RealFileSystem::MakeDirectories(const std::string& path, mode_t mode) {
  auto made = common::MakeDirectories(path, mode);
  if (!made) return Fail(WithKind(made.error(), ErrorKind::kFile));
  return {};
}

Result<bool> RealFileSystem::MakeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // EEXIST does not tell what holds the name: it may be a file or a link as well as a directory.
  if (errno == EEXIST) return false;
  return Fail(SystemError("mkdir " + path, errno, ErrorKind::kFile));
}

Result<File> RealFileSystem::OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SystemError("open " + path, errno, ErrorKind::kFile));
  return File(fd, path);
}

Result<std::string> RealFileSystem::ReadFile(const std::string& path) {
  return common::ReadWholeFile(path, ErrorKind::kFile);
}

Status RealFileSystem::Sync(File& file) {
  if (!file.isOpen()) return Fail(SystemError("sync " + file.path(), EBADF, ErrorKind::kFile));
  if (::fsync(file.fd()) != 0) return Fail(SystemError("sync " + file.path(), errno, ErrorKind::kFile));
  return {};
}

Status RealFileSystem::SyncDirectory(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(SystemError("open " + path, errno, ErrorKind::kFile));
  if (::fsync(dir.get()) != 0) return Fail(SystemError("sync " + path, errno, ErrorKind::kFile));
  return {};
}

Result<std::unique_ptr<Directory>> RealFileSystem::OpenDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + path, errno, ErrorKind::kFile));
  auto dir = openDirectoryStream(fd, path);
  if (!dir) return Fail(dir.error());
  return std::unique_ptr<Directory>(std::make_unique<RealDirectory>(std::move(*dir), path));
}

// AT_FDCWD resolves a relative path against the working directory. Links in the leading components
// of the path are followed; only the last component is kept from being followed.
Status RealFileSystem::RemoveAll(const std::string& path) { return removeTree(AT_FDCWD, path.c_str(), path); }

namespace {
// constinit has the object ready before any dynamic initialisation, so Real may be used from other
// static initialisers.
constinit RealFileSystem realFileSystem;
}  // namespace

RealFileSystem& Real() { return realFileSystem; }

}  // namespace kestrane::files
