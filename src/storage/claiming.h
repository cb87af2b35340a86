// Claiming: choosing which waiting tasks may start now under the concurrency rules, oldest
// first, and releasing tasks a previous run left claimed. Called only by the scheduler's task
// loop, one pass at a time; each pass runs as one transaction on the store's connection, so
// status writes of other threads land wholly before or after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "models/task.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

// The task's tags in stored order with "__TOTAL__" appended.
std::vector<std::string> getEffectiveConcurrencyRules(const models::Task& task);

// The effective tags of every task, concatenated in task order.
std::vector<std::string> getConcurrencyRules(const std::vector<models::Task>& tasks);

// Reads the waiting tasks ("new", "retriable_failure"; at most Limits.Total when positive),
// admits those the rules allow, marks them "claimed" and returns them in ascending id order,
// still carrying the status they were read with.
[[nodiscard]] Result<std::vector<models::Task>> ClaimTasks(const config::ConcurrencySection& concurrency);

// The candidates that Allows admits, each admitted one counting as active for the next.
// Reads the active tasks ("claimed", "processing") on `db`.
[[nodiscard]] Result<std::vector<models::Task>> filterConcurrentTasks(Connection& db,
                                                                      const std::vector<models::Task>& candidates,
                                                                      const config::ConcurrencySection& concurrency);

// Tasks left "claimed" by an earlier run: their unfinished processes become "stopped" and the
// tasks "retriable_failure". Returns how many tasks were released.
[[nodiscard]] Result<std::int64_t> RetryClaimedTasks();

}  // namespace kestrane::storage
