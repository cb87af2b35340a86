// The store tells its listeners which tasks a committed write changed, whichever store
// function wrote: the waits for a task's end rely on hearing of every change.
#include "storage/task_changes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "storage/claiming.h"
#include "storage/processes.h"
#include "storage/removal.h"
#include "storage/storage.h"
#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "storage/tasks.h"

namespace kestrane::testing {
namespace {

using storage::ChangedTasks;

// Puts two listeners on the store's changes before each test: one with the default arguments, one
// that passes true and so hears of creates as well. Both callbacks capture this and append to the
// vectors below in the order they are called, so a test can look at the newest entry with back()
// or clear heard_ to start counting again.
class TaskChangesTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    listener_ = store().Changes().Listen([this](const ChangedTasks& changed) { heard_.push_back(changed); });
    newTasksListener_ =
        store().Changes().Listen([this](const ChangedTasks& changed) { heardWithNewTasks_.push_back(changed); }, true);
  }
  void TearDown() override {
    // The listeners go first, while the store is still open, because their callbacks write into
    // members of this fixture.
    store().Changes().Unlisten(listener_);
    store().Changes().Unlisten(newTasksListener_);
    StoreFixture::TearDown();
  }

  // Whether any change heard so far names `id`.
  bool heardOf(std::int64_t id) const {
    // contains() is also true for a change marked as covering all tasks, so a bulk write counts as
    // naming the id.
    return std::ranges::any_of(heard_, [id](const ChangedTasks& changed) { return changed.contains(id); });
  }

  std::vector<ChangedTasks> heard_;
  std::vector<ChangedTasks> heardWithNewTasks_;  // by a listener that hears of creates too
  storage::TaskChanges::ListenerId listener_ = 0;
  storage::TaskChanges::ListenerId newTasksListener_ = 0;
};

// The cases share one database, and each round stores its own task. The claim and the removal take
// no id, so they have to reach that task by their own selection for the round to pass.
TEST_F(TaskChangesTest, EveryWriterOfATaskIsHeardAndACreateOnlyAsAChangeOfTheFeed) {
  struct Case {
    const char* writer;
    std::function<Status(std::int64_t id)> write;
  };
  const std::vector<Case> cases = {
      {"status update",
       [this](std::int64_t id) { return storage::UpdateTaskStatusById(store(), id, models::TaskStatus::kFailure); }},
      {"claim",
       [this](std::int64_t) -> Status {
         auto claimed = storage::ClaimTasks(store(), config::Defaults().Concurrency);
         if (!claimed) return std::unexpected(claimed.error());
         return {};
       }},
      {"removal",
       [this](std::int64_t) -> Status {
         return storage::CleanOldTasks(store(), std::chrono::hours(0), std::chrono::hours(0), std::chrono::hours(0))
             .status;
       }},
  };
  for (const Case& c : cases) {
    const std::int64_t id = StoreTask(store());
    EXPECT_FALSE(heardOf(id)) << c.writer << ": a new task is no change";
    EXPECT_TRUE(heard_.empty()) << c.writer << ": a create is not heard by listeners of changed tasks";
    ASSERT_FALSE(heardWithNewTasks_.empty()) << c.writer << ": a create adds to the feed";
    // heardWithNewTasks_ is not cleared between rounds, so being non-empty says little after the
    // first one. Comparing its newest lastChange with the highest id in changes shows that this
    // very create was heard.
    EXPECT_EQ(heardWithNewTasks_.back().lastChange, QueryInt("SELECT max(id) FROM changes"));
    ASSERT_OK(c.write(id));
    EXPECT_TRUE(heardOf(id)) << c.writer;
    // Without this the next round's check that a create leaves heard_ empty would fail on this
    // round's write.
    heard_.clear();
  }
}

TEST_F(TaskChangesTest, ATryEndingMakesItsTaskHeard) {
  const std::int64_t id = StoreTask(store());
  ASSERT_OK(storage::ClaimTasks(store(), config::Defaults().Concurrency));
  models::Process process = StoreProcess(store(), id);
  ASSERT_OK(storage::StartProcess(store(), process));
  // Forgets the claim and the start, so that only the end of the process can make the task heard
  // below.
  heard_.clear();
  ASSERT_OK(storage::CompleteProcess(store(), process, models::ProcessStatus::kSuccess));
  EXPECT_TRUE(heardOf(id));
}

TEST_F(TaskChangesTest, AChangeIsHeardOnceCommittedNotBefore) {
  const std::int64_t id = StoreTask(store());
  // The transaction spans separate Exec calls, which leaves the update written but uncommitted
  // while heard_ is checked.
  Exec("BEGIN");
  Exec("UPDATE tasks SET status = 'failure' WHERE id = " + std::to_string(id));
  EXPECT_TRUE(heard_.empty()) << "heard of a change not committed";
  Exec("COMMIT");
  // StoreTask only created the task, which this listener does not hear, so the single entry comes
  // from the COMMIT.
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_.front().ids, std::vector<std::int64_t>{id});
  EXPECT_FALSE(heard_.front().all);
  EXPECT_EQ(heard_.front().lastChange, QueryInt("SELECT max(id) FROM changes"));
}

TEST_F(TaskChangesTest, AWriteOfManyTasksIsHeardAsAll) {
  const std::int64_t first = StoreTask(store());
  // Copies of the first task, one statement for them all.
  Exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO tasks (requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, updated) "
      "SELECT requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, updated "
      "FROM tasks, n WHERE id = {}",
      storage::TaskChangeCollector::kMaxIds, first));
  // The recursion counts i from 1 to kMaxIds, so there are kMaxIds copies plus the first task: one
  // more than the limit.
  ASSERT_GT(QueryInt("SELECT COUNT(*) FROM tasks"), static_cast<std::int64_t>(storage::TaskChangeCollector::kMaxIds));
  heard_.clear();
  Exec("UPDATE tasks SET status = 'failure'");
  ASSERT_EQ(heard_.size(), 1u);
  // Above the limit the change carries no ids, only the all flag, and contains() then answers true
  // without a list to look in.
  EXPECT_TRUE(heard_.front().all);
  EXPECT_TRUE(heard_.front().ids.empty());
  EXPECT_TRUE(heard_.front().contains(1));
}

}  // namespace
}  // namespace kestrane::testing
