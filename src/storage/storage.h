// The task database: a Storage over one SQLite connection for writing and a few for reading,
// opened and migrated by Init at start-up (main makes the service's one and hands it to the
// scheduler and the handlers; tests make their own) and closed by Storage::Close at shutdown.
// Every store operation takes the Storage and runs its statements through Storage::Run, which
// holds the writer's mutex, or, when it only reads, Storage::Read on a connection of its own,
// so any thread may call them and reads never wait behind a write.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "storage/create_batcher.h"
#include "storage/sqlite.h"
#include "storage/task_changes.h"

namespace kestrane::storage {

// "the store is not open": what every store operation answers before Init or after Close.
[[nodiscard]] Error NotOpenError();
// What every store operation answers while the database file is not at `filename` any more.
[[nodiscard]] Error MovedError(const std::string& filename);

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
  // After Close every call fails with "the store is not open". While the database file is not
  // at its path (renamed or removed under the running service) every call fails with
  // MovedError: a create answered as stored would live only in a file nobody finds again. Once
  // the file is back at its path, calls work again.
  // Once `work` has committed changes to tasks, TaskChanges' listeners hear of them, after the
  // mutex is released.
  template <typename Work>
  std::invoke_result_t<Work&, Connection&> Run(Work&& work) EXCLUDES(mutex_) {
    ChangedTasks changed;
    auto result = [&]() -> std::invoke_result_t<Work&, Connection&> {
      waitingWriters_.fetch_add(1, std::memory_order_relaxed);
      MutexLock lock(mutex_);
      waitingWriters_.fetch_sub(1, std::memory_order_relaxed);
      tookTurn();
      if (!connection_) return std::unexpected(NotOpenError());
      if (!configured_) {
        if (auto ready = configure(); !ready) return std::unexpected(ready.error());
      }
      if (connection_->FileHasMoved()) return std::unexpected(MovedError(config_.Filename));
      auto done = work(*connection_);
      changed = collector_.Take(*connection_);
      return done;
    }();
    changes_.Publish(changed);
    return result;
  }

  // For work done in many short Runs (the removal of old tasks): returns once every Run that
  // was waiting for the connection when it was called has had its turn, so that creates and
  // status writes go between the steps instead of after the last one (the mutex alone would
  // let the stepping thread take it back before a woken waiter runs). At once when none waits.
  void YieldToWaitingWriters() EXCLUDES(mutex_);
  // Runs waiting for the connection now.
  std::size_t WaitingWriters() const { return waitingWriters_.load(std::memory_order_relaxed); }

  // Runs `work(Connection&)` on a connection of the calling thread's own for the duration,
  // which only reads (query_only): in write-ahead mode it sees every committed transaction and
  // waits for no writer. Rows must be copied out before it returns. After Close every call
  // fails with "the store is not open", and while the database file is away, as Run does.
  template <typename Work>
  std::invoke_result_t<Work&, Connection&> Read(Work&& work) EXCLUDES(readersMutex_) {
    auto reader = takeReader();
    if (!reader) return std::unexpected(reader.error());
    if (reader->FileHasMoved()) return std::unexpected(MovedError(config_.Filename));
    auto result = work(*reader);
    giveBack(std::move(*reader));
    return result;
  }

  // Runs the pending migrations; returns the ids applied now, in ascending order.
  [[nodiscard]] Result<std::vector<std::string>> ApplyMigrations();

  [[nodiscard]] Status Close() EXCLUDES(mutex_);

  // True exactly once per Storage: the first caller compacts the database file.
  [[nodiscard]] bool takeVacuumTurn() { return vacuumPending_.exchange(false); }

  // The group commit of new tasks on this store.
  CreateBatcher& Creates() { return creates_; }

  // The committed changes to tasks, for those who wait for one.
  TaskChanges& Changes() { return changes_; }

 private:
  [[nodiscard]] Status configure() REQUIRES(mutex_);
  // Counts a Run's turn at the connection and wakes a YieldToWaitingWriters waiting for it.
  void tookTurn() REQUIRES(mutex_) {
    ++turns_;
    if (yielding_) turnTaken_.notify_all();
  }
  // An idle reading connection, or a new one when none is idle.
  [[nodiscard]] Result<Connection> takeReader() EXCLUDES(readersMutex_);
  // Keeps the connection for the next reader, unless enough are idle or the store closed.
  void giveBack(Connection reader) EXCLUDES(readersMutex_);
  // Idle reading connections kept beyond the moment's readers.
  static constexpr std::size_t kIdleReaders = 8;

  // Constant after construction.
  const StorageConfig config_;
  std::atomic<bool> vacuumPending_{true};
  CreateBatcher creates_{*this};
  TaskChanges changes_;

  Mutex mutex_;
  std::optional<Connection> connection_ GUARDED_BY(mutex_);
  bool configured_ GUARDED_BY(mutex_) = false;
  TaskChangeCollector collector_ GUARDED_BY(mutex_);
  std::uint64_t turns_ GUARDED_BY(mutex_) = 0;  // Runs that have held the connection
  bool yielding_ GUARDED_BY(mutex_) = false;    // a YieldToWaitingWriters waits for turns_
  std::condition_variable_any turnTaken_;
  std::atomic<std::size_t> waitingWriters_{0};

  Mutex readersMutex_;
  std::vector<Connection> idleReaders_ GUARDED_BY(readersMutex_);
  bool readable_ GUARDED_BY(readersMutex_) = false;  // open: between openConnection and Close
};

// Builds a Storage for `filename` and opens it; logs "Storage connected" at debug level.
[[nodiscard]] Result<std::unique_ptr<Storage>> NewStorage(const std::string& filename);

// Why Init failed: at which step, and the error.
struct InitFailure {
  enum class Step { kOpen, kMigrate } step;
  Error error;
};

// Start-up: creates <dataDir>/db (0750), opens db.sqlite3 and migrates it, logging the applied
// migrations; returns the open store. Returns the failed step and its error (start-up treats
// both as fatal). At shutdown, Storage::Close closes it; later store calls fail with
// NotOpenError.
[[nodiscard]] std::expected<std::unique_ptr<Storage>, InitFailure> Init(const std::string& dataDir);

}  // namespace kestrane::storage
