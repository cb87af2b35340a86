// The event timeline written by the database's own triggers: one event per status change of a
// task or of its tries, in the same transaction as the change, removed with the task.
#include "storage/events.h"

#include <gtest/gtest.h>

#include <regex>

#include "config/config.h"
#include "storage/claiming.h"
#include "storage/processes.h"
#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "storage/tasks.h"
#include "test_util.h"

namespace kestrane::storage {
namespace {

using kestrane::testing::StoreFixture;
using kestrane::testing::StoreProcess;
using kestrane::testing::StoreTask;

class Events : public StoreFixture {
 protected:
  // Reduces a timeline to its kinds, in the order GetTaskEvents returns them, so that a test can
  // compare a whole history in one expectation. A failed read is reported here and then gives an
  // empty list, which keeps the loop from touching an absent result.
  std::vector<std::string> kinds(std::int64_t taskId) {
    auto events = GetTaskEvents(store(), taskId);
    EXPECT_TRUE(events.has_value());
    std::vector<std::string> out;
    for (const TaskEvent& e : events.value_or(std::vector<TaskEvent>{})) out.push_back(e.kind);
    return out;
  }
};

// Takes one task through two tries, a timeout and then a success, and expects the complete list of
// 14 events. Claiming has to come before each start, because StartProcessOfClaimedTask answers
// false for a task that is not claimed.
TEST_F(Events, EveryStatusChangeOfATaskAndItsTriesHasItsEvent) {
  const std::int64_t id = StoreTask(store());
  ASSERT_OK(ClaimTasks(store(), config::Defaults().Concurrency));
  models::Process first = StoreProcess(store(), id);
  ASSERT_EQ(StartProcessOfClaimedTask(store(), first), Result<bool>(true));
  ASSERT_OK(CompleteProcess(store(), first, models::ProcessStatus::kTimeout));
  // The timeout has left the task in failure. This write makes it claimable again and appears in
  // the timeline as "retry_requested"; without it the second ClaimTasks would have nothing to
  // claim.
  ASSERT_OK(UpdateTaskStatusById(store(), id, models::TaskStatus::kRetriableFailure));
  ASSERT_OK(ClaimTasks(store(), config::Defaults().Concurrency));
  models::Process second = StoreProcess(store(), id);
  ASSERT_EQ(StartProcessOfClaimedTask(store(), second), Result<bool>(true));
  ASSERT_OK(CompleteProcess(store(), second, models::ProcessStatus::kSuccess));

  // The order is part of the expectation: starting a try lists the task's "processing" before
  // "try_started", while ending it lists "try_timeout" or "try_success" before the task's own
  // "failure" or "success".
  EXPECT_EQ(kinds(id), (std::vector<std::string>{"created", "claimed", "try_created", "processing", "try_started",
                                                 "try_timeout", "failure", "retry_requested", "claimed", "try_created",
                                                 "processing", "try_started", "try_success", "success"}));
  auto events = GetTaskEvents(store(), id);
  ASSERT_OK(events);
  // regex_match has to cover the whole string, so "2026-03-10T11:21:07.345Z" passes, and a time
  // without milliseconds or without the final Z does not.
  const std::regex millisecondsUtc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const TaskEvent& e : *events) {
    EXPECT_TRUE(std::regex_match(e.time, millisecondsUtc)) << e.time;
    EXPECT_FALSE(e.message.empty());
    // Compares both ways: a "try_" kind must carry a process ID and any other kind must not.
    // "retry_requested" contains "try_" but does not start with it, so it belongs to the task
    // alone.
    EXPECT_EQ(e.processId.has_value(), e.kind.starts_with("try_")) << e.kind;
  }
  // Index 4 is the first "try_started", after created, claimed, try_created and processing. The
  // unit is named after the ID of the try, not that of the task.
  EXPECT_EQ((*events)[4].message, "try " + std::to_string(first.ID) + " started as unit run-orvex-task-" +
                                      std::to_string(first.ID) + ".service");
}

TEST_F(Events, AClaimReleasedAfterARestartAndAStopBeforeATrySayWhy) {
  const std::int64_t released = StoreTask(store());
  const std::int64_t stopped = StoreTask(store());
  ASSERT_OK(ClaimTasks(store(), config::Defaults().Concurrency));
  // Puts both claims back without a try having been created. The expected 2 also requires that the
  // single ClaimTasks call above took both tasks.
  ASSERT_EQ(RetryClaimedTasks(store()), Result<std::int64_t>(2));
  // The same task status has two kinds: it reads "failure" when the end of a try brought it, as in
  // the test above, and "stopped" here, where it is set directly with no try running.
  ASSERT_OK(UpdateTaskStatusById(store(), stopped, models::TaskStatus::kFailure));
  EXPECT_EQ(kinds(released), (std::vector<std::string>{"created", "claimed", "released"}));
  EXPECT_EQ(kinds(stopped), (std::vector<std::string>{"created", "claimed", "released", "stopped"}));
}

TEST_F(Events, AChangeWhoseEventCannotBeWrittenDoesNotHappen) {
  const std::int64_t id = StoreTask(store());
  // The event is inserted by a trigger of the status update, so RAISE(ABORT) in this nested
  // trigger fails the update itself and takes its change back with it.
  Exec("CREATE TRIGGER refuse_event BEFORE INSERT ON task_events BEGIN SELECT RAISE(ABORT, 'no room'); END");
  EXPECT_FALSE(UpdateTaskStatusById(store(), id, models::TaskStatus::kFailure).has_value());
  auto task = GetTaskById(store(), id);
  // Two checks, as the result can be a failed read or a successful one that found no task.
  ASSERT_TRUE(task && *task);
  EXPECT_EQ((*task)->Status, "new");
  Exec("DROP TRIGGER refuse_event");
  EXPECT_EQ(kinds(id), std::vector<std::string>{"created"});
}

TEST_F(Events, TheCreationEventIsReadFromTheTaskItselfOrFromTheRowAnEarlierVersionStored) {
  const std::int64_t id = StoreTask(store());
  // Gives the task a known creation time in whole seconds, which the derived event must show with
  // ".000" milliseconds.
  Exec("UPDATE tasks SET created = '2026-03-10 11:21:07' WHERE id = " + std::to_string(id));
  // No row is stored for a creation. The one event that GetTaskEvents returns below is therefore
  // built from the task's own row.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM task_events WHERE task_id = " + std::to_string(id)), 0);
  auto events = GetTaskEvents(store(), id);
  ASSERT_OK(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].time, "2026-03-10T11:21:07.000Z");
  EXPECT_EQ((*events)[0].message, "created; it waits to be claimed");
  EXPECT_FALSE((*events)[0].processId.has_value());

  // A database of an earlier version, which wrote the creation as a row, opened by this one.
  Exec(
      "CREATE TRIGGER task_event_created AFTER INSERT ON tasks BEGIN INSERT INTO task_events (task_id, time, kind, "
      "message) VALUES (NEW.id, '2026-03-10T11:21:07.345Z', 'created', 'created; it waits to be claimed'); END");
  // Stored while the trigger above exists, so this task has a real "created" row, recognisable by
  // its .345 milliseconds.
  const std::int64_t older = StoreTask(store());
  ASSERT_OK(store().Close());
  auto reopened = Init(dataDir_.str());
  ASSERT_TRUE(reopened.has_value());
  // The calls below go through store(), so the fixture has to hold the reopened store instead of
  // the closed one.
  store_ = std::move(*reopened);
  ASSERT_OK(UpdateTaskStatusById(store(), older, models::TaskStatus::kFailure));
  events = GetTaskEvents(store(), older);
  ASSERT_OK(events);
  // Two events, not three: a stored creation row replaces the one derived from the task, and its
  // time keeps the .345 that the row was written with.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].kind, "created");
  EXPECT_EQ((*events)[0].time, "2026-03-10T11:21:07.345Z");
  EXPECT_EQ((*events)[1].kind, "stopped");
  const std::int64_t newer = StoreTask(store());
  // The trigger created above no longer fires, so opening the database has removed it. Otherwise
  // this new task would have a stored row as well.
  EXPECT_EQ(QueryInt("SELECT count(*) FROM task_events WHERE task_id = " + std::to_string(newer)), 0);
  EXPECT_EQ(kinds(newer), std::vector<std::string>{"created"});
  // The fallback holds one event, so a failed read is not empty and fails the expectation. Just a
  // successful read without events passes for this unused ID.
  EXPECT_TRUE(GetTaskEvents(store(), newer + 1).value_or(std::vector<TaskEvent>{{}}).empty());
}

// SQLite refuses to drop a column that a trigger still names, which is why both triggers go before
// the columns. Init must then add just the missing columns, since adding an existing one is an
// error, and must bring the triggers back, or the stop below would leave no event.
TEST_F(Events, AnEarlierTimelineGetsThePeerColumnsAlsoAfterAStartCutShortBetweenThem) {
  const std::int64_t id = StoreTask(store());
  // An earlier version's table, with only the first peer column added before a start ended.
  Exec(
      "DROP TRIGGER task_event_status; DROP TRIGGER task_event_try_status; "
      "ALTER TABLE task_events DROP COLUMN peer_name; ALTER TABLE task_events DROP COLUMN peer_pid");
  ASSERT_OK(store().Close());
  auto reopened = Init(dataDir_.str());
  ASSERT_TRUE(reopened.has_value());
  store_ = std::move(*reopened);
  const common::Peer peer{1000, 4242, "panel"};
  ASSERT_OK(UpdateTaskStatusById(store(), id, models::TaskStatus::kFailure,
                                 TaskChangeReason{"stopped", "stopped at a client's request", peer}));
  auto events = GetTaskEvents(store(), id);
  ASSERT_OK(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ(events->back().message, "stopped at a client's request");
  // Compares the whole peer, so the values kept in the two re-added columns have to come back
  // along with the one in the column that stayed.
  EXPECT_EQ(events->back().peer, peer);
  EXPECT_EQ(events->front().peer, std::nullopt);
}

TEST_F(Events, EventsGoWithTheirTask) {
  const std::int64_t gone = StoreTask(store());
  const std::int64_t kept = StoreTask(store());
  // Both tasks need a status change because a creation stores no row. Without it the count for the
  // deleted task would be 0 even before the delete, and the test would show nothing.
  ASSERT_OK(UpdateTaskStatusById(store(), gone, models::TaskStatus::kFailure));
  ASSERT_OK(UpdateTaskStatusById(store(), kept, models::TaskStatus::kFailure));
  ASSERT_EQ(QueryInt("SELECT count(*) FROM task_events WHERE task_id = " + std::to_string(gone)), 1);
  Exec("DELETE FROM tasks WHERE id = " + std::to_string(gone));
  EXPECT_EQ(QueryInt("SELECT count(*) FROM task_events WHERE task_id = " + std::to_string(gone)), 0);
  EXPECT_EQ(kinds(kept), (std::vector<std::string>{"created", "stopped"}));
}

}  // namespace
}  // namespace kestrane::storage
