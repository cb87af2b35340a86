// Pages of the task and process lists: each filter, their combinations, the id cursor in both
// directions, and the tag index for tasks stored before it existed and for tasks removed.
#include "storage/task_lists.h"

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "task_factory.h"

namespace kestrane::testing {
namespace {

// Keeps the order of the records, so comparing its result with a list of ids checks the sorting as
// well as the selection. Works for tasks and processes alike.
std::vector<std::int64_t> idsOf(const auto& records) {
  std::vector<std::int64_t> ids;
  for (const auto& record : records) ids.push_back(record.ID);
  return ids;
}

// Each test starts with an empty database, so the ids begin at 1 and the tests can write them as
// plain numbers. Adding or reordering a task here shifts the expected ids in the tests below.
class TaskListsTest : public StoreFixture {
 protected:
  // Tasks 1 to 6: tags, statuses and requestors chosen so that each filter picks another set.
  void SetUp() override {
    StoreFixture::SetUp();
    StoreTask(store(), std::vector<std::string>{"a"});                                     // 1 new
    StoreTask(store(), std::vector<std::string>{"a", "b"}, models::TaskStatus::kSuccess);  // 2 success
    StoreTask(store(), std::nullopt, models::TaskStatus::kFailure);                        // 3 failure
    StoreTask(store(), std::vector<std::string>{"b"}, models::TaskStatus::kSuccess);       // 4 success
    models::Task other = NewTask(std::vector<std::string>{"a"});                           // 5 new, other requestor
    other.RequestorID = "trace-2";
    ASSERT_OK(storage::CreateTask(store(), other));
    // An empty tag list, where task 3 has none at all; neither may turn up under a tag.
    StoreTask(store(), std::vector<std::string>{}, models::TaskStatus::kProcessing);  // 6 processing
  }
};

TEST_F(TaskListsTest, FiltersAndCursorsPickTheirTasks) {
  using storage::TaskPage;
  struct Case {
    std::string name;
    TaskPage page;
    std::vector<std::int64_t> ids;
  };
  // Both cursors exclude their own id: after 4 gives 5 and 6, before 3 gives 1 and 2. With only
  // before set, the limit keeps the matches nearest the cursor, still listed in ascending order:
  // before 5 with limit 2 takes 4 and 3 and returns 3, 4. Once after is set too, the limit counts
  // from the low end, so between 1 and 6 it gives 2, 3. The limit applies after the filters: tag a
  // matches 1, 2 and 5, and the newest two are 2, 5.
  const std::vector<Case> cases = {
      {"nothing", {}, {1, 2, 3, 4, 5, 6}},
      {"one status", {.statuses = {"success"}}, {2, 4}},
      {"two statuses", {.statuses = {"new", "failure"}}, {1, 3, 5}},
      {"no such status", {.statuses = {"claimed"}}, {}},
      {"tag", {.tag = "a"}, {1, 2, 5}},
      {"tag and status", {.statuses = {"success"}, .tag = "a"}, {2}},
      {"unknown tag", {.tag = "c"}, {}},
      {"requestor", {.requestorId = "trace-2"}, {5}},
      {"after", {.after = 4}, {5, 6}},
      {"before", {.before = 3}, {1, 2}},
      {"after and before", {.after = 1, .before = 5}, {2, 3, 4}},
      {"first page", {.limit = 2}, {1, 2}},
      {"next page", {.after = 2, .limit = 2}, {3, 4}},
      {"newest page", {.before = std::numeric_limits<std::int64_t>::max(), .limit = 2}, {5, 6}},
      {"page before", {.before = 5, .limit = 2}, {3, 4}},
      {"page counts matches only", {.tag = "a", .limit = 2}, {1, 2}},
      {"newest matching page", {.tag = "a", .before = 100, .limit = 2}, {2, 5}},
      {"between with limit: lowest first", {.after = 1, .before = 6, .limit = 2}, {2, 3}},
  };
  for (const Case& c : cases) {
    auto tasks = storage::ListTasks(store(), c.page);
    ASSERT_OK(tasks);
    EXPECT_EQ(idsOf(*tasks), c.ids) << c.name;
  }
  // The records are whole, as the unfiltered list gives them.
  auto full = storage::GetAllTasks(store());
  auto one = storage::ListTasks(store(), {.requestorId = "trace-2"});
  ASSERT_OK(full);
  ASSERT_OK(one);
  // Index 4 of the full list is task 5, the only one from trace-2.
  EXPECT_EQ(one->front(), (*full)[4]);
}

TEST_F(TaskListsTest, TagIndexCoversTasksStoredBeforeItAndFollowsRemovals) {
  // A store of an older version: no tag table yet.
  Exec("DROP TRIGGER task_tags_of_new_task; DROP TABLE task_tags");
  // The trigger had to go along with the table, or this insert would try to fill a table that is
  // no longer there.
  StoreTask(store(), std::vector<std::string>{"a"});  // 7, stored without the trigger
  auto rebuilt = store().Run([](storage::Connection& db) { return storage::CreateListIndexes(db); });
  ASSERT_OK(rebuilt);
  auto tagged = storage::ListTasks(store(), {.tag = "a"});
  ASSERT_OK(tagged);
  // Tasks 1, 2 and 5 lost their tag rows with the table and 7 never had one, so all four can only
  // be found if CreateListIndexes fills the table from the stored tasks.
  EXPECT_EQ(idsOf(*tagged), (std::vector<std::int64_t>{1, 2, 5, 7}));

  // Plain SQL that goes past the storage functions, so the database itself has to drop the tag
  // rows of deleted tasks.
  Exec("DELETE FROM tasks WHERE id IN (1, 2)");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM task_tags WHERE task_id IN (1, 2)"), 0);
  // Made once: a second start leaves the table as it is.
  ASSERT_OK(store().Run([](storage::Connection& db) { return storage::CreateListIndexes(db); }));
  // Tasks 5 and 7 are left with tag a. A second fill that repeated rows would raise the count.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM task_tags WHERE tag = 'a'"), 2);
}

// The statements are written out by hand and do not come from the list functions, so they must be
// kept in step with the SQL those build. The inner query picks the page, descending when only an
// upper cursor is set, and the outer one puts it in ascending order. CROSS JOIN makes SQLite keep
// task_tags as the outer loop, so the tag narrows the rows before tasks is looked at.
TEST_F(TaskListsTest, FilteredPagesUseIndexes) {
  // The plans of pages as ListTasks and ListProcesses ask for them search indexes; none scans a
  // whole table.
  const std::vector<std::string> plans = {
      "SELECT id FROM tasks WHERE id IN (SELECT id FROM tasks WHERE (status IN ('new')) AND (id > 3) ORDER BY id "
      "LIMIT 100) ORDER BY id",
      "SELECT id FROM tasks WHERE id IN (SELECT id FROM tasks WHERE (requestor_id = 'x') AND (id < 9) ORDER BY id "
      "DESC LIMIT 100) ORDER BY id",
      "SELECT id FROM tasks WHERE id IN (SELECT tasks.id FROM task_tags CROSS JOIN tasks ON tasks.id = "
      "task_tags.task_id WHERE (task_tags.tag = 'a') AND ((status IN ('new', 'failure')) AND (id < 9)) ORDER BY "
      "task_tags.task_id DESC LIMIT 100) ORDER BY id",
      "SELECT id FROM processes WHERE id IN (SELECT id FROM processes WHERE (task_id = 3) AND (id > 1) ORDER BY id "
      "LIMIT 100) ORDER BY id",
      "SELECT id FROM processes WHERE id IN (SELECT id FROM processes WHERE (status IN ('started')) ORDER BY id "
      "LIMIT 100) ORDER BY id",
  };
  for (const std::string& sql : plans) {
    auto plan = QueryPlan(sql);
    ASSERT_OK(plan);
    // SQLite starts the detail of a walk through a whole index with SCAN too, so that fails here
    // just like a full table scan.
    EXPECT_EQ(plan->find("SCAN tasks"), std::string::npos) << sql << "\n" << *plan;
    EXPECT_EQ(plan->find("SCAN processes"), std::string::npos) << sql << "\n" << *plan;
  }
}

TEST_F(TaskListsTest, ProcessPagesByStatusTaskAndCursor) {
  const models::Process p1 = StoreProcess(store(), 1);
  const models::Process p2 = StoreProcess(store(), 2);
  const models::Process p3 = StoreProcess(store(), 2);
  // Leaves p1 and p3 new and p2 started, so that the status and task filters pick different sets.
  ASSERT_OK(storage::StartProcess(store(), p2));
  using storage::ProcessPage;
  struct Case {
    ProcessPage page;
    std::vector<std::int64_t> ids;
  };
  // The last case needs both conditions: the cursor drops p1, the status drops p2, and p3 remains.
  const std::vector<Case> cases = {
      {{}, {p1.ID, p2.ID, p3.ID}},        {{.statuses = {"started"}}, {p2.ID}},
      {{.taskId = 2}, {p2.ID, p3.ID}},    {{.taskId = 2, .limit = 1}, {p2.ID}},
      {{.after = p1.ID}, {p2.ID, p3.ID}}, {{.statuses = {"new"}, .after = p1.ID}, {p3.ID}},
  };
  for (const Case& c : cases) {
    auto processes = storage::ListProcesses(store(), c.page);
    ASSERT_OK(processes);
    EXPECT_EQ(idsOf(*processes), c.ids);
  }
}

}  // namespace
}  // namespace kestrane::testing
