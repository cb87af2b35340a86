// Reading column values of the store's rows into record fields: the database's UTC date-time
// text as an instant in the local zone. Used by the task and process queries; any thread.
#pragma once

#include <optional>

#include "common/error.h"
#include "common/time.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

// The DATETIME column as a local instant; nothing for NULL; an error naming the column when the
// text is not a date-time.
[[nodiscard]] Result<std::optional<common::Instant>> ColumnTime(const Statement& stmt, int column, const char* name);

}  // namespace kestrane::storage
