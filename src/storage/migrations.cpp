/*
 * Brings a database's schema to the form this build expects. RunMigrations reads the ids recorded
 * in schema_migrations, compares them with the list it is given and hands the missing ones to
 * applyOne in id order. applyOne runs a migration's SQL and writes its record in one transaction,
 * so a recorded id means that its statements were carried out. CreateReadIndexes stands apart from
 * that record: it relies on IF NOT EXISTS and needs the tables that the migrations make.
 */
#include "storage/migrations.h"

#include <algorithm>
#include <set>

namespace kestrane::storage {
namespace {

constexpr const char* kDropTasks = "DROP TABLE IF EXISTS tasks";
constexpr const char* kDropProcesses = "DROP TABLE IF EXISTS processes";

constexpr const char* kCreateSchema = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  requestor_id VARCHAR(255) NOT NULL,
  description TEXT NOT NULL,
  cmd TEXT NOT NULL,
  env TEXT,
  timeout INTEGER DEFAULT 0 NOT NULL,
  concurrency_rules TEXT,
  status VARCHAR(50) NOT NULL,
  created DATETIME NOT NULL,
  updated DATETIME NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tasks_requestor_id ON tasks (requestor_id);
CREATE INDEX IF NOT EXISTS idx_tasks_created ON tasks (created);
CREATE INDEX IF NOT EXISTS idx_tasks_updated ON tasks (updated);
CREATE INDEX IF NOT EXISTS idx_tasks_status_updated ON tasks (status, updated);
CREATE TABLE IF NOT EXISTS processes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL,
  started DATETIME,
  completed DATETIME,
  status VARCHAR(50) NOT NULL,
  FOREIGN KEY (task_id) REFERENCES tasks (id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_processes_task_id ON processes (task_id);
CREATE INDEX IF NOT EXISTS idx_processes_started ON processes (started);
CREATE INDEX IF NOT EXISTS idx_processes_completed ON processes (completed);
)sql";

// "status = ? ORDER BY id" is the claiming pass's read of waiting and active tasks and the probe's
// read of started processes; (status, updated) cannot serve its order.
constexpr const char* kCreateReadIndexes =
    "CREATE INDEX IF NOT EXISTS idx_tasks_status_id ON tasks (status, id);"
    "CREATE INDEX IF NOT EXISTS idx_processes_status_id ON processes (status, id)";

constexpr const char* kCreateRecordTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (id TEXT NOT NULL PRIMARY KEY, applied_at DATETIME NOT NULL)";

Result<std::set<std::string>> recordedIds(Connection& db) {
  auto stmt = db.Prepare("SELECT id FROM schema_migrations ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  std::set<std::string> ids;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    ids.insert(stmt->ColumnBytes(0));
  }
}

// The deferral of foreign key checks lasts only until the current transaction ends, so it is
// switched on inside each one. The record is written last, after every statement has succeeded.
Status applyOne(Connection& db, const Migration& migration) {
  Status applied = InTransaction(db, [&]() -> Status {
    // An older schema generation may hold rows whose foreign keys only resolve once every table
    // of the migration is gone; checking them at commit lets the drops run in any order.
    if (auto deferred = db.Exec("PRAGMA defer_foreign_keys = ON"); !deferred) return deferred;
    // One entry may hold several statements, as kCreateSchema does.
    for (const auto& statement : migration.up) {
      if (auto done = db.Exec(statement); !done) return done;
    }
    auto record = db.Prepare("INSERT INTO schema_migrations (id, applied_at) VALUES (?, DATETIME('now'))");
    if (!record) return std::unexpected(record.error());
    record->BindText(1, migration.id);
    return record->Run();
  });
  if (!applied) {
    return std::unexpected(
        Error{"migration " + migration.id + " failed: " + applied.error().message, ErrorKind::kStorage});
  }
  return {};
}

}  // namespace

// An id is what a database remembers of a migration. Changing the SQL under a recorded id has no
// effect on that database, and changing the id itself makes RunMigrations refuse it as unknown.
const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> migrations = {
      {"0000 [18.0.36] Drop the previous version of the schema", {kDropTasks, kDropProcesses}},
      {"0001 [18.0.36] Create a new schema", {kCreateSchema}},
  };
  return migrations;
}

Result<std::vector<std::string>> RunMigrations(Connection& db, const std::vector<Migration>& migrations) {
  if (auto created = db.Exec(kCreateRecordTable); !created) return std::unexpected(created.error());
  auto recorded = recordedIds(db);
  if (!recorded) return std::unexpected(recorded.error());

  std::set<std::string> known;
  for (const auto& m : migrations) known.insert(m.id);
  // Checked before any migration runs: a database that records a third id beside these two is
  // refused with its tables untouched.
  for (const auto& id : *recorded) {
    if (!known.contains(id)) return Fail("unknown migration in database: {}", id);
  }

  std::vector<const Migration*> pending;
  for (const auto& m : migrations) {
    if (!recorded->contains(m.id)) pending.push_back(&m);
  }
  // Ids compare as text, so their leading numbers need equal width: "0010" sorts after "0009", but
  // "10" would sort before "9".
  std::sort(pending.begin(), pending.end(), [](const Migration* a, const Migration* b) { return a->id < b->id; });

  std::vector<std::string> applied;
  // Each migration commits by itself. If the second of two fails, the first stays recorded and the
  // next start resumes with the second.
  for (const Migration* m : pending) {
    if (auto done = applyOne(db, *m); !done) return std::unexpected(done.error());
    applied.push_back(m->id);
  }
  return applied;
}

Status CreateReadIndexes(Connection& db) { return db.Exec(kCreateReadIndexes); }

}  // namespace kestrane::storage
