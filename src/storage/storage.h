// The task database: the process-wide handle `s` over one SQLite connection, opened and
// migrated by Init at start-up and closed by Close at shutdown. Every store operation runs
// its statements through Storage::Run, which holds the one mutex, so any thread may call them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "storage/sqlite.h"

namespace kestrane::storage {

struct StorageConfig {
  std::string Filename;
};

class Storage {
 public:
  explicit Storage(StorageConfig config) : config_(std::move(config)) {}

  const StorageConfig& config() const { return config_; }

  // Creates the database file when missing (mode 0600) and opens the handle. Like a pool, the
  // connection's settings (foreign keys, write-ahead journal) are applied by its first use.
  [[nodiscard]] Status openConnection();

  // Runs `work(Connection&)` with the connection held exclusively; `work` returns a Result.
  // Rows must be copied out before it returns.
  template <typename Work>
  auto Run(Work&& work) -> decltype(work(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    if (!connection_) return std::unexpected(Error{"sql: database is closed", "sqlite3.Error"});
    if (!configured_) {
      if (auto ready = configure(); !ready) return std::unexpected(ready.error());
    }
    return work(*connection_);
  }

  // Runs the pending migrations; returns the ids applied now, in ascending order.
  [[nodiscard]] Result<std::vector<std::string>> ApplyMigrations();

  [[nodiscard]] Status Close();

  // True exactly once per Storage: the first caller compacts the database file.
  bool takeVacuumTurn() { return vacuumPending_.exchange(false); }

 private:
  Status configure();

  const StorageConfig config_;
  std::mutex mutex_;
  std::optional<Connection> connection_;  // guarded by mutex_
  bool configured_ = false;               // guarded by mutex_
  std::atomic<bool> vacuumPending_{true};
};

// The process-wide database handle, set by Init (main thread, start-up) and dropped by Close.
extern std::unique_ptr<Storage> s;

// Builds a Storage for `filename` and opens it; logs "Storage connected" at debug level.
[[nodiscard]] Result<std::unique_ptr<Storage>> NewStorage(const std::string& filename);

// Start-up: creates <dataDir>/db (0750), opens db.sqlite3 into `s` and migrates it, logging the
// applied migrations. Failures are fatal ("Failed to open DB: ...", "Failed to update DB schema: ...").
void Init(const std::string& dataDir);

// Shutdown: closes `s`.
Status Close();

}  // namespace kestrane::storage
