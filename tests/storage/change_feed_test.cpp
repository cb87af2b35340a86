// The feed of changes: what each kind of task history writes to it, in commit order; cursors
// that survive a restart and never repeat; pruning of removed tasks' rows and the too-old
// cursor; the filters, and reading in pages.
#include "storage/change_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "config/config.h"
#include "storage/claiming.h"
#include "storage/processes.h"
#include "storage/removal.h"
#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "storage/tasks.h"
#include "test_util.h"

namespace kestrane::storage {
namespace {

using kestrane::testing::StoreFixture;
using kestrane::testing::StoreProcess;
using kestrane::testing::StoreTask;
using models::ProcessStatus;
using models::TaskStatus;
using std::chrono::hours;

// Drives tasks through their histories on a real store and compares the changes read back with the
// rows each step must leave. Most tests take a cursor first, act on tasks, then read after that
// cursor, so earlier rows do not disturb the comparison. The fixture shortens each change to one
// line and offers steps for claiming, starting and removing tasks. Removal also prunes the feed,
// so tests that read old rows after a removal first store a task that survives it.
class ChangeFeed : public StoreFixture {
 public:
  // The histories of the table below act on the fixture.
  using StoreFixture::store;

  ChangeRead read(ChangeQuery query) {
    auto changes = ReadChanges(store(), query);
    // The message is built only when the check fails, so error() is not called on a result that
    // holds a value.
    EXPECT_TRUE(changes.has_value()) << changes.error().message;
    // After a failed read the test goes on with an empty one, since the failure is already
    // recorded.
    return changes.value_or(ChangeRead{});
  }
  // The changes after `after` as "task kind status[ try]" lines, the task named by its place
  // in `tasks` ("A", "B", ...).
  std::vector<std::string> lines(std::int64_t after, const std::vector<std::int64_t>& tasks = {}) {
    std::vector<std::string> out;
    for (const Change& c : read({.after = after}).changes) {
      std::string name = std::to_string(c.taskId);
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        // A task missing from `tasks` keeps its number as its name, so a row of an unexpected task
        // shows up in the comparison.
        if (tasks[i] == c.taskId) name = std::string(1, static_cast<char>('A' + i));
      }
      std::string line = name + " " + c.kind + " " + c.status;
      if (c.processStatus) line += " " + *c.processStatus;
      out.push_back(line);
      // Checked on every row read here: a process id comes with "try" changes and with no other
      // kind.
      EXPECT_EQ(c.processId.has_value(), c.kind == "try") << line;
      EXPECT_TRUE(std::regex_match(c.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << c.time;
    }
    return out;
  }
  // A task that outlives the test's removals, so that the rows after its creation stay.
  void keepRows() { StoreTask(store(), std::nullopt, TaskStatus::kProcessing); }
  void claim() { ASSERT_OK(ClaimTasks(store(), config::Defaults().Concurrency)); }
  // Claims the task and starts a try of it; returns the try.
  models::Process claimAndStart(std::int64_t id) {
    claim();
    models::Process process = StoreProcess(store(), id);
    // The start writes two changes, the task's "processing" and then the try's "started", so the
    // try's row already shows the new task status.
    EXPECT_EQ(StartProcessOfClaimedTask(store(), process), Result<bool>(true));
    return process;
  }
  // Zero ages make tasks that ended in success or failure removable at once, while new and
  // processing ones stay.
  void removeEnded() { EXPECT_OK(CleanOldTasks(store(), hours(0), hours(0), hours(1000)).status); }
};

TEST_F(ChangeFeed, EachHistoryWritesItsChangesInOrder) {
  struct Case {
    std::string name;
    std::function<void(ChangeFeed&, std::int64_t)> history;
    std::vector<std::string> changes;
  };
  const std::vector<Case> cases = {
      {"created", [](ChangeFeed&, std::int64_t) {}, {"A created new"}},
      {"succeeds",
       [](ChangeFeed& t, std::int64_t id) {
         // Completion records the try before the task, so the try's line still says "processing"
         // when its own status is already "success".
         EXPECT_OK(CompleteProcess(t.store(), t.claimAndStart(id), ProcessStatus::kSuccess));
       },
       {"A created new", "A status claimed", "A try claimed new", "A status processing", "A try processing started",
        "A try processing success", "A status success"}},
      {"times out, is retried and succeeds",
       [](ChangeFeed& t, std::int64_t id) {
         EXPECT_OK(CompleteProcess(t.store(), t.claimAndStart(id), ProcessStatus::kTimeout));
         // The timeout has left the task in "failure". Setting it to retriable is recorded as
         // "retry_requested" rather than "status", and makes the task claimable for the second
         // try.
         EXPECT_OK(UpdateTaskStatusById(t.store(), id, TaskStatus::kRetriableFailure));
         EXPECT_OK(CompleteProcess(t.store(), t.claimAndStart(id), ProcessStatus::kSuccess));
       },
       {"A created new", "A status claimed", "A try claimed new", "A status processing", "A try processing started",
        "A try processing timeout", "A status failure", "A retry_requested retriable_failure", "A status claimed",
        "A try claimed new", "A status processing", "A try processing started", "A try processing success",
        "A status success"}},
      {"stopped while it runs",
       [](ChangeFeed& t, std::int64_t id) {
         EXPECT_OK(CompleteProcess(t.store(), t.claimAndStart(id), ProcessStatus::kStopped));
       },
       {"A created new", "A status claimed", "A try claimed new", "A status processing", "A try processing started",
        "A try processing stopped", "A status failure"}},
      {"stopped before it ran",
       [](ChangeFeed& t, std::int64_t id) { EXPECT_OK(UpdateTaskStatusById(t.store(), id, TaskStatus::kFailure)); },
       {"A created new", "A status failure"}},
      {"claim released by a restart",
       [](ChangeFeed& t, std::int64_t id) {
         t.claim();
         StoreProcess(t.store(), id);
         // The try is stopped while its task is still claimed, and only then is the task released.
         // This release is a plain "status" change, unlike a retry asked for through
         // UpdateTaskStatusById.
         EXPECT_EQ(RetryClaimedTasks(t.store()), Result<std::int64_t>(1));
       },
       {"A created new", "A status claimed", "A try claimed new", "A try claimed stopped",
        "A status retriable_failure"}},
      {"ends and is removed",
       [](ChangeFeed& t, std::int64_t id) {
         EXPECT_OK(UpdateTaskStatusById(t.store(), id, TaskStatus::kFailure));
         t.removeEnded();
       },
       {"A created new", "A status failure", "A removed failure"}},
  };
  // Without the keeper, the removal case would lose its "created" and "status" rows to pruning,
  // and the cursor taken before them would have expired.
  keepRows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the task is stored, so that its "created" row is part of what is compared.
    const std::int64_t before = read({}).cursor;
    const std::int64_t id = StoreTask(store());
    c.history(*this, id);
    EXPECT_EQ(lines(before, {id}), c.changes);
    // Some histories leave the task new or retriable, where removal would pass it over and the
    // next case's claim() would take it too. Failing it first makes it removable; for a task
    // already gone the call must still succeed.
    EXPECT_OK(UpdateTaskStatusById(store(), id, TaskStatus::kFailure));
    removeEnded();  // the next case starts with no task but the keeper
  }
}

TEST_F(ChangeFeed, CursorsAscendInCommitOrderAndPagesJoinUp) {
  const std::int64_t a = StoreTask(store());
  const std::int64_t b = StoreTask(store(), std::vector<std::string>{"web"});
  ASSERT_OK(UpdateTaskStatusById(store(), a, TaskStatus::kFailure));
  ASSERT_OK(UpdateTaskStatusById(store(), b, TaskStatus::kFailure));
  ASSERT_OK(UpdateTaskStatusById(store(), a, TaskStatus::kRetriableFailure));
  EXPECT_EQ(lines(0, {a, b}), (std::vector<std::string>{"A created new", "B created new", "A status failure",
                                                        "B status failure", "A retry_requested retriable_failure"}));

  const ChangeRead whole = read({.after = 0});
  std::vector<std::int64_t> paged;
  // Five changes at two a page give pages of 2, 2 and 1, then an empty one that hands back the
  // cursor it was given and ends the loop.
  for (std::int64_t cursor = 0;;) {
    const ChangeRead page = read({.after = cursor, .limit = 2});
    ASSERT_LE(page.changes.size(), 2u);
    if (page.changes.empty()) {
      EXPECT_EQ(page.cursor, cursor);
      break;
    }
    for (const Change& c : page.changes) paged.push_back(c.cursor);
    EXPECT_EQ(page.cursor, page.changes.back().cursor);
    cursor = page.cursor;
  }
  std::vector<std::int64_t> cursors;
  for (const Change& c : whole.changes) cursors.push_back(c.cursor);
  EXPECT_EQ(paged, cursors);
  EXPECT_TRUE(std::ranges::is_sorted(cursors));
  // Sorted and without equal neighbours means strictly ascending. Gaps between cursors are not
  // ruled out.
  EXPECT_EQ(std::ranges::adjacent_find(cursors), cursors.end());
  EXPECT_EQ(whole.cursor, cursors.back());
}

TEST_F(ChangeFeed, WithoutCursorReadsFromTheNewestChange) {
  StoreTask(store());
  const ChangeRead now = read({});
  EXPECT_TRUE(now.changes.empty());
  // The read returns no changes but does return the newest id, so a reader can start from now and
  // miss nothing that follows.
  EXPECT_EQ(now.cursor, QueryInt("SELECT max(id) FROM changes"));
  const std::int64_t id = StoreTask(store());
  EXPECT_EQ(lines(now.cursor, {id}), std::vector<std::string>{"A created new"});
}

TEST_F(ChangeFeed, ResumesAfterARestartWithoutRepeatingACursor) {
  const std::int64_t id = StoreTask(store());
  // The failure below is committed but not yet read when the store closes, so it must still be
  // there after the restart.
  const std::int64_t seen = read({}).cursor;
  ASSERT_OK(UpdateTaskStatusById(store(), id, TaskStatus::kFailure));
  ASSERT_OK(store().Close());
  auto reopened = Init(dataDir_.str());
  ASSERT_TRUE(reopened) << reopened.error().error.message;
  // store() must give the reopened store from here on, because the old one is closed.
  store_ = std::move(*reopened);

  const std::int64_t other = StoreTask(store());
  EXPECT_EQ(lines(seen, {id, other}), (std::vector<std::string>{"A status failure", "B created new"}));
}

TEST_F(ChangeFeed, RemovalPrunesRowsOfGoneTasksAndOlderCursorsExpire) {
  const std::int64_t a = StoreTask(store());
  ASSERT_OK(UpdateTaskStatusById(store(), a, TaskStatus::kSuccess));
  const std::int64_t afterA = read({}).cursor;
  const std::int64_t b = StoreTask(store());
  removeEnded();  // a goes: its rows before b's creation are pruned, its removal stays

  const ChangeRead tooOld = read({.after = 0});
  EXPECT_TRUE(tooOld.expired);
  EXPECT_TRUE(tooOld.changes.empty());
  // The oldest usable cursor is one below the oldest row kept. That row is b's creation, which
  // directly follows afterA.
  EXPECT_EQ(tooOld.oldest, afterA);
  // The limit itself is still valid: nothing after it has been pruned.
  EXPECT_FALSE(read({.after = afterA}).expired);
  EXPECT_EQ(lines(afterA, {a, b}), (std::vector<std::string>{"B created new", "A removed success"}));
  // A cursor above the newest row counts as expired too, instead of reading as an empty feed.
  EXPECT_TRUE(read({.after = read({}).cursor + 1}).expired) << "a cursor this store never gave";

  // With every task gone only the newest row stays, and ids go on above it.
  ASSERT_OK(UpdateTaskStatusById(store(), b, TaskStatus::kFailure));
  const std::int64_t last = read({}).cursor;
  removeEnded();
  EXPECT_EQ(QueryInt("SELECT count(*) FROM changes"), 1);
  const std::int64_t removal = read({}).cursor;
  EXPECT_GT(removal, last);
  const std::int64_t c = StoreTask(store());
  // Only b's removal survived the pruning, so the oldest cursor lies just below it, and a's
  // removal row is gone as well.
  EXPECT_EQ(read({}).oldest, removal - 1);
  EXPECT_EQ(lines(removal - 1, {a, b, c}), (std::vector<std::string>{"B removed failure", "C created new"}));
}

TEST_F(ChangeFeed, FiltersByStatusAndTagIncludingRemovedTasks) {
  // Stored first, so its creation is the oldest row and reading from 0 stays valid after the
  // removal.
  keepRows();
  const std::int64_t web = StoreTask(store(), std::vector<std::string>{"web", "db"});
  const std::int64_t other = StoreTask(store(), std::vector<std::string>{"mail"});
  ASSERT_OK(UpdateTaskStatusById(store(), web, TaskStatus::kFailure));
  ASSERT_OK(UpdateTaskStatusById(store(), other, TaskStatus::kFailure));
  const std::int64_t beforeRemoval = read({}).cursor;
  removeEnded();

  auto described = [](const ChangeRead& r) {
    std::vector<std::string> out;
    for (const Change& c : r.changes) out.push_back(std::to_string(c.taskId) + " " + c.kind);
    return out;
  };
  const std::string w = std::to_string(web), o = std::to_string(other);
  // A removal carries the task's last status, so it matches "failure" as well, while the creations
  // are left out as "new" or "processing".
  EXPECT_EQ(described(read({.after = 0, .statuses = {"failure"}})),
            (std::vector<std::string>{w + " status", o + " status", w + " removed", o + " removed"}));
  // The task is already removed here, so its change must match by tag without the task's own row.
  // "db" is its second tag, so any of a task's tags can match.
  EXPECT_EQ(described(read({.after = beforeRemoval, .tag = "db"})), std::vector<std::string>{w + " removed"});
  // Both filters must hold: the mail task's removal has the right tag, but its status is
  // "failure".
  EXPECT_EQ(described(read({.after = beforeRemoval, .statuses = {"new"}, .tag = "mail"})), std::vector<std::string>{});

  // A filter that matches nothing still moves the cursor past what it examined.
  const ChangeRead none = read({.after = 0, .tag = "nothing"});
  EXPECT_TRUE(none.changes.empty());
  EXPECT_EQ(none.cursor, read({}).cursor);
}

}  // namespace
}  // namespace kestrane::storage
