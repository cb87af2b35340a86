// The one whole-file reader: the content of a file read with O_CLOEXEC, bounded in size so a
// path naming an endless device cannot exhaust memory. Used by the configuration and the
// runtime files. Any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "common/error.h"

namespace kestrane::common {

// The whole content of `path`. Errors read "open <path>: <reason>", "read <path>: <reason>"
// (with `errnum` set) or "read <path>: file is larger than <limit> bytes", of kind `kind`.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path, ErrorKind kind = ErrorKind::kSystem,
                                                std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace kestrane::common
