/*
 * Reads a file in chunks until end of file and applies the size limit to the bytes actually read,
 * not to the size the file reports.
 */
#include "common/file_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace kestrane::common {

Result<std::string> ReadWholeFile(const std::string& path, ErrorKind kind, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SystemError("open " + path, errno, kind));
  std::string content;
  struct stat st {};
  // The reported size only saves reallocations; a failed fstat or a size of 0 does not stop the
  // read.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0 && static_cast<std::size_t>(st.st_size) <= limit) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read " + path, errno, kind));
    }
    if (n == 0) return content;
    // The content never exceeds limit, so the subtraction cannot wrap. A file of exactly limit
    // bytes passes.
    if (static_cast<std::size_t>(n) > limit - content.size()) {
      return Fail(kind, "read {}: file is larger than {} bytes", path, limit);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace kestrane::common
