#include "storage/removal.h"

#include <gtest/gtest.h>

#include "storage/processes.h"
#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "storage/tasks.h"
#include "test_util.h"

namespace kestrane::storage {
namespace {

using namespace std::chrono_literals;
using kestrane::testing::StoreFixture;
using kestrane::testing::StoreProcess;
using kestrane::testing::StoreTask;

constexpr common::Duration kDay = 24h;
constexpr common::Duration kWeek = 168h;

class Removal : public StoreFixture {
 protected:
  std::int64_t taskUpdatedAgo(std::string_view status, const std::string& age) {
    std::int64_t id = StoreTask(store(), std::nullopt, status);
    Exec("UPDATE tasks SET updated = DATETIME('now', '-" + age + "') WHERE id = " + std::to_string(id));
    return id;
  }
  bool exists(std::int64_t id) {
    auto task = GetTaskById(store(), id);
    return task && task->has_value();
  }
};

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

TEST_F(Removal, EachStatusGroupHasItsRetention) {
  std::int64_t oldSuccess = taskUpdatedAgo("success", "25 hours");
  std::int64_t youngSuccess = taskUpdatedAgo("success", "23 hours");
  std::int64_t oldFailure = taskUpdatedAgo("failure", "25 hours");
  std::int64_t ancientFailure = taskUpdatedAgo("failure", "8 days");
  std::int64_t staleProcessing = taskUpdatedAgo("processing", "8 days");
  std::int64_t freshNew = taskUpdatedAgo("new", "1 days");
  StoreProcess(store(), staleProcessing);

  auto deleted = CleanOldTasks(store(), kDay, kWeek, kWeek);
  ASSERT_OK(deleted);
  EXPECT_EQ(*deleted, 3);
  EXPECT_FALSE(exists(oldSuccess));
  EXPECT_TRUE(exists(youngSuccess));
  EXPECT_TRUE(exists(oldFailure));
  EXPECT_FALSE(exists(ancientFailure));
  EXPECT_FALSE(exists(staleProcessing));
  EXPECT_TRUE(exists(freshNew));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM processes"), 0) << "processes go with their task";
}

TEST_F(Removal, CountIsTasksNotProcesses) {
  std::int64_t task = taskUpdatedAgo("success", "2 days");
  for (int i = 0; i < 3; i++) StoreProcess(store(), task);
  auto deleted = CleanOldTasks(store(), kDay, kWeek, kWeek);
  ASSERT_OK(deleted);
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM processes"), 0);
}

TEST_F(Removal, ZeroRetentionRemovesTheGroupNegativeRemovesNothing) {
  std::int64_t success = StoreTask(store(), std::nullopt, "success");
  std::int64_t failure = taskUpdatedAgo("failure", "1000 days");
  auto deleted = CleanOldTasks(store(), 0s, -1s, kWeek);
  ASSERT_OK(deleted);
  EXPECT_EQ(*deleted, 1);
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
  ASSERT_GT(QueryInt("PRAGMA freelist_count"), 0);
  ASSERT_OK(CleanOldTasks(store(), kDay, kWeek, kWeek));
  EXPECT_EQ(QueryInt("PRAGMA freelist_count"), 0) << "the first call vacuums even when it deleted nothing";

  fillAndEmpty();
  ASSERT_OK(CleanOldTasks(store(), kDay, kWeek, kWeek));
  EXPECT_GT(QueryInt("PRAGMA freelist_count"), 0) << "later calls do not vacuum";
}

}  // namespace
}  // namespace kestrane::storage
