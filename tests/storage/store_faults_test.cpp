// The store under disk faults injected below SQLite (faulty_vfs.h): a full disk, a write error
// and a failed sync while tasks are created and processes completed. Each operation that meets
// the fault fails with SQLite's words; what it would have stored is not there, neither to the
// running store nor in the files a crash right then would leave behind; what was stored before
// is intact; and the store works again once the fault is gone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <set>

#include "storage/faulty_vfs.h"
#include "storage/processes.h"
#include "storage/store_fixture.h"
#include "storage/tasks.h"

namespace kestrane::storage {
namespace {

using kestrane::testing::FaultyVfs;
using kestrane::testing::TempDir;

class StoreFaults : public kestrane::testing::StoreFixture {
 protected:
  void SetUp() override {
    FaultyVfs::Install();
    StoreFixture::SetUp();
  }
  void TearDown() override {
    FaultyVfs::Disarm();
    StoreFixture::TearDown();
  }

  static models::Task NewTask() {
    models::Task task;
    task.RequestorID = "faults";
    task.Description = "d";
    task.Cmd = std::vector<std::string>{"true"};
    return task;
  }

  // The task ids in the files as a crash now would leave them: the database and its journal
  // copied aside (no shared-memory index, as after a reboot) and opened there.
  std::set<std::int64_t> IdsAfterACrash() {
    TempDir crash;
    const std::string db = dataDir_.str() + "/db/db.sqlite3";
    std::filesystem::copy_file(db, crash.str() + "/db.sqlite3");
    if (std::filesystem::exists(db + "-wal")) std::filesystem::copy_file(db + "-wal", crash.str() + "/db.sqlite3-wal");
    sqlite3* raw = nullptr;
    std::set<std::int64_t> ids;
    if (sqlite3_open_v2((crash.str() + "/db.sqlite3").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(raw, "SELECT id FROM tasks", -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) ids.insert(sqlite3_column_int64(stmt, 0));
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(raw);
    return ids;
  }

  std::set<std::int64_t> Ids() {
    std::set<std::int64_t> ids;
    auto tasks = GetAllTasks(store());
    EXPECT_TRUE(tasks.has_value()) << tasks.error().message;
    for (const auto& t : tasks.value_or(std::vector<models::Task>{})) ids.insert(t.ID);
    return ids;
  }
};

TEST_F(StoreFaults, FailedWritesStoreNothingKeepWhatWasStoredAndPassOnceTheFaultIsGone) {
  struct Case {
    const char* name;
    FaultyVfs::Fault fault;
    std::string text;
  };
  const Case cases[] = {
      {"full disk", FaultyVfs::Fault::kWriteFull, "database or disk is full"},
      {"write error", FaultyVfs::Fault::kWriteIo, "disk I/O error"},
      {"failed sync", FaultyVfs::Fault::kSync, "disk I/O error"},
  };
  std::set<std::int64_t> stored;
  models::Task first = NewTask();
  ASSERT_OK(CreateTask(store(), first));
  stored.insert(first.ID);
  models::Process process;
  process.TaskID = first.ID;
  ASSERT_OK(CreateProcess(store(), process));
  ASSERT_OK(StartProcess(store(), process));

  for (const Case& c : cases) {
    FaultyVfs::Arm(c.fault);
    models::Task task = NewTask();
    std::optional<std::int64_t> failedId;
    std::set<std::int64_t> discarded;
    const TaskInput input{
        .write =
            [&](std::int64_t id) {
              failedId = id;
              return Status{};
            },
        .discard = [&](std::int64_t id) { discarded.insert(id); },
    };
    auto created = CreateTaskWithInput(store(), task, input);
    ASSERT_FALSE(created.has_value()) << c.name;
    EXPECT_EQ(created.error().step, CreateFailure::Step::kStore) << c.name;
    EXPECT_EQ(created.error().error.text(), c.text) << c.name;
    ASSERT_TRUE(failedId) << c.name << ": the input is written before the commit";
    const std::set<std::int64_t> afterCrash = IdsAfterACrash();
    auto completed = CompleteProcess(store(), process, models::ProcessStatus::kSuccess);
    ASSERT_FALSE(completed.has_value()) << c.name;
    EXPECT_NE(completed.error().text().find(c.text), std::string::npos) << c.name << ": " << completed.error().text();
    EXPECT_GT(FaultyVfs::Failures(), 0) << c.name;
    FaultyVfs::Disarm();

    // The running store shows nothing of the failed create. A crash right now may bring it
    // back only where the store could not rule that out, and then with its input kept.
    EXPECT_EQ(Ids(), stored) << c.name;
    std::set<std::int64_t> possible = stored;
    if (!discarded.contains(*failedId)) possible.insert(*failedId);
    EXPECT_TRUE(afterCrash == stored || afterCrash == possible) << c.name << ": " << afterCrash.size();
    auto processes = GetProcessesById(store(), process.ID);
    ASSERT_TRUE(processes && processes->size() == 1) << c.name;
    EXPECT_EQ(processes->front().Status, "started") << c.name;

    // The next write settles it for good.
    models::Task again = NewTask();
    ASSERT_OK(CreateTask(store(), again));
    stored.insert(again.ID);
    EXPECT_EQ(IdsAfterACrash(), stored) << c.name;
  }
  ASSERT_OK(CompleteProcess(store(), process, models::ProcessStatus::kSuccess));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
}

// A database SQLite can only open read-only (a read-only mount; here its journal files are
// left by a reader, so SQLite could even read it) is refused at start-up instead of running a
// store that refuses every write for good.
TEST(StoreOpen, ADatabaseThatOpensOnlyReadOnlyFailsStartUp) {
  FaultyVfs::Install();
  kestrane::testing::LogCapture log{"INFO"};
  TempDir dir;
  auto opened = Init(dir.str());
  ASSERT_TRUE(opened);
  models::Task task;
  task.RequestorID = "r";
  task.Description = "d";
  task.Cmd = std::vector<std::string>{"true"};
  ASSERT_OK(CreateTask(**opened, task));
  ASSERT_OK((*opened)->Close());
  const std::string file = dir.str() + "/db/db.sqlite3";
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "SELECT COUNT(*) FROM tasks", nullptr, nullptr, nullptr), SQLITE_OK);

  FaultyVfs::Arm(FaultyVfs::Fault::kReadOnly);
  auto started = Init(dir.str());
  EXPECT_GT(FaultyVfs::Failures(), 0);
  FaultyVfs::Disarm();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().step, InitFailure::Step::kMigrate);
  EXPECT_EQ(started.error().error.text(), "the database file " + file + " can only be opened read-only");
  sqlite3_close(reader);

  // Writable again: the next start finds the task.
  auto reopened = Init(dir.str());
  ASSERT_TRUE(reopened);
  auto tasks = GetAllTasks(**reopened);
  ASSERT_OK(tasks);
  EXPECT_EQ(tasks->size(), 1u);
  (void)(*reopened)->Close();
}

}  // namespace
}  // namespace kestrane::storage
