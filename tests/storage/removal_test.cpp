/*
 * Runs CleanOldTasks against a real SQLite store and checks which tasks go, in what steps, and
 * what is left after a disk fault. The fixture backdates single tasks or fills the store in bulk,
 * where the id decides a task's age, so plain counts by id tell old from young. Tests look inside
 * a running removal through a commit listener, which runs between two steps and may count rows,
 * write, or arm a fault for the next step. Two further tests check the SQL condition and the batch
 * sizing without a store.
 */
#include "storage/removal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "storage/faulty_vfs.h"
#include "storage/processes.h"
#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "storage/tasks.h"
#include "test_util.h"

namespace kestrane::storage {
namespace {

using namespace std::chrono_literals;
using kestrane::testing::FaultyVfs;
using kestrane::testing::NewTask;
using kestrane::testing::StoreFixture;
using kestrane::testing::StoreProcess;
using kestrane::testing::StoreTask;

constexpr common::Duration kDay = 24h;
constexpr common::Duration kWeek = 168h;
// Batches of the removal in the tests below: small, so that many fit in a quick test.
constexpr std::int64_t kBatch = 100;
// The size stays at 100 however long a step takes, so the tests below can expect exact counts such
// as old - kBatch on a slow machine too.
constexpr RemovalPace kFixed = FixedBatches(kBatch);

class Removal : public StoreFixture {
 protected:
  // The age is an SQLite date modifier without its sign: "25 hours" becomes DATETIME('now', '-25
  // hours').
  std::int64_t taskUpdatedAgo(std::string_view status, const std::string& age) {
    std::int64_t id = StoreTask(store(), std::nullopt, status);
    Exec("UPDATE tasks SET updated = DATETIME('now', '-" + age + "') WHERE id = " + std::to_string(id));
    return id;
  }
  // A failed read gives false, just as a missing task does.
  bool exists(std::int64_t id) {
    auto task = GetTaskById(store(), id);
    return task && task->has_value();
  }

  // `count` tasks with two tags and one process each, written as the store writes them (tags
  // and events by its triggers); every tenth is a "success" of an hour ago, the rest are
  // "success" of two days ago. Returns how many are old.
  std::int64_t fillTasks(std::int64_t count) {
    // Later counts stop at this id, so a task that a test creates during the removal is not taken
    // for a filled one. This relies on an empty store, where the ids run from 1 to count.
    filled_ = count;
    // The count must be at least 1, as the recursion yields its first row in any case. The last
    // UPDATE sets status and age together, after the process rows are done, so nothing earlier in
    // the script decides a task's age.
    Exec("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO tasks (requestor_id, description, cmd, timeout, concurrency_rules, status, created, updated) "
         "SELECT 'trace-' || i, 'filled', '[\"/bin/true\"]', 0, json_array('site_' || (i % 7), 'event_handler'), "
         "'processing', DATETIME('now'), DATETIME('now') FROM n;"
         "INSERT INTO processes (task_id, started, status) SELECT id, DATETIME('now'), 'started' FROM tasks;"
         "UPDATE processes SET status = 'success', completed = DATETIME('now');"
         "UPDATE tasks SET status = 'success', updated = DATETIME('now', CASE WHEN id % 10 = 0 THEN '-1 hours' "
         "ELSE '-2 days' END); COMMIT");
    // With 350 tasks, 35 have an id divisible by ten and are young, which leaves 315 old.
    return count - count / 10;
  }

  // Counted on a reading connection: what a crash at this moment would leave.
  std::int64_t committedCount(const std::string& sql) {
    // The query must yield a row even when nothing matches, as COUNT(*) does: the step's result is
    // checked for an error, not for a missing row.
    auto value = store().Read([&](Connection& db) -> Result<std::int64_t> {
      auto stmt = db.Prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      return stmt->ColumnInt64(0);
    });
    EXPECT_TRUE(value.has_value()) << sql;
    // No count is negative, so after a failed read the caller's comparison fails as well.
    return value.value_or(-1);
  }
  std::int64_t oldTasksLeft() {
    return committedCount("SELECT COUNT(*) FROM tasks WHERE id % 10 <> 0 AND id <= " + std::to_string(filled_));
  }
  // Rows of processes, events and tags without their task, and filled tasks without their process.
  std::int64_t strayRows() {
    // None of the four counts can be negative, so a sum of 0 means that each of them is 0.
    return committedCount(
        "SELECT (SELECT COUNT(*) FROM processes WHERE task_id NOT IN (SELECT id FROM tasks))"
        " + (SELECT COUNT(*) FROM task_events WHERE task_id NOT IN (SELECT id FROM tasks))"
        " + (SELECT COUNT(*) FROM task_tags WHERE task_id NOT IN (SELECT id FROM tasks))"
        " + (SELECT COUNT(*) FROM tasks WHERE id <= " +
        std::to_string(filled_) + " AND id NOT IN (SELECT task_id FROM processes))");
  }
  void expectOnlyYoungTasksLeft() {
    EXPECT_EQ(oldTasksLeft(), 0);
    EXPECT_EQ(committedCount("SELECT COUNT(*) FROM tasks WHERE id % 10 = 0 AND id <= " + std::to_string(filled_)),
              filled_ / 10)
        << "young tasks stay";
    EXPECT_EQ(strayRows(), 0);
  }

  // Runs `onCommit` on the removal's thread after each of its commits, outside the store's lock.
  void onEachCommit(std::function<void()> onCommit) {
    // Call it once per test: listener_ holds a single id, and a second call would lose the first
    // one, which TearDown could then not remove.
    listener_ = store().Changes().Listen([onCommit = std::move(onCommit)](const ChangedTasks&) { onCommit(); });
  }
  void TearDown() override {
    // The callback may refer to locals of the test body, which has ended by now, so it goes before
    // the base fixture does anything more with the store.
    if (listener_) store().Changes().Unlisten(*listener_);
    StoreFixture::TearDown();
  }

  std::int64_t filled_ = 0;
  std::optional<TaskChanges::ListenerId> listener_;
};

class RemovalFaults : public Removal {
 protected:
  void SetUp() override {
    // Comes before the base SetUp because SQLite ties a connection to its VFS when the connection
    // is opened.
    FaultyVfs::Install();
    Removal::SetUp();
  }
  void TearDown() override {
    // A test that returns early may leave a fault armed; it must not hit the teardown's own work
    // on the store.
    FaultyVfs::Disarm();
    Removal::TearDown();
  }
};

// Parts of a second are dropped, so 1500ms binds as "-1 seconds" and 500ms as "-0 seconds", a
// cutoff of now. The minus sign is put in front of any value, which turns -5s into "--5 seconds".
TEST(ExprUpdatedBefore, BindsWholeSecondsTruncated) {
  struct Case {
    common::Duration retention;
    const char* argument;
  } cases[] = {
      {kDay, "-86400 seconds"}, {1500ms, "-1 seconds"}, {500ms, "-0 seconds"}, {0s, "-0 seconds"}, {-5s, "--5 seconds"},
  };
  for (const auto& c : cases) {
    Condition condition = exprUpdatedBefore(c.retention);
    EXPECT_EQ(condition.sql, "updated <= DATETIME('now', ?)");
    ASSERT_EQ(condition.args.size(), 1u);
    EXPECT_EQ(std::get<std::string>(condition.args[0]), c.argument);
  }
}

// The scaled size is tasks * target / took: 1000 * 25 / 20 = 1250. It is held between half and
// double the old size and then within the bounds: 80 tasks in 900ms would halve to 40 and are
// raised to 50, while 15000 in 1ms would double to 30000 and are cut to 20000.
TEST(NextBatchTasks, AimsAtTheTargetByAtMostAFactorOfTwoWithinTheBounds) {
  const RemovalPace pace{.firstTasks = 1000, .minTasks = 50, .maxTasks = 20000, .target = 25ms};
  struct Case {
    std::int64_t tasks;
    std::chrono::nanoseconds took;
    std::int64_t next;
  } cases[] = {
      {1000, 25ms, 1000},   // on target
      {1000, 20ms, 1250},   // a little quick: scaled
      {1000, 40ms, 625},    // a little slow: scaled
      {1000, 1ms, 2000},    // far too quick: doubled only
      {1000, 0ms, 2000},    // too quick to measure
      {1000, 900ms, 500},   // far too slow (a stall): halved only
      {80, 900ms, 50},      // never below the least
      {15000, 1ms, 20000},  // nor above the most
      {1, 25ms, 50},        // a size out of bounds is brought in first
      {99999, 25ms, 20000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextBatchTasks(pace, c.tasks, c.took), c.next) << c.tasks << " tasks in " << c.took.count() << " ns";
  }
  // An adaptive pace would double 300 at 0ms and halve it at 900ms; a fixed one ignores the time.
  for (auto took : {0ms, 1ms, 25ms, 900ms}) EXPECT_EQ(NextBatchTasks(FixedBatches(300), 300, took), 300);
}

TEST_F(Removal, EachStatusGroupHasItsRetention) {
  std::int64_t oldSuccess = taskUpdatedAgo("success", "25 hours");
  std::int64_t youngSuccess = taskUpdatedAgo("success", "23 hours");
  // As old as the success that goes, but failures are kept for a week here.
  std::int64_t oldFailure = taskUpdatedAgo("failure", "25 hours");
  std::int64_t ancientFailure = taskUpdatedAgo("failure", "8 days");
  std::int64_t staleProcessing = taskUpdatedAgo("processing", "8 days");
  std::int64_t freshNew = taskUpdatedAgo("new", "1 days");
  StoreProcess(store(), staleProcessing);

  RemovalResult deleted = CleanOldTasks(store(), kDay, kWeek, kWeek);
  ASSERT_OK(deleted.status);
  // The old success, the ancient failure and the task stuck in processing.
  EXPECT_EQ(deleted.removed, 3);
  EXPECT_FALSE(exists(oldSuccess));
  EXPECT_TRUE(exists(youngSuccess));
  EXPECT_TRUE(exists(oldFailure));
  EXPECT_FALSE(exists(ancientFailure));
  EXPECT_FALSE(exists(staleProcessing));
  EXPECT_TRUE(exists(freshNew));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM processes"), 0) << "processes go with their task";
}

// Four rows go here, one task and three processes, yet the result must say 1.
TEST_F(Removal, CountIsTasksNotProcesses) {
  std::int64_t task = taskUpdatedAgo("success", "2 days");
  for (int i = 0; i < 3; i++) StoreProcess(store(), task);
  RemovalResult deleted = CleanOldTasks(store(), kDay, kWeek, kWeek);
  ASSERT_OK(deleted.status);
  EXPECT_EQ(deleted.removed, 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM processes"), 0);
}

TEST_F(Removal, ZeroRetentionRemovesTheGroupNegativeRemovesNothing) {
  std::int64_t success = StoreTask(store(), std::nullopt, "success");
  std::int64_t failure = taskUpdatedAgo("failure", "1000 days");
  // Zero puts the cutoff at the current second, and the comparison includes equality, so a task
  // updated just now matches. For -1s the modifier is "--1 seconds": DATETIME yields NULL, and a
  // comparison with NULL is not true for any row.
  RemovalResult deleted = CleanOldTasks(store(), 0s, -1s, kWeek);
  ASSERT_OK(deleted.status);
  EXPECT_EQ(deleted.removed, 1);
  EXPECT_FALSE(exists(success));
  EXPECT_TRUE(exists(failure)) << "a negative retention is no valid date modifier: nothing matches";
}

TEST_F(Removal, FirstSuccessfulCallVacuumsOnce) {
  // Deleted rows leave free pages in the file until VACUUM rewrites it.
  auto fillAndEmpty = [&] {
    Exec("CREATE TABLE IF NOT EXISTS filler (x BLOB)");
    Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO filler SELECT randomblob(4000) FROM n");
    Exec("DELETE FROM filler");
  };
  fillAndEmpty();
  // Without free pages at this point, the zero expected after the removal would prove nothing.
  ASSERT_GT(QueryInt("PRAGMA freelist_count"), 0);
  ASSERT_OK(CleanOldTasks(store(), kDay, kWeek, kWeek).status);
  EXPECT_EQ(QueryInt("PRAGMA freelist_count"), 0) << "the first call vacuums even when it deleted nothing";

  // Makes free pages again, so that a second vacuum would show as a count of 0.
  fillAndEmpty();
  ASSERT_OK(CleanOldTasks(store(), kDay, kWeek, kWeek).status);
  EXPECT_GT(QueryInt("PRAGMA freelist_count"), 0) << "later calls do not vacuum";
}

TEST_F(Removal, ManyOldTasksGoInShortStepsThatLetACreateThrough) {
  // 350 tasks, of which 315 are old: steps of 100, 100, 100 and 15, so the first commit leaves
  // 215.
  const std::int64_t old = fillTasks(3 * kBatch + 50);
  std::int64_t oldLeftAtCreate = -1;
  std::int64_t strayAtCreate = -1;
  std::int64_t created = 0;
  onEachCommit([&] {
    // Keeps what was seen at the first commit; later ones would overwrite it with smaller counts.
    if (created != 0) return;
    // The removal has committed a step and waits here: its writer must be free for a create.
    oldLeftAtCreate = oldTasksLeft();
    strayAtCreate = strayRows();
    created = StoreTask(store());
  });

  RemovalResult removed = CleanOldTasks(store(), kDay, kWeek, kWeek, kFixed);
  ASSERT_OK(removed.status);
  EXPECT_EQ(removed.removed, old);
  // It would be 0 had one commit removed everything, and still -1 had the listener not run.
  EXPECT_GT(oldLeftAtCreate, 0) << "the create waited for the whole removal";
  EXPECT_EQ(strayAtCreate, 0) << "a step removes a task with its processes, events and tags";
  EXPECT_TRUE(exists(created));
  expectOnlyYoungTasksLeft();
}

TEST_F(Removal, AWriterWaitingForTheStoreGoesBeforeTheNextStep) {
  const std::int64_t old = fillTasks(3 * kBatch + 50);
  std::int64_t oldLeftAtTurn = -1;
  std::jthread writer;
  onEachCommit([&] {
    // A started thread marks that the first commit has been handled.
    if (writer.joinable()) return;
    // Holds the store until the writer waits for it, so that it is waiting when the removal
    // takes its next step.
    (void)store().Run([&](Connection&) -> Status {
      writer = std::jthread([&] {
        ASSERT_OK(store().Run([&](Connection&) -> Status {
          // Counts on a reading connection while this writer holds the store, so the removal
          // cannot commit another step in the meantime.
          oldLeftAtTurn = oldTasksLeft();
          return {};
        }));
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (store().WaitingWriters() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return {};
    });
  });

  RemovalResult removed = CleanOldTasks(store(), kDay, kWeek, kWeek, kFixed);
  ASSERT_OK(removed.status);
  // The join also makes the writer's value visible to this thread before it is read below.
  writer.join();
  // 315 - 100 = 215; a removal that took its next step first would leave 115.
  EXPECT_EQ(oldLeftAtTurn, old - kBatch) << "the writer waited for one step, no more";
}

TEST_F(RemovalFaults, AFailedStepKeepsItsTasksWholeAndCountsTheStepsBefore) {
  const std::int64_t old = fillTasks(2 * kBatch + 50);
  // Armed once the first step of 100 has committed, so the fault meets the second one.
  onEachCommit([] { FaultyVfs::Arm(FaultyVfs::Fault::kWriteIo); });

  RemovalResult removed = CleanOldTasks(store(), kDay, kWeek, kWeek, kFixed);
  FaultyVfs::Disarm();
  // Otherwise the first commit of the second removal would arm the fault again. Emptying listener_
  // keeps TearDown from removing the same listener twice.
  store().Changes().Unlisten(*std::exchange(listener_, std::nullopt));
  ASSERT_FALSE(removed.status);
  EXPECT_EQ(removed.removed, kBatch) << "the committed step counts";
  EXPECT_EQ(oldTasksLeft(), old - kBatch);
  EXPECT_EQ(strayRows(), 0);
  // With syncs failing, a create can fail only if it does sync. Steps commit without one, so this
  // shows that the failed step did not leave the store in that mode.
  FaultyVfs::Arm(FaultyVfs::Fault::kSync);
  models::Task task = NewTask();
  EXPECT_FALSE(CreateTask(store(), task).has_value()) << "after a failed step, a create syncs its commit again";
  FaultyVfs::Disarm();

  removed = CleanOldTasks(store(), kDay, kWeek, kWeek, kFixed);
  ASSERT_OK(removed.status);
  // The 125 tasks left of 225, in steps of 100 and 25.
  EXPECT_EQ(removed.removed, old - kBatch);
  expectOnlyYoungTasksLeft();
  EXPECT_EQ(QueryInt("PRAGMA freelist_count"), 0) << "the vacuum waits for a removal that succeeded whole";
}

TEST_F(RemovalFaults, StepsCommitWithoutWaitingForTheDiskAndTheRoundEndsWithASync) {
  const std::int64_t old = fillTasks(3 * kBatch + 50);
  // Every sync fails from here on: a step that synced its commit would fail and remove nothing.
  FaultyVfs::Arm(FaultyVfs::Fault::kSync);
  RemovalResult removed = CleanOldTasks(store(), kDay, kWeek, kWeek, kFixed);
  // Read before the create below, so that the failures counted come from the removal itself.
  const int failedSyncs = FaultyVfs::Failures();
  models::Task task = NewTask();
  const bool createStored = CreateTask(store(), task).has_value();
  FaultyVfs::Disarm();

  EXPECT_EQ(removed.removed, old) << "each step committed";
  EXPECT_EQ(oldTasksLeft(), 0);
  EXPECT_EQ(strayRows(), 0);
  // The result carries both facts: the full count of removed tasks and the failure of the sync
  // that was to make them durable.
  EXPECT_FALSE(removed.status) << "the round's last sync, before the files go, failed and says so";
  EXPECT_GT(failedSyncs, 0);
  EXPECT_FALSE(createStored) << "a create between or after the steps still syncs its commit";
}

}  // namespace
}  // namespace kestrane::storage
