#include "storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "log_capture.h"
#include "storage/migrations.h"
#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "storage/tasks.h"
#include "test_util.h"

namespace kestrane::storage {
namespace {

using kestrane::testing::LogCapture;
using kestrane::testing::StoreFixture;
using kestrane::testing::TempDir;

constexpr const char* kDrop = "0000 [18.0.36] Drop the previous version of the schema";
constexpr const char* kCreate = "0001 [18.0.36] Create a new schema";

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Opens (creating when missing) a database file directly, bypassing the store.
Connection openRaw(const std::string& path) {
  std::ofstream(path, std::ios::app).close();
  auto db = Connection::Open(path);
  if (!db) {
    ADD_FAILURE() << db.error().message;
    std::abort();
  }
  return std::move(*db);
}

std::int64_t count(Connection& db, const std::string& sql) {
  auto stmt = db.Prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  auto row = stmt->Step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return stmt->ColumnInt64(0);
}

class StorageInit : public ::testing::Test {
 protected:
  void TearDown() override {
    if (store_) (void)store_->Close();
  }
  std::string dbPath() const { return dir_.str() + "/db/db.sqlite3"; }
  // Init on the temporary directory, keeping the store it opens.
  bool open() {
    auto opened = Init(dir_.str());
    if (!opened) return false;
    store_ = std::move(*opened);
    return true;
  }

  TempDir dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(StorageInit, FreshDirectoryGetsSchemaAndLogsBothMigrations) {
  ::umask(022);
  LogCapture log("DEBUG");
  ASSERT_TRUE(open());
  EXPECT_EQ(log.messages(), "DEBUG Creating new SQLite DB (" + dbPath() + ")\n" +
                                "DEBUG Storage connected\n"
                                "INFO Applied 2 migrations:\n"
                                "INFO Migration: " +
                                kDrop + "\n" + "INFO Migration: " + kCreate + "\n");
  EXPECT_EQ(modeOf(dir_.str() + "/db"), 0750u);
  EXPECT_EQ(modeOf(dbPath()), 0600u);

  auto raw = openRaw(dbPath());
  EXPECT_EQ(count(raw, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('tasks', 'processes')"),
            2);
  EXPECT_EQ(count(raw,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ("
                  "'idx_tasks_requestor_id', 'idx_tasks_created', 'idx_tasks_updated', 'idx_tasks_status_updated', "
                  "'idx_processes_task_id', 'idx_processes_started', 'idx_processes_completed')"),
            7);
}

TEST_F(StorageInit, SecondStartAppliesNothingAndLogsNothing) {
  ASSERT_TRUE(open());
  ASSERT_OK(store_->Close());

  LogCapture log("DEBUG");
  ASSERT_TRUE(open());
  EXPECT_EQ(log.messages(), "DEBUG Storage connected\n");
}

TEST_F(StorageInit, ConnectionHasForeignKeysAndWriteAheadJournal) {
  ASSERT_TRUE(open());
  auto pragmas = store_->Run([](Connection& db) -> Result<std::pair<std::int64_t, std::string>> {
    auto fk = db.Prepare("PRAGMA foreign_keys");
    auto journal = db.Prepare("PRAGMA journal_mode");
    if (!fk || !journal) return Fail("prepare failed");
    (void)fk->Step();
    (void)journal->Step();
    return std::pair{fk->ColumnInt64(0), journal->ColumnBytes(0)};
  });
  ASSERT_OK(pragmas);
  EXPECT_EQ(pragmas->first, 1);
  EXPECT_EQ(pragmas->second, "wal");
}

TEST_F(StorageInit, OlderGenerationTablesAreDroppedAndRecreatedEmpty) {
  ASSERT_EQ(::mkdir((dir_.str() + "/db").c_str(), 0750), 0);
  {
    auto raw = openRaw(dbPath());
    // An older layout whose processes reference tasks without a cascade.
    ASSERT_OK(
        raw.Exec("PRAGMA foreign_keys = ON;"
                 "CREATE TABLE tasks (id INTEGER PRIMARY KEY, name TEXT);"
                 "CREATE TABLE processes (id INTEGER PRIMARY KEY, task_id INTEGER REFERENCES tasks (id));"
                 "INSERT INTO tasks VALUES (1, 'old');"
                 "INSERT INTO processes VALUES (1, 1);"));
  }
  ASSERT_TRUE(open());
  ASSERT_OK(store_->Close());
  auto raw = openRaw(dbPath());
  EXPECT_EQ(count(raw, "SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(count(raw, "SELECT COUNT(*) FROM processes"), 0);
  EXPECT_EQ(count(raw, "SELECT COUNT(*) FROM pragma_table_info('tasks') WHERE name = 'requestor_id'"), 1);
}

TEST_F(StorageInit, FailuresNameTheStepThatFailed) {
  // A file that is not a database opens (SQLite reads lazily) and fails at the migration.
  ASSERT_EQ(::mkdir((dir_.str() + "/db").c_str(), 0750), 0);
  std::ofstream(dbPath()) << std::string(4096, 'x');
  auto garbage = Init(dir_.str());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().step, InitFailure::Step::kMigrate);
  EXPECT_EQ(garbage.error().error.text(), "file is not a database");
  EXPECT_EQ(garbage.error().error.typeName(), "storage error");

  // A database path that is a directory cannot be opened.
  ASSERT_EQ(::unlink(dbPath().c_str()), 0);
  ASSERT_EQ(::mkdir(dbPath().c_str(), 0750), 0);
  auto unopenable = Init(dir_.str());
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().step, InitFailure::Step::kOpen);
}

TEST_F(StorageInit, UnknownRecordedMigrationRefusesToStart) {
  ASSERT_TRUE(open());
  ASSERT_OK(store_->Run([](Connection& db) {
    return db.Exec("INSERT INTO schema_migrations (id, applied_at) VALUES ('0002 [19.0.0] Later', DATETIME('now'))");
  }));
  ASSERT_OK(store_->Close());
  auto refused = Init(dir_.str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, InitFailure::Step::kMigrate);
  EXPECT_EQ(refused.error().error.text(), "unknown migration in database: 0002 [19.0.0] Later");
}

TEST(RunMigrations, FailedMigrationRollsBackAndKeepsEarlierOnes) {
  TempDir dir;
  auto db = openRaw(dir.str() + "/m.sqlite3");
  std::vector<Migration> migrations = {
      {"0001 first", {"CREATE TABLE a (x INTEGER)"}},
      {"0002 broken", {"CREATE TABLE b (x INTEGER)", "INSERT INTO missing VALUES (1)"}},
  };
  auto applied = RunMigrations(db, migrations);
  ASSERT_FALSE(applied.has_value());
  EXPECT_NE(applied.error().message.find("no such table: missing"), std::string::npos) << applied.error().message;
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'b'"), 0);

  migrations[1].up = {"CREATE TABLE b (x INTEGER)"};
  auto retried = RunMigrations(db, migrations);
  ASSERT_OK(retried);
  EXPECT_EQ(*retried, std::vector<std::string>{"0002 broken"});
}

TEST(RunMigrations, AppliesPendingInAscendingIdOrder) {
  TempDir dir;
  auto db = openRaw(dir.str() + "/m.sqlite3");
  std::vector<Migration> migrations = {
      {"0002 second", {"INSERT INTO t VALUES (2)"}},
      {"0001 first", {"CREATE TABLE t (x INTEGER)"}},
  };
  auto applied = RunMigrations(db, migrations);
  ASSERT_OK(applied);
  EXPECT_EQ(*applied, (std::vector<std::string>{"0001 first", "0002 second"}));
}

class ClosedStore : public StoreFixture {};

TEST_F(ClosedStore, OperationsAfterCloseFailWithoutCrashing) {
  ASSERT_OK(store().Close());
  auto closed = GetTaskById(store(), 1);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "the store is not open");
  EXPECT_EQ(closed.error().typeName(), "storage error");
}

// The database file taken from under the running store (its directory renamed, the file
// removed): what the store would write from then on goes to a file the next start does not
// find, so every operation fails with the reason until the file is back at its path.
class MovedStore : public StoreFixture {
 protected:
  std::int64_t Create() {
    models::Task task;
    task.RequestorID = "r";
    task.Description = "d";
    task.Cmd = std::vector<std::string>{"true"};
    EXPECT_OK(CreateTask(store(), task));
    return task.ID;
  }
};

TEST_F(MovedStore, OperationsFailWhileTheFileIsAwayAndWorkOnceItIsBack) {
  const std::int64_t first = Create();
  const std::string db = dataDir_.str() + "/db";
  const std::string file = db + "/db.sqlite3";
  std::filesystem::rename(db, db + ".away");

  models::Task task;
  task.RequestorID = "r";
  task.Description = "d";
  task.Cmd = std::vector<std::string>{"true"};
  auto created = CreateTask(store(), task);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "the database file " + file + " has been moved or removed");
  EXPECT_EQ(created.error().typeName(), "storage error");
  auto read = GetTaskById(store(), first);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), created.error().text());

  std::filesystem::rename(db + ".away", db);
  const std::int64_t second = Create();
  EXPECT_GT(second, first);
  auto tasks = GetAllTasks(store());
  ASSERT_OK(tasks);
  EXPECT_EQ(tasks->size(), 2u);
}

}  // namespace
}  // namespace kestrane::storage

namespace kestrane::storage {
namespace {

using kestrane::testing::StoreTask;

class StoreReads : public StoreFixture {};

// A read runs on a connection of its own: it is answered, from the last committed state, while
// a writer holds the store in the middle of a transaction, and sees that transaction once it
// commits.
TEST_F(StoreReads, ReadsAreAnsweredWhileAWriteIsOpenAndSeeItOnceCommitted) {
  const std::int64_t id = StoreTask(store());
  std::promise<void> writing;
  std::promise<void> readDone;
  std::future<void> readDoneFuture = readDone.get_future();
  std::thread writer([&] {
    auto held = store().Run([&](Connection& db) -> Status {
      if (auto begun = db.Exec("BEGIN IMMEDIATE"); !begun) return begun;
      if (auto changed = db.Exec("UPDATE tasks SET status = 'claimed'"); !changed) return changed;
      writing.set_value();
      // The deadline only keeps a broken store from hanging the test; a read that waits for
      // this writer never finishes within it.
      EXPECT_EQ(readDoneFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready)
          << "the read waited for the writer";
      return db.Exec("COMMIT");
    });
    EXPECT_TRUE(held.has_value());
  });
  writing.get_future().wait();
  auto during = GetTaskById(store(), id);
  readDone.set_value();
  writer.join();
  ASSERT_TRUE(during.has_value() && during->has_value());
  EXPECT_EQ((*during)->Status, "new");
  auto after = GetTaskById(store(), id);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->Status, "claimed");
}

// A kept statement left in the middle of its rows is reset when given back: the connection's
// next read starts a fresh snapshot, and the same text runs again with new parameters.
TEST_F(StoreReads, CachedStatementsStartAFreshReadEachTime) {
  const std::int64_t first = StoreTask(store());
  StoreTask(store());
  auto seenBefore = store().Read([&](Connection& db) -> Result<std::int64_t> {
    auto stmt = db.PrepareCached("SELECT id FROM tasks WHERE id >= ? ORDER BY id");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->BindInt64(1, first);
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    return stmt->ColumnInt64(0);  // left with a row still to come
  });
  ASSERT_TRUE(seenBefore.has_value());
  EXPECT_EQ(*seenBefore, first);

  const std::int64_t third = StoreTask(store());
  auto ids = store().Read([&](Connection& db) -> Result<std::vector<std::int64_t>> {
    auto stmt = db.PrepareCached("SELECT id FROM tasks WHERE id >= ? ORDER BY id");
    if (!stmt) return std::unexpected(stmt.error());
    // The same text prepared again while the first is in use: a statement of its own.
    auto other = db.PrepareCached("SELECT id FROM tasks WHERE id >= ? ORDER BY id");
    if (!other) return std::unexpected(other.error());
    other->BindInt64(1, third);
    stmt->BindInt64(1, first + 1);
    std::vector<std::int64_t> out;
    for (Statement* each : {&*stmt, &*other}) {
      for (;;) {
        auto row = each->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back(each->ColumnInt64(0));
      }
    }
    return out;
  });
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::int64_t>{first + 1, third, third}));
}

// The runtime clean-up's question about a directory waits for the create that made it: the
// create holds the store until its row commits, and the answer then holds the row.
TEST_F(StoreReads, TasksFromIdWaitForACreateInProgress) {
  using Answer = std::shared_future<Result<std::vector<models::Task>>>;
  std::promise<void> inserted;
  std::promise<Answer> askedHandOver;
  std::thread writer([&] {
    auto held = store().Run([&](Connection& db) -> Status {
      if (auto begun = db.Exec("BEGIN IMMEDIATE"); !begun) return begun;
      auto added = db.Exec(
          "INSERT INTO tasks (requestor_id, description, cmd, status, created, updated) "
          "VALUES ('r', 'd', '[]', 'new', DATETIME('now'), DATETIME('now'))");
      if (!added) return added;
      inserted.set_value();
      const Answer asked = askedHandOver.get_future().get();
      EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
          << "answered from before the commit";
      return db.Exec("COMMIT");
    });
    EXPECT_TRUE(held.has_value());
  });
  inserted.get_future().wait();
  const Answer asked = std::async(std::launch::async, [this] { return GetTasksFromId(store(), 1, 0); }).share();
  askedHandOver.set_value(asked);
  writer.join();
  const auto& tasks = asked.get();
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(tasks->size(), 1u);
}

TEST_F(StoreReads, ReadersOnlyRead) {
  auto written = store().Read([](Connection& db) { return db.Exec("DELETE FROM tasks"); });
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().text().find("readonly"), std::string::npos) << written.error().text();
}

}  // namespace
}  // namespace kestrane::storage
