/*
 * Keeps named values in one key-value table, where the claiming flag and the health probe each own
 * a row. Both rows are written by upserts, which create them on first use, so no setup beyond the
 * table is needed. Writes go through store.Run and plain reads through store.Read; the table must
 * exist before either.
 */
#include "storage/service_state.h"

#include "storage/storage.h"

namespace kestrane::storage {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS service_state ("
    "name TEXT PRIMARY KEY NOT NULL, "
    "value TEXT NOT NULL, "
    "updated DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP)";

constexpr std::string_view kClaiming = "claiming";
constexpr std::string_view kPaused = "paused";
constexpr std::string_view kRunning = "running";
constexpr std::string_view kHealthProbe = "health_probe";

}  // namespace

Status CreateServiceStateTable(Connection& db) { return db.Exec(kCreateTable); }

Result<bool> IsClaimingPaused(Connection& db) {
  auto stmt = db.PrepareCached("SELECT value FROM service_state WHERE name = ?");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->BindText(1, kClaiming);
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  // A missing row reads as not paused, and so does any value other than "paused". The row is
  // tested first because a column can be read only while a row is ready.
  return *row && stmt->ColumnBytes(0) == kPaused;
}

Result<bool> ClaimingPaused(Storage& store) {
  return store.Read([](Connection& db) { return IsClaimingPaused(db); });
}

Result<bool> SetClaimingPaused(Storage& store, bool paused) {
  return store.Run([&](Connection& db) {
    return InTransaction(
        db,
        [&]() -> Result<bool> {
          auto was = IsClaimingPaused(db);
          if (!was) return std::unexpected(was.error());
          // This false is a successful result, so InTransaction commits with nothing written and
          // `updated` keeps the time of the last real change. Pausing twice returns true, then
          // false.
          if (*was == paused) return false;
          auto stmt = db.PrepareCached(
              "INSERT INTO service_state (name, value) VALUES (?, ?) "
              "ON CONFLICT (name) DO UPDATE SET value = excluded.value, updated = CURRENT_TIMESTAMP");
          if (!stmt) return std::unexpected(stmt.error());
          stmt->BindText(1, kClaiming);
          stmt->BindText(2, paused ? kPaused : kRunning);
          // An error returned here makes InTransaction roll back, so the old state stays.
          if (auto done = stmt->Run(); !done) return std::unexpected(done.error());
          return true;
        },
        kBeginImmediate);
  });
}

Result<bool> ProbeStore(Storage& store) {
  auto written = store.Run([](Connection& db) -> Status {
    // The first probe inserts the row and later ones only refresh `updated`, so the table does not
    // grow while each probe still has to write.
    auto stmt = db.PrepareCached(
        "INSERT INTO service_state (name, value) VALUES (?, 'ok') "
        "ON CONFLICT (name) DO UPDATE SET updated = CURRENT_TIMESTAMP");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->BindText(1, kHealthProbe);
    return stmt->Run();
  });
  // A failed write ends the probe with its error; the read is not tried.
  if (!written) return std::unexpected(written.error());
  return ClaimingPaused(store);
}

}  // namespace kestrane::storage
