/*
 * Wraps SQLite handles so that each has one owner and failures come back as Error values. A
 * Statement from Prepare is finalized when it ends, while one from PrepareCached carries its map
 * entry with it and hands it back to the connection's cache. Bind failures wait in the statement
 * until Step, which Run also goes through. Statements must end before their connection does, since
 * a cached one writes to that connection's map.
 */
#include "storage/sqlite.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

namespace kestrane::storage {

Error SqliteError(sqlite3* db, int code) {
  // Without a handle only the code's generic text is available, as after a close.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error{message != nullptr ? message : sqlite3_errstr(code), ErrorKind::kStorage};
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes first, while its own cache pointer and entry are still in
    // place to return it.
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    bindError_ = other.bindError_;
    cache_ = std::exchange(other.cache_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Statement::release() {
  if (cache_ == nullptr) {
    // A moved-from statement arrives here with a null handle, which sqlite3_finalize accepts as a
    // no-op.
    sqlite3_finalize(std::exchange(stmt_, nullptr));
    return;
  }
  // Reset ends the statement's read of the database, so a kept statement holds no snapshot.
  sqlite3_reset(stmt_);
  // A reset alone keeps the bound values, so they are cleared for the next user of the same text.
  sqlite3_clear_bindings(stmt_);
  stmt_ = nullptr;
  auto returned = std::exchange(cache_, nullptr)->insert(std::move(entry_));
  // Another statement of the same text came back first: this one is not needed.
  if (!returned.inserted) sqlite3_finalize(returned.node.mapped());
}

Result<bool> Statement::Step() {
  if (bindError_ != SQLITE_OK)
    return std::unexpected(
        Error{fmt::format("binding a parameter failed: {}", sqlite3_errstr(bindError_)), ErrorKind::kStorage});
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(SqliteError(db_, rc));
}

Status Statement::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // Without this, a bind that failed before the reset would also fail the next run.
  bindError_ = SQLITE_OK;
}

std::string Statement::ColumnBytes(int column) const {
  // The pointer is fetched before the size, the order SQLite advises, since fetching may convert
  // the value. NULL and zero-length content both give an empty string; ColumnOptionalBytes tells
  // them apart.
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::ColumnOptionalBytes(int column) const {
  if (IsNull(column)) return std::nullopt;
  return ColumnBytes(column);
}

Result<Connection> Connection::Open(const std::string& filename) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The message is copied from it
    // before the close frees it.
    Error error = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(error);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    (void)Close();
    // Close has already finalized this connection's own cached statements, so its old cache can be
    // replaced.
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  // SQLite takes the length as an int, so a longer text would be cut by the cast below.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(Error{"statement text too long", ErrorKind::kStorage});
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError(db_, rc));
  return Statement(db_, stmt);
}

Result<Statement> Connection::PrepareCached(std::string_view sql) {
  // Extracting the entry gives this caller sole use of the statement. A second request for the
  // same text meanwhile compiles another, and release keeps whichever comes back first.
  if (auto kept = cache_->find(sql); kept != cache_->end()) return Statement(db_, cache_.get(), cache_->extract(kept));
  if (cache_->size() >= kCachedStatements || sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    // With the cache full, the statement is an ordinary one, finalized after use.
    return Prepare(sql);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError(db_, rc));
  // A map node can only be obtained by extracting it from a map, so a temporary one builds it. The
  // entry first reaches the real cache when the Statement is released.
  StatementCache staging;
  staging.emplace(std::string(sql), stmt);
  return Statement(db_, cache_.get(), staging.extract(staging.begin()));
}

Status Connection::Exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The text is copied before sqlite3_free releases SQLite's buffer. Statements ahead of the
    // failing one have already run.
    Error error{message != nullptr ? message : sqlite3_errstr(rc), ErrorKind::kStorage};
    sqlite3_free(message);
    return std::unexpected(error);
  }
  return {};
}

Status Connection::ExecCached(std::string_view sql) {
  auto stmt = PrepareCached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->Run();
}

void Connection::finalizeCached() {
  // A moved-from connection has no cache.
  if (!cache_) return;
  for (auto& [sql, stmt] : *cache_) sqlite3_finalize(stmt);
  cache_->clear();
}

bool Connection::FileHasMoved() const {
  int moved = 0;
  // A VFS that cannot tell answers an error: taken as not moved.
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

Status Connection::Close() {
  // Cached statements go first: sqlite3_close_v2 keeps a connection alive until its last statement
  // is finalized.
  finalizeCached();
  if (db_ == nullptr) return {};
  int rc = sqlite3_close_v2(db_);
  // Clearing the handle makes a second Close, such as the destructor's after an explicit one, do
  // nothing.
  db_ = nullptr;
  if (rc != SQLITE_OK) return std::unexpected(SqliteError(nullptr, rc));
  return {};
}

}  // namespace kestrane::storage
