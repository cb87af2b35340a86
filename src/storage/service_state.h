// The service's own state in the task database: whether claiming is paused (kept across
// restarts), and the store's health probe. The table lives beside the migrations, created on
// every start the way the read indexes are, so the migration ids stay as every build knows
// them. Any thread: every call goes through the store's connections.
#pragma once

#include "common/error.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

class Storage;

// Creates the service_state table when missing. Run after the migrations on every start.
[[nodiscard]] Status CreateServiceStateTable(Connection& db);

// Whether claiming is paused, read on `db` (inside a claiming pass's transaction).
[[nodiscard]] Result<bool> IsClaimingPaused(Connection& db);

// Whether claiming is paused, read on a reading connection.
[[nodiscard]] Result<bool> ClaimingPaused(Storage& store);

// Pauses or resumes claiming; returns whether the state changed. A claiming pass in progress
// ends before the change is written, so none starts claiming after a pause has returned.
[[nodiscard]] Result<bool> SetClaimingPaused(Storage& store, bool paused);

// The store's health: a write (the probe's row, in a transaction of its own) then a read on a
// reading connection. Returns whether claiming is paused, as that read found it.
[[nodiscard]] Result<bool> ProbeStore(Storage& store);

}  // namespace kestrane::storage
