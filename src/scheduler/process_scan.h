// Finds running processes by the words of their command lines, in a process table laid out as
// /proc is: how the restart finds the unit starts that a killed earlier run left behind
// (ToolProcessRunner). Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace kestrane::scheduler {

// The ids of the processes under `table` (one directory per process, named by its id, holding
// its NUL-separated `cmdline`) whose command line holds `flag` directly followed by `value`, and
// a word that contains `alsoNamed`. Processes come and go during the scan: one whose command
// line cannot be read any more has ended and is not listed; a table that cannot be read lists
// none.
[[nodiscard]] std::vector<pid_t> ProcessesWithArguments(const std::filesystem::path& table, std::string_view flag,
                                                        std::string_view value, std::string_view alsoNamed);

}  // namespace kestrane::scheduler
