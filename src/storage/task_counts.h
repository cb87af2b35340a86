// Counting the stored tasks by status, for the metrics scrape. Reads on a reading connection
// of the store (it never waits for a writer); any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/error.h"

namespace kestrane::storage {

class Storage;

// Status text -> number of tasks; every status of the task life cycle is present, with 0
// when no task has it.
[[nodiscard]] Result<std::map<std::string, std::int64_t>> CountTasksByStatus(Storage& store);

}  // namespace kestrane::storage
