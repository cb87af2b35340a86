// Removal of old tasks: deletes tasks whose last status change is older than the retention of
// their status group (their processes go with them through the foreign key's cascade), and
// compacts the database once per run of the service. Called by the garbage collector only.
#pragma once

#include <cstdint>

#include "common/duration.h"
#include "common/error.h"
#include "storage/query.h"

namespace kestrane::storage {

class Storage;

// "updated <= DATETIME('now', ?)" with "-<whole seconds> seconds" bound.
Condition exprUpdatedBefore(common::Duration retention);

// Deletes "success" tasks older than `successful`, "failure" tasks older than `failed`, and
// waiting or running tasks older than `incomplete`; returns the number of tasks deleted. The
// first successful call of the process also runs VACUUM.
[[nodiscard]] Result<std::int64_t> CleanOldTasks(Storage& store, common::Duration successful, common::Duration failed,
                                                 common::Duration incomplete);

}  // namespace kestrane::storage
