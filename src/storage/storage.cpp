#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/directories.h"
#include "common/unique_fd.h"
#include "logger/logger.h"
#include "storage/change_feed.h"
#include "storage/events.h"
#include "storage/migrations.h"
#include "storage/service_state.h"
#include "storage/task_lists.h"

namespace kestrane::storage {

Status Storage::openConnection() {
  struct stat st {};
  if (::stat(config_.Filename.c_str(), &st) != 0) {
    logger::Debug("Creating new SQLite DB ({})", config_.Filename);
    UniqueFd fd(::open(config_.Filename.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(SystemError("open " + config_.Filename, errno, ErrorKind::kStorage));
  }
  auto connection = Connection::Open(config_.Filename);
  if (!connection) return std::unexpected(connection.error());
  {
    MutexLock lock(mutex_);
    connection_ = std::move(*connection);
    configured_ = false;
  }
  MutexLock lock(readersMutex_);
  readable_ = true;
  return {};
}

Result<Connection> Storage::takeReader() {
  {
    MutexLock lock(readersMutex_);
    if (!readable_) return std::unexpected(NotOpenError());
    if (!idleReaders_.empty()) {
      Connection reader = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return reader;
    }
  }
  auto reader = Connection::Open(config_.Filename);
  if (!reader) {
    // The store's file was there when it opened: gone now, it has been moved or removed.
    struct stat st {};
    if (::stat(config_.Filename.c_str(), &st) != 0 && errno == ENOENT)
      return std::unexpected(MovedError(config_.Filename));
    return std::unexpected(reader.error());
  }
  // query_only keeps a reader from ever writing, whatever its caller runs.
  if (auto ready = reader->Exec("PRAGMA query_only = ON; PRAGMA busy_timeout = 5000"); !ready) {
    return std::unexpected(ready.error());
  }
  return reader;
}

void Storage::giveBack(Connection reader) {
  MutexLock lock(readersMutex_);
  if (readable_ && idleReaders_.size() < kIdleReaders) idleReaders_.push_back(std::move(reader));
}

Status Storage::configure() {
  // SQLite falls back to read-only when the file cannot be opened for writing (a read-only
  // mount, its permissions). The store would then refuse every write for good, even once the
  // file is writable again; refused here, start-up ends and the service manager tries again.
  if (sqlite3_db_readonly(connection_->Handle(), "main") == 1) {
    return Fail(ErrorKind::kStorage, "the database file {} can only be opened read-only", config_.Filename);
  }
  // foreign_keys is needed for the cascade from tasks to processes; WAL lets readers of other
  // processes (backups, the sqlite3 shell) work beside the service.
  if (auto done = connection_->Exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000");
      !done) {
    return done;
  }
  collector_.Watch(*connection_);
  configured_ = true;
  return {};
}

void Storage::YieldToWaitingWriters() {
  if (WaitingWriters() == 0) return;
  MutexLock lock(mutex_);
  // Counted with the mutex held: those still blocked on it now, each of whom takes one turn.
  const std::uint64_t served = turns_ + WaitingWriters();
  yielding_ = true;
  turnTaken_.wait(lock, [&]() REQUIRES(mutex_) { return turns_ >= served; });
  yielding_ = false;
}

Result<std::vector<std::string>> Storage::ApplyMigrations() {
  return Run([](Connection& db) -> Result<std::vector<std::string>> {
    auto applied = RunMigrations(db, Migrations());
    if (!applied) return applied;
    if (auto indexed = CreateReadIndexes(db); !indexed) return std::unexpected(indexed.error());
    if (auto created = CreateServiceStateTable(db); !created) return std::unexpected(created.error());
    if (auto created = CreateEventTables(db); !created) return std::unexpected(created.error());
    if (auto listed = CreateListIndexes(db); !listed) return std::unexpected(listed.error());
    if (auto fed = CreateChangeFeed(db); !fed) return std::unexpected(fed.error());
    return applied;
  });
}

Status Storage::Close() {
  std::vector<Connection> readers;
  {
    MutexLock lock(readersMutex_);
    readable_ = false;
    readers.swap(idleReaders_);
  }
  readers.clear();
  MutexLock lock(mutex_);
  if (!connection_) return {};
  Status closed = connection_->Close();
  connection_.reset();
  return closed;
}

Result<std::unique_ptr<Storage>> NewStorage(const std::string& filename) {
  auto storage = std::make_unique<Storage>(StorageConfig{filename});
  if (auto opened = storage->openConnection(); !opened) return std::unexpected(opened.error());
  logger::Debug("Storage connected");
  return storage;
}

Error NotOpenError() { return Error{"the store is not open", ErrorKind::kStorage}; }

Error MovedError(const std::string& filename) {
  return Error{fmt::format("the database file {} has been moved or removed", filename), ErrorKind::kStorage};
}

std::expected<std::unique_ptr<Storage>, InitFailure> Init(const std::string& dataDir) {
  // A failure here shows up as the failure to create or open the file below.
  (void)common::MakeDirectories(dataDir + "/db", 0750);
  auto storage = NewStorage(dataDir + "/db/db.sqlite3");
  if (!storage) return std::unexpected(InitFailure{InitFailure::Step::kOpen, storage.error()});
  auto applied = (*storage)->ApplyMigrations();
  if (!applied) return std::unexpected(InitFailure{InitFailure::Step::kMigrate, applied.error()});
  if (!applied->empty()) {
    logger::Info("Applied {} migrations:", applied->size());
    for (const auto& id : *applied) logger::Info("Migration: {}", id);
  }
  return std::move(*storage);
}

}  // namespace kestrane::storage
