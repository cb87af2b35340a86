/*
 * Makes a directory by recursing up to the nearest ancestor that exists, then creating each
 * missing level on the way back down.
 */
#include "common/directories.h"

#include <sys/stat.h>

#include <cerrno>

namespace kestrane::common {

Status MakeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SystemError("mkdir " + path, ENOTDIR));
  }
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  // For "/a/b//" the trailing slashes are skipped and the parent is "/a". A slash at index 0 ends
  // the recursion, as the root exists.
  std::string::size_type slash = path.find_last_of('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirectories(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another thread or process may have created it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SystemError("mkdir " + path, err));
  }
  return {};
}

}  // namespace kestrane::common
