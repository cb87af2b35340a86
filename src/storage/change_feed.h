// The feed of changes: every task's creation, each status change of the task and of its tries,
// and its removal, one row each in the table `changes`, whose id is the change's cursor. The
// rows are written by triggers in the statement (so the transaction) of the change itself, and
// the store has one writing connection, so cursors ascend in commit order and survive any
// restart; an id taken by a transaction that rolled back is never seen. A removed task's rows
// stay, with a "removed" row of its own, until every task that existed when they were written
// is gone too; only then are they pruned, oldest first, so the kept rows are always every
// change after one cursor (the oldest available). The table and its triggers are created
// beside the migrations on every start; any thread reads (through the store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

class Storage;

// Creates the changes table when missing and (again) its triggers. Run after the migrations on
// every start, after the tag index (a removal reads it).
[[nodiscard]] Status CreateChangeFeed(Connection& db);

struct Change {
  std::int64_t cursor = 0;
  std::int64_t taskId = 0;
  // "created", "status" (the task's status changed), "retry_requested" (a failed or stopped
  // task is to run again), "try" (a try was created or its status changed), "removed".
  std::string kind;
  std::string status;                        // the task's status after the change (before it, for "removed")
  std::optional<std::int64_t> processId;     // for "try"
  std::optional<std::string> processStatus;  // for "try": the try's status after the change
  std::string time;                          // UTC, "YYYY-MM-DDTHH:MM:SS.sssZ"
};

struct ChangeQuery {
  // The cursor to read after; nothing: the newest change (what a watcher that starts now has
  // seen, so it reads nothing yet).
  std::optional<std::int64_t> after{};
  std::int64_t limit = 1000;
  std::vector<std::string> statuses{};  // changes whose status is one of them; empty: any
  // Changes of tasks carrying this tag. A task's tags go with its row, so once it is removed
  // only its "removed" change still matches.
  std::optional<std::string> tag{};
};

// Rows examined by one read beyond which it stops even though fewer than `limit` matched, so a
// filter that matches little costs a bounded read; the cursor it answers still moves on.
inline constexpr std::int64_t kChangeScanRows = 10000;

struct ChangeRead {
  // When the cursor asked for is older than the oldest still available (or newer than the
  // newest: a store other than the one it came from), nothing is read and this is set.
  bool expired = false;
  std::int64_t oldest = 0;  // the oldest cursor still available
  std::int64_t newest = 0;  // the newest cursor committed when it was read
  std::vector<Change> changes;
  // The cursor to read after next: the last change answered, or, when fewer than `limit`
  // matched, the last row examined.
  std::int64_t cursor = 0;
};

// The matching changes after the query's cursor, in commit order, read from one snapshot.
[[nodiscard]] Result<ChangeRead> ReadChanges(Storage& store, const ChangeQuery& query);

}  // namespace kestrane::storage
