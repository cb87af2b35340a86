/*
 * Turns a DATETIME column into an optional instant; NULL is tested before parsing, so an absent
 * time is a success without a value and only unparsable text is an error.
 */
#include "storage/rows.h"

namespace kestrane::storage {

Result<std::optional<common::Instant>> ColumnTime(const Statement& stmt, int column, const char* name) {
  if (stmt.IsNull(column)) return std::optional<common::Instant>();
  auto parsed = common::ParseDatabaseTime(stmt.ColumnBytes(column));
  if (!parsed) {
    return Fail(ErrorKind::kStorage, "column {} (\"{}\") holds no valid time: {}", column, name,
                parsed.error().message);
  }
  return std::optional<common::Instant>(*parsed);
}

}  // namespace kestrane::storage
