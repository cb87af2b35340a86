/*
 * Checks how tasks are written to and read from the store, on a fresh database for each test.
 * Tasks go in through CreateTask or StoreTask and come back through the lookups by id, by starting
 * id and by status, or as the full list. Where the reading functions would hide the stored form,
 * or a state cannot be reached through them, the tests use raw SQL with QueryInt and Exec. The
 * cases cover absent against empty values, refused input, missing ids and rows that cannot be
 * parsed.
 */
#include "storage/tasks.h"

#include <gtest/gtest.h>

#include "common/time.h"
#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "test_util.h"

namespace kestrane::storage {
namespace {

using kestrane::testing::NewTask;
using kestrane::testing::StoreFixture;
using kestrane::testing::StoreTask;

// Adds nothing to the fixture; TEST_F takes the suite's name from the class.
class Tasks : public StoreFixture {};

TEST_F(Tasks, CreateStoresEveryFieldAndReadsItBack) {
  models::Task task = NewTask(std::vector<std::string>{"site_a", "backup"});
  // A blank inside an argument and a non-ASCII character show that the arguments are kept apart
  // and unchanged.
  task.Cmd = std::vector<std::string>{"/bin/echo", "a b", "\xc3\xa9"};
  task.Env = std::map<std::string, std::string>{{"A", "1"}, {"_b2", "x\"y"}};
  task.Timeout = 30;
  task.Stdin = "input";
  ASSERT_OK(CreateTask(store(), task));
  EXPECT_GT(task.ID, 0);
  EXPECT_EQ(task.Status, "new");
  // CreateTask fills in the id and the status on the caller's object but not the times, which are
  // seen only by reading the task back.
  EXPECT_FALSE(task.Created.has_value()) << "the caller's times are left alone";

  auto read = GetTaskById(store(), task.ID);
  ASSERT_OK(read);
  ASSERT_TRUE(read->has_value());
  const models::Task& got = **read;
  EXPECT_EQ(got.ID, task.ID);
  EXPECT_EQ(got.RequestorID, "trace-1");
  EXPECT_EQ(got.Description, "test task");
  EXPECT_EQ(got.Cmd, task.Cmd);
  EXPECT_EQ(got.Env, task.Env);
  EXPECT_EQ(got.Timeout, 30);
  EXPECT_EQ(got.ConcurrencyRules, task.ConcurrencyRules);
  EXPECT_EQ(got.Status, "new");
  // The input was set before the create, yet a task read back does not carry it.
  EXPECT_FALSE(got.Stdin.has_value());
  ASSERT_TRUE(got.Created && got.Updated);
  EXPECT_EQ(got.Created, got.Updated);
  // The offset is computed for the moment of creation, not for now, so a clock change between the
  // two does not matter.
  EXPECT_EQ(got.Created->offsetSeconds, common::LocalOffsetAt(got.Created->utc));
  EXPECT_LE(std::chrono::abs(got.Created->utc - std::chrono::system_clock::now()), std::chrono::seconds(5));
}

TEST_F(Tasks, AbsentAndEmptyValuesStayApart) {
  models::Task absent = NewTask();
  // NewTask sets a command, so it has to be removed here; the environment and the tags are absent
  // already.
  absent.Cmd.reset();
  ASSERT_OK(CreateTask(store(), absent));
  models::Task empty = NewTask(std::vector<std::string>{});
  empty.Env = std::map<std::string, std::string>{};
  empty.Cmd = std::vector<std::string>{};
  ASSERT_OK(CreateTask(store(), empty));

  // An absent value is stored as the JSON text null in a blob, not as SQL NULL. The CAST is needed
  // because SQLite never treats a blob and a text as equal, even with the same bytes.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks WHERE id = " + std::to_string(absent.ID) +
                     " AND env = CAST('null' AS BLOB) AND concurrency_rules = CAST('null' AS BLOB)"
                     " AND typeof(env) = 'blob' AND timeout = 0"),
            1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks WHERE id = " + std::to_string(empty.ID) +
                     " AND env = CAST('{}' AS BLOB) AND concurrency_rules = CAST('[]' AS BLOB)"),
            1);

  auto tasks = GetAllTasks(store());
  ASSERT_OK(tasks);
  ASSERT_EQ(tasks->size(), 2u);
  // Relies on the list being in id order: the absent task was stored first.
  const auto& a = (*tasks)[0];
  EXPECT_FALSE(a.Cmd.has_value());
  EXPECT_FALSE(a.Env.has_value());
  EXPECT_FALSE(a.ConcurrencyRules.has_value());
  EXPECT_EQ(a.Timeout, 0) << "a task read back always has a timeout";
  const auto& e = (*tasks)[1];
  EXPECT_EQ(e.Cmd, std::vector<std::string>{});
  EXPECT_EQ(e.Env, (std::map<std::string, std::string>{}));
  EXPECT_EQ(e.ConcurrencyRules, std::vector<std::string>{});
}

TEST_F(Tasks, InvalidEnvironmentNameStoresNothing) {
  for (const char* name : {"1A", "", "A-B", "A B", "\xc3\xa9"}) {
    models::Task task = NewTask();
    // A valid name stands beside the bad one, so a single bad entry must refuse the whole task.
    // The names fail on a leading digit, emptiness, a hyphen, a blank and a non-ASCII letter.
    task.Env = std::map<std::string, std::string>{{"GOOD", "1"}, {name, "v"}};
    auto created = CreateTask(store(), task);
    ASSERT_FALSE(created.has_value()) << name;
    EXPECT_EQ(created.error().message, std::string("Invalid environment variable name: ") + name);
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(Tasks, LookupsByIdAndFromId) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; i++) ids.push_back(StoreTask(store()));

  auto missing = GetTaskById(store(), ids.back() + 100);
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());

  // The starting id is included: from ids[1] with limit 2 come ids[1] and ids[2].
  auto page = GetTasksFromId(store(), ids[1], 2);
  ASSERT_OK(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].ID, ids[1]);
  EXPECT_EQ((*page)[1].ID, ids[2]);

  auto rest = GetTasksFromId(store(), ids[3], 0);
  ASSERT_OK(rest);
  EXPECT_EQ(rest->size(), 2u) << "no limit when the limit is not positive";

  // Claimed in reverse, so the ascending result below shows order by id and not by time of update.
  ASSERT_OK(UpdateTaskStatusById(store(), ids[3], models::TaskStatus::kClaimed));
  ASSERT_OK(UpdateTaskStatusById(store(), ids[1], models::TaskStatus::kClaimed));
  auto claimed = GetTasksByStatus(store(), models::TaskStatus::kClaimed);
  ASSERT_OK(claimed);
  ASSERT_EQ(claimed->size(), 2u);
  EXPECT_EQ((*claimed)[0].ID, ids[1]);
  EXPECT_EQ((*claimed)[1].ID, ids[3]);
}

TEST_F(Tasks, StatusWritesRewriteUpdatedAndIgnoreMissingIds) {
  std::int64_t a = StoreTask(store());
  std::int64_t b = StoreTask(store());
  // An old time makes any rewrite visible, however quickly the test runs.
  Exec("UPDATE tasks SET updated = '2000-01-01 00:00:00'");
  // An empty id list succeeds and touches no row; both tasks keep the old time.
  ASSERT_OK(updateTasksStatusByIds(store(), {}, models::TaskStatus::kFailure));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks WHERE status = 'new' AND updated = '2000-01-01 00:00:00'"), 2);

  // The id 999 does not exist and must neither fail the call nor keep a and b from being written.
  // Comparing times as text works because they are written year first.
  ASSERT_OK(updateTasksStatusByIds(store(), {a, b, 999}, models::TaskStatus::kNew));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks WHERE status = 'new' AND updated > '2000-01-01 00:00:00'"), 2)
      << "updated is rewritten even when the status stays";
  ASSERT_OK(UpdateTaskStatusById(store(), 999, models::TaskStatus::kFailure));
  ASSERT_OK(UpdateTaskStatusById(store(), b, models::TaskStatus::kFailure));
  auto task = GetTaskById(store(), b);
  ASSERT_OK(task);
  EXPECT_EQ((*task)->Status, "failure");
}

TEST_F(Tasks, UnreadableTimeIsReportedNotDropped) {
  StoreTask(store());
  // One bad row fails the whole list instead of being left out, and the message names the column.
  Exec("UPDATE tasks SET created = 'garbage'");
  auto tasks = GetAllTasks(store());
  ASSERT_FALSE(tasks.has_value());
  EXPECT_NE(tasks.error().message.find("created"), std::string::npos) << tasks.error().message;
}

}  // namespace
}  // namespace kestrane::storage
