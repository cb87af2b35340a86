#include "storage/task_counts.h"

#include "models/task.h"
#include "storage/storage.h"

namespace kestrane::storage {

Result<std::map<std::string, std::int64_t>> CountTasksByStatus(Storage& store) {
  return store.Read([](Connection& db) -> Result<std::map<std::string, std::int64_t>> {
    std::map<std::string, std::int64_t> counts;
    for (std::string_view status : models::kTaskStatuses) counts[std::string(status)] = 0;
    // The (status, id) index covers the count, so the table itself is not read.
    auto stmt = db.PrepareCached("SELECT status, count(*) FROM tasks GROUP BY status");
    if (!stmt) return std::unexpected(stmt.error());
    for (;;) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      counts[stmt->ColumnBytes(0)] = stmt->ColumnInt64(1);
    }
    return counts;
  });
}

}  // namespace kestrane::storage
