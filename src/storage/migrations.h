// The schema's migrations and the runner that applies them once each, recording every applied
// id in its own table. Called only through Storage::ApplyMigrations at start-up.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

struct Migration {
  std::string id;
  std::vector<std::string> up;
};

// The migrations of this schema generation, in ascending id order.
const std::vector<Migration>& Migrations();

// Applies every migration of `migrations` whose id is not recorded yet, in ascending id order,
// each in a transaction together with its record. Refuses to run when the record table holds an
// id that `migrations` does not know. Returns the ids applied now.
[[nodiscard]] Result<std::vector<std::string>> RunMigrations(Connection& db, const std::vector<Migration>& migrations);

// Creates, when missing, the indexes that serve the scheduler's reads by status in id order
// (idx_tasks_status_id, idx_processes_status_id). They stay outside the migrations, so the
// recorded ids and schema are the ones every build knows and a build without them still opens
// the database. Run after the migrations on every start.
[[nodiscard]] Status CreateReadIndexes(Connection& db);

}  // namespace kestrane::storage
