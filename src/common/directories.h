// Creating a directory with its missing parents and a given mode, like `mkdir -p`.
// Any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace kestrane::common {

// Creates `path` and every missing parent with `mode` (subject to the umask). An existing
// directory is success; an existing non-directory is an error ("mkdir <path>: not a directory").
[[nodiscard]] Status MakeDirectories(const std::string& path, mode_t mode);

}  // namespace kestrane::common
