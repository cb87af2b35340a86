// RAII over SQLite's C handles: one connection and its prepared statements, with failures
// turned into Error values of kind "storage error". Not thread-safe by itself: the store's mutex
// (storage.h) serialises every use of a Connection.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"

namespace kestrane::storage {

// The error of the connection's last failed call, with SQLite's own message.
[[nodiscard]] Error SqliteError(sqlite3* db, int code);

// Prepared statements kept by a connection for reuse, keyed by their SQL text. A statement in
// use is taken out of the map and put back, reset, when it is done.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using StatementCache = std::unordered_map<std::string, sqlite3_stmt*, StringHash, std::equal_to<>>;

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  // A statement of `cache`, taken out of it with its entry; given back when destroyed.
  Statement(sqlite3* db, StatementCache* cache, StatementCache::node_type entry)
      : db_(db), stmt_(entry.mapped()), bindError_(SQLITE_OK), cache_(cache), entry_(std::move(entry)) {}
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        bindError_(other.bindError_),
        cache_(std::exchange(other.cache_, nullptr)),
        entry_(std::move(other.entry_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { release(); }

  // Parameters are numbered from 1, as in SQLite. A failed bind (a value too big, an index
  // out of range) is kept and reported by the next Step or Run, so a statement never runs
  // with a parameter missing.
  void BindInt64(int index, std::int64_t value) { keep(sqlite3_bind_int64(stmt_, index, value)); }
  void BindText(int index, std::string_view value) {
    keep(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void BindBlob(int index, std::string_view value) {
    keep(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
  }
  void BindNull(int index) { keep(sqlite3_bind_null(stmt_, index)); }

  // True when a row is ready, false when the statement is done.
  [[nodiscard]] Result<bool> Step();
  // Steps a statement that yields no rows to completion.
  [[nodiscard]] Status Run();
  // Makes the statement ready to run again, with every parameter unbound.
  void Reset();

  // Columns are numbered from 0, as in SQLite.
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  std::int64_t ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }
  // Text or BLOB content alike, as bytes.
  std::string ColumnBytes(int column) const;
  std::optional<std::string> ColumnOptionalBytes(int column) const;

 private:
  void keep(int rc) {
    if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  }
  // Finalizes the statement, or resets it and gives it back to its cache.
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bindError_ = SQLITE_OK;  // the first failed bind
  StatementCache* cache_ = nullptr;
  StatementCache::node_type entry_;
};

class Connection {
 public:
  // Opens (or creates) the database file read-write. SQLite reads the file lazily, so a file
  // that is not a database is only found by the first statement.
  [[nodiscard]] static Result<Connection> Open(const std::string& filename);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { (void)Close(); }

  [[nodiscard]] Result<Statement> Prepare(std::string_view sql);
  // Prepare for statements run often: the compiled statement is kept by the connection (up to
  // kCachedStatements of them) and reused by the next PrepareCached of the same text. The
  // Statement must not outlive the connection.
  [[nodiscard]] Result<Statement> PrepareCached(std::string_view sql);
  static constexpr std::size_t kCachedStatements = 64;
  // Runs one or more statements that take no parameters.
  [[nodiscard]] Status Exec(const std::string& sql);
  // Exec of one statement that runs on every create (BEGIN, COMMIT, a savepoint), compiled once
  // through PrepareCached instead of on every call.
  [[nodiscard]] Status ExecCached(std::string_view sql);
  std::int64_t LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
  std::int64_t Changes() const { return sqlite3_changes64(db_); }
  // True between BEGIN and the end of that transaction. Some failures (a full disk, an I/O
  // error) end it by themselves, rolling back everything it did.
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // True when the database file is no longer at the path it was opened by: renamed, or its
  // directory renamed or removed. What is written then goes to a file the next start will not
  // find.
  [[nodiscard]] bool FileHasMoved() const;
  // The SQLite handle, for what has no wrapper here (hooks that watch commits).
  sqlite3* Handle() const { return db_; }
  [[nodiscard]] Status Close();

 private:
  explicit Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}
  void finalizeCached();

  sqlite3* db_ = nullptr;
  // Behind a pointer so that its address, which cached statements keep, survives a move.
  std::unique_ptr<StatementCache> cache_;
};

// A transaction that reads and then writes takes the write lock up front with this, so that no
// other connection can slip a write in between.
inline constexpr const char* kBeginImmediate = "BEGIN IMMEDIATE";

// Runs `work()` (returning a Result or Status) between `begin` and COMMIT; rolls back when
// the work or the commit fails.
template <typename Work>
auto InTransaction(Connection& db, Work&& work, const std::string& begin = "BEGIN") -> decltype(work()) {
  if (auto begun = db.Exec(begin); !begun) return std::unexpected(begun.error());
  auto result = work();
  if (result) {
    if (auto committed = db.Exec("COMMIT"); !committed) {
      (void)db.Exec("ROLLBACK");
      return std::unexpected(committed.error());
    }
  } else {
    (void)db.Exec("ROLLBACK");
  }
  return result;
}

}  // namespace kestrane::storage
