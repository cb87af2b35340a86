#include "storage/claiming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "storage/processes.h"
#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "storage/tasks.h"
#include "test_util.h"

namespace kestrane::storage {
namespace {

using kestrane::testing::LogCapture;
using kestrane::testing::StoreFixture;
using kestrane::testing::StoreProcess;
using kestrane::testing::StoreTask;
using Tags = std::vector<std::string>;
using Ids = std::vector<std::int64_t>;

// The default rules with `extra` merged in, and the given total.
config::ConcurrencySection concurrency(std::int64_t total, config::TagLimits extra = {}) {
  config::ConcurrencySection section = config::Defaults().Concurrency;
  section.Limits.Total = total;
  config::Override(section.Rules, config::MakeConcurrencyRules(total, &extra));
  return section;
}

Ids idsOf(const Result<std::vector<models::Task>>& tasks) {
  Ids ids;
  if (tasks) {
    for (const auto& t : *tasks) ids.push_back(t.ID);
  }
  return ids;
}

std::vector<std::size_t> firstPositions(std::size_t n) {
  std::vector<std::size_t> positions(n);
  for (std::size_t i = 0; i < n; i++) positions[i] = i;
  return positions;
}

class Claiming : public StoreFixture {
 protected:
  std::string statusOf(std::int64_t id) {
    auto task = GetTaskById(store(), id);
    return task && *task ? (*task)->Status : "";
  }
};

TEST_F(Claiming, NothingWaitingClaimsNothingAndLogsNothing) {
  LogCapture log("DEBUG");
  StoreTask(store(), std::nullopt, "processing");
  auto claimed = ClaimTasks(store(), concurrency(100));
  ASSERT_OK(claimed);
  EXPECT_TRUE(claimed->empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(Claiming, UnconfiguredTagRunsOneAtATimeAndLogsThePass) {
  LogCapture log("DEBUG");
  Ids ids = {StoreTask(store(), Tags{"x"}), StoreTask(store(), Tags{"x"}), StoreTask(store(), Tags{"x"})};
  auto claimed = ClaimTasks(store(), concurrency(100));
  ASSERT_OK(claimed);
  EXPECT_EQ(idsOf(claimed), Ids{ids[0]});
  EXPECT_EQ(claimed->front().Status, "new") << "records keep the status they were read with";
  EXPECT_EQ(statusOf(ids[0]), "claimed");
  EXPECT_EQ(statusOf(ids[1]), "new");
  EXPECT_NE(log.messages().find("DEBUG Claimed 1 of 3 tasks, active tasks increased from 0 to 1, this took "),
            std::string::npos)
      << log.text();

  // The claimed task is active now, so the next pass admits nothing.
  auto again = ClaimTasks(store(), concurrency(100));
  ASSERT_OK(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(Claiming, WorkedExamplesOfTheRules) {
  struct Case {
    const char* name;
    config::TagLimits extra;
    std::int64_t total;
    std::vector<Tags> active;
    std::vector<Tags> waiting;
    std::vector<bool> claimed;
  } cases[] = {
      {"refused tag does not block later tasks",
       {},
       100,
       std::vector<Tags>(5, Tags{"event_handler"}),
       {{"event_handler"}, {}},
       {false, true}},
      {"long_task refused only by the total",
       {},
       100,
       std::vector<Tags>(100, Tags{"long_task"}),
       {{"long_task"}},
       {false}},
      {"wildcard limit counts all matching tags",
       {{"backup_*", 2}},
       100,
       {{"backup_site1"}, {"backup_site2"}},
       {{"backup_site3"}, {"other"}},
       {false, true}},
      {"admission is cumulative within a pass", {}, 100, {}, {{"import_42"}, {"import_42"}, {}}, {true, false, true}},
      {"specific and wildcard rule both apply",
       {{"site_*", 3}, {"site_a", 1}},
       100,
       {{"site_b"}, {"site_c"}},
       {{"site_a"}, {"site_a"}, {"site_d"}},
       {true, false, false}},
      {"total of zero claims nothing", {}, 0, {}, {{}, {"long_task"}}, {false, false}},
      {"total of minus one is unlimited", {}, -1, std::vector<Tags>(3, Tags{}), {{}, {}}, {true, true}},
      {"total bounds the pass", {}, 2, {}, {{}, {}, {}}, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM tasks");
    for (const auto& tags : c.active) StoreTask(store(), tags, "processing");
    Ids waiting;
    for (const auto& tags : c.waiting) waiting.push_back(StoreTask(store(), tags));
    auto claimed = ClaimTasks(store(), concurrency(c.total, c.extra));
    ASSERT_OK(claimed);
    Ids expected;
    for (std::size_t i = 0; i < waiting.size(); i++) {
      if (c.claimed[i]) expected.push_back(waiting[i]);
      EXPECT_EQ(statusOf(waiting[i]), c.claimed[i] ? "claimed" : "new") << i;
    }
    EXPECT_EQ(idsOf(claimed), expected);
  }
}

// A client's stop (and retry) can land while a try's unit is being started or still runs: the
// task leaves "claimed"/"processing", but its unit runs until the try ends, so its tags stay
// taken and the task itself is not claimed again until then.
TEST_F(Claiming, TaskWithAnUnfinishedTryHoldsItsTagsWhateverItsStatus) {
  struct Case {
    const char* holderStatus;
    const char* tryStatus;  // the holder's only process
    bool waiterClaimed;     // a waiting task with the holder's tag (limit 1)
    bool holderClaimed;
  } cases[] = {
      {"failure", "new", false, false},                // stopped during its launch
      {"failure", "started", false, false},            // stopped; its unit's stop failed
      {"retriable_failure", "new", false, false},      // stopped and retried during its launch
      {"retriable_failure", "started", false, false},  // the same, after the start was recorded
      {"failure", "stopped", true, false},             // the try has ended
      {"retriable_failure", "stopped", false, true},   // ended and retried: it is first in line
      {"success", "success", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.holderStatus) + " with a try " + c.tryStatus);
    Exec("DELETE FROM tasks");
    const std::int64_t holder = StoreTask(store(), Tags{"db"}, c.holderStatus);
    const models::Process process = StoreProcess(store(), holder);
    Exec(fmt::format("UPDATE processes SET status = '{}' WHERE id = {}", c.tryStatus, process.ID));
    const std::int64_t waiter = StoreTask(store(), Tags{"db"});
    auto claimed = ClaimTasks(store(), concurrency(100));
    ASSERT_OK(claimed);
    Ids expected;
    if (c.holderClaimed) expected.push_back(holder);
    if (c.waiterClaimed) expected.push_back(waiter);
    EXPECT_EQ(idsOf(claimed), expected);
  }
}

TEST_F(Claiming, RetriableFailureIsClaimedLikeNewAndReadWhole) {
  std::int64_t id = StoreTask(store(), Tags{"a", "b"}, "retriable_failure");
  auto stored = GetTaskById(store(), id);
  ASSERT_OK(stored);
  ASSERT_TRUE(stored->has_value());
  auto claimed = ClaimTasks(store(), concurrency(100));
  ASSERT_OK(claimed);
  EXPECT_EQ(idsOf(claimed), Ids{id});
  EXPECT_EQ(claimed->front(), **stored) << "every field, with the status it was read with";
}

TEST_F(Claiming, BoundedReadsFindWhatAFullReadFinds) {
  // The pass reads each status in batches and stops once nothing more can be admitted; the result,
  // the statuses and the counts in the debug line must be those of one read of the whole window.
  struct Rows {
    std::string_view status;
    std::optional<Tags> tags;
    int count = 1;
  };
  const Rows untagged{"new", std::nullopt};
  struct Case {
    const char* name;
    std::int64_t total;
    config::TagLimits extra;
    std::vector<Rows> rows;
    std::vector<std::size_t> claimed;  // positions in the stored rows, expanded, oldest first
    std::string line;                  // the debug line's numbers; empty when no line is due
  } cases[] = {
      {"blocked heads beyond the first batches are passed over",
       500,
       {},
       {{"processing", Tags{"x"}}, {"new", Tags{"x"}, 300}, untagged},
       {301},
       "Claimed 1 of 301 tasks, active tasks increased from 1 to 2"},
      {"blocked heads with an unlimited total",
       -1,
       {},
       {{"claimed", Tags{"x"}}, {"retriable_failure", Tags{"x"}, 100}, untagged},
       {101},
       "Claimed 1 of 101 tasks, active tasks increased from 1 to 2"},
      {"statuses interleaved compete by id",
       100,
       {},
       {{"retriable_failure", Tags{"x"}},
        {"new", Tags{"x"}},
        {"new", Tags{"y"}},
        {"retriable_failure", Tags{"y"}},
        untagged},
       {0, 2, 4},
       "Claimed 3 of 5 tasks, active tasks increased from 0 to 3"},
      {"window counts both statuses",
       3,
       {},
       {{"new", Tags{"x"}}, {"retriable_failure", Tags{"x"}}, {"new", Tags{"x"}}, {"retriable_failure", std::nullopt}},
       {0},
       "Claimed 1 of 3 tasks, active tasks increased from 0 to 1"},
      {"window ends inside later batches of both statuses",
       50,
       {},
       {{"new", std::nullopt, 20},
        {"retriable_failure", std::nullopt, 20},
        {"new", std::nullopt, 20},
        {"retriable_failure", std::nullopt, 20}},
       firstPositions(50),
       "Claimed 50 of 50 tasks, active tasks increased from 0 to 50"},
      {"full total reads nothing but counts the window",
       2,
       {},
       {{"processing", std::nullopt, 2}, {"new", std::nullopt, 4}},
       {},
       "Claimed 0 of 2 tasks, active tasks increased from 2 to 2"},
      {"more active than the total counts only the total",
       3,
       {},
       {{"claimed", std::nullopt}, {"processing", std::nullopt}, {"claimed", std::nullopt, 3}, untagged},
       {},
       "Claimed 0 of 1 tasks, active tasks increased from 3 to 3"},
      {"total of zero counts every waiting task",
       0,
       {},
       {untagged, {"retriable_failure", std::nullopt}, untagged},
       {},
       "Claimed 0 of 3 tasks, active tasks increased from 0 to 0"},
      {"rule over every tag filled by the pass counts the unread rest",
       -1,
       {{"*", 2}},
       {{"processing", std::nullopt}, {"new", std::nullopt, 60}, {"retriable_failure", std::nullopt, 40}},
       {1},
       "Claimed 1 of 100 tasks, active tasks increased from 1 to 2"},
      {"nothing waiting logs nothing", 2, {}, {{"processing", std::nullopt, 2}}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM tasks");
    std::vector<std::pair<std::int64_t, std::string_view>> stored;
    Exec("BEGIN");
    for (const auto& rows : c.rows) {
      for (int i = 0; i < rows.count; i++) stored.emplace_back(StoreTask(store(), rows.tags, rows.status), rows.status);
    }
    Exec("COMMIT");

    LogCapture log("DEBUG");
    auto claimed = ClaimTasks(store(), concurrency(c.total, c.extra));
    ASSERT_OK(claimed);
    Ids expected;
    for (std::size_t position : c.claimed) expected.push_back(stored[position].first);
    EXPECT_EQ(idsOf(claimed), expected);
    for (const auto& task : *claimed) {
      auto read = std::find_if(stored.begin(), stored.end(), [&](const auto& row) { return row.first == task.ID; });
      ASSERT_NE(read, stored.end());
      EXPECT_EQ(task.Status, read->second) << "the status it was read with";
    }
    for (std::size_t i = 0; i < stored.size(); i++) {
      const bool wasClaimed = std::find(c.claimed.begin(), c.claimed.end(), i) != c.claimed.end();
      EXPECT_EQ(statusOf(stored[i].first), wasClaimed ? "claimed" : stored[i].second) << i;
    }
    const std::string messages = log.messages();
    if (c.line.empty()) {
      EXPECT_EQ(messages, "");
    } else {
      EXPECT_NE(messages.find("DEBUG " + c.line + ", this took "), std::string::npos) << messages;
    }
  }
}

TEST_F(Claiming, WindowHoldsOnlyTheOldestCandidates) {
  // The three oldest waiting tasks are refused (their tag is busy); the fourth would be admitted
  // but lies outside the window of Limits.Total candidates.
  StoreTask(store(), Tags{"busy"}, "processing");
  for (int i = 0; i < 3; i++) StoreTask(store(), Tags{"busy"});
  std::int64_t young = StoreTask(store());
  auto claimed = ClaimTasks(store(), concurrency(3));
  ASSERT_OK(claimed);
  EXPECT_TRUE(claimed->empty());
  EXPECT_EQ(statusOf(young), "new");
}

TEST_F(Claiming, ActiveTasksAreCountedUpToTheTotal) {
  // After the total was lowered more tasks are active than it allows: the total still refuses.
  for (int i = 0; i < 5; i++) StoreTask(store(), std::nullopt, "processing");
  StoreTask(store());
  auto claimed = ClaimTasks(store(), concurrency(3));
  ASSERT_OK(claimed);
  EXPECT_TRUE(claimed->empty());
}

TEST_F(Claiming, StopWrittenDuringPassesIsNeverOverwritten) {
  // A stopper thread fails waiting tasks while claiming passes run. A stopped task is no longer
  // a candidate, so every task the stopper reached must end up "failure", never "claimed".
  // The two overlap for sure: the stops start only after a first pass, and halfway through
  // they wait until another whole pass has run.
  constexpr int kTasks = 300;
  Ids ids;
  for (int i = 0; i < kTasks; i++) ids.push_back(StoreTask(store()));
  std::mutex mutex;
  std::condition_variable passed;
  int passes = 0;
  std::atomic<bool> done{false};
  auto waitForPasses = [&](int count) {
    std::unique_lock lock(mutex);
    return passed.wait_for(lock, std::chrono::seconds(60), [&] { return passes >= count; });
  };
  std::thread claimer([&] {
    while (!done) {
      auto claimed = ClaimTasks(store(), concurrency(-1));
      EXPECT_TRUE(claimed.has_value());
      // Give the claimed ones back so that they compete again; tasks stopped meanwhile stay stopped.
      EXPECT_TRUE(
          store()
              .Run([](Connection& db) { return db.Exec("UPDATE tasks SET status = 'new' WHERE status = 'claimed'"); })
              .has_value());
      std::lock_guard lock(mutex);
      passes++;
      passed.notify_all();
    }
  });
  ASSERT_TRUE(waitForPasses(1));
  int before = 0;
  for (std::size_t i = 0; i < ids.size(); i++) {
    if (i == ids.size() / 2) {
      {
        std::lock_guard lock(mutex);
        before = passes;
      }
      EXPECT_TRUE(waitForPasses(before + 2)) << "no claiming pass ran while tasks were being stopped";
    }
    EXPECT_OK(UpdateTaskStatusById(store(), ids[i], models::TaskStatus::kFailure));
  }
  done = true;
  claimer.join();
  for (std::int64_t id : ids) EXPECT_EQ(statusOf(id), "failure") << id;
}

TEST_F(Claiming, RetryClaimedTasksReleasesTasksAndStopsTheirProcesses) {
  std::int64_t claimed = StoreTask(store(), std::nullopt, "claimed");
  std::int64_t processing = StoreTask(store(), std::nullopt, "processing");
  models::Process fresh = StoreProcess(store(), claimed);
  models::Process running = StoreProcess(store(), processing);
  ASSERT_OK(StartProcess(store(), running));
  ASSERT_OK(UpdateTaskStatusById(store(), processing, models::TaskStatus::kProcessing));

  auto released = RetryClaimedTasks(store());
  ASSERT_OK(released);
  EXPECT_EQ(*released, 1);
  EXPECT_EQ(statusOf(claimed), "retriable_failure");
  EXPECT_EQ(statusOf(processing), "processing") << "a running task is followed by the probes instead";
  auto rows = GetProcessesById(store(), fresh.ID);
  ASSERT_OK(rows);
  EXPECT_EQ(rows->front().Status, "stopped");
  rows = GetProcessesById(store(), running.ID);
  ASSERT_OK(rows);
  EXPECT_EQ(rows->front().Status, "started");

  auto next = ClaimTasks(store(), concurrency(100));
  ASSERT_OK(next);
  EXPECT_EQ(idsOf(next), Ids{claimed});

  auto none = RetryClaimedTasks(store());
  ASSERT_OK(none);
  EXPECT_EQ(*none, 1) << "the task claimed again just now is released again";
}

TEST_F(Claiming, ReadIndexesComeBackOnStartAndServeTheStatusReads) {
  // A fresh store has them (the drop below would fail otherwise). A database written by a build
  // without them gets them on the next start, with no migration applied or recorded.
  Exec("DROP INDEX idx_tasks_status_id; DROP INDEX idx_processes_status_id");
  ASSERT_OK(store().Close());
  {
    LogCapture log("INFO");
    auto reopened = Init(dataDir_.str());
    ASSERT_TRUE(reopened.has_value());
    store_ = std::move(*reopened);
    EXPECT_EQ(log.messages(), "");
  }
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM schema_migrations"), 2);

  // Each read walks its index in id order: no scan of the table, no sort of what it finds.
  struct Read {
    const char* sql;
    const char* index;
  } reads[] = {
      {"SELECT * FROM tasks WHERE (status = 'new') AND (id >= 7) ORDER BY id LIMIT 32", "idx_tasks_status_id"},
      {"SELECT COUNT(*) FROM (SELECT 1 FROM tasks WHERE status = 'new' AND id > 7 ORDER BY id LIMIT -1)",
       "idx_tasks_status_id"},
      {"SELECT id, task_id, started, completed, status FROM processes WHERE status = 'started' ORDER BY id",
       "idx_processes_status_id"},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.sql);
    auto plan = QueryPlan(read.sql);
    ASSERT_OK(plan);
    EXPECT_NE(plan->find(std::string("INDEX ") + read.index + " (status=?"), std::string::npos) << *plan;
    EXPECT_EQ(plan->find("TEMP B-TREE"), std::string::npos) << *plan;
  }
}

TEST(EffectiveTags, AppendTheTotalToEachTask) {
  models::Task none;
  models::Task two;
  two.ConcurrencyRules = Tags{"b", "a"};
  EXPECT_EQ(getEffectiveConcurrencyRules(none), Tags{"__TOTAL__"});
  EXPECT_EQ(getConcurrencyRules({two, none}), (Tags{"b", "a", "__TOTAL__", "__TOTAL__"}));
}

}  // namespace
}  // namespace kestrane::storage
