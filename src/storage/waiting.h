// Why a waiting task ("new" or "retriable_failure") is not running now, computed when asked
// from what a claiming pass would see: claiming paused, the claiming window (the total limit
// of tasks examined per pass, oldest first), or a concurrency rule at its limit. Called by the
// event timeline's handler; any thread (reads on a reading connection).
#pragma once

#include <string>

#include "common/error.h"
#include "config/config.h"
#include "models/task.h"

namespace kestrane::storage {

class Storage;

// The reason in one sentence; for a task that is not waiting, an empty text.
[[nodiscard]] Result<std::string> WhyWaiting(Storage& store, const models::Task& task,
                                             const config::ConcurrencySection& concurrency);

}  // namespace kestrane::storage
