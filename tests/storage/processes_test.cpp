/*
 * Checks how the status of a process, one try of a task, may move and what each move does to the
 * task's row. The tests store tasks and processes through the factories, act through the storage
 * functions and then read both rows back. To begin from a chosen status they bypass the transition
 * rules: force writes a process row directly with old time stamps, and touched later tells whether
 * a write has refreshed one of them. Refused moves come in two forms, an error or a success that
 * changes nothing, and the tests keep these apart.
 */
#include "storage/processes.h"

#include <gtest/gtest.h>

#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "storage/tasks.h"
#include "test_util.h"

namespace kestrane::storage {
namespace {

using kestrane::testing::StoreFixture;
using kestrane::testing::StoreTask;

// Far enough back that a fresh time stamp is later. With the year first and fixed widths,
// comparing such times as text gives their order in time.
constexpr const char* kOld = "2000-01-01 00:00:00";

// The status a case's text names.
models::ProcessStatus named(std::string_view text) {
  const std::optional<models::ProcessStatus> status = models::ParseProcessStatus(text);
  EXPECT_TRUE(status.has_value()) << text;
  // A misspelt status in a table has already been reported by the line above; kNew merely lets the
  // helper return a value.
  return status.value_or(models::ProcessStatus::kNew);
}

class Processes : public StoreFixture {
 protected:
  models::Process newProcess(std::int64_t taskId) { return kestrane::testing::StoreProcess(store(), taskId); }
  // Puts the process row into `status` with old time stamps, to see which ones a write touches.
  void force(const models::Process& p, const std::string& status) {
    // Writes past the transition rules, so any status can be a starting point. Both time columns
    // get the old value, even for "new", so that touched can judge either of them afterwards.
    Exec("UPDATE processes SET status = '" + status + "', started = '" + kOld + "', completed = '" + kOld +
         "' WHERE id = " + std::to_string(p.ID));
  }
  std::string statusOf(const models::Process& p) {
    auto rows = GetProcessesById(store(), p.ID);
    EXPECT_TRUE(rows.has_value() && rows->size() == 1);
    // Checks the row again because EXPECT_TRUE does not leave the function, and ASSERT cannot be
    // used in one that returns a value. The empty string equals no status, so the caller's
    // comparison fails as well.
    return rows && rows->size() == 1 ? rows->front().Status : "";
  }
  std::string taskStatus(std::int64_t id) {
    auto task = GetTaskById(store(), id);
    // A failed read and a missing task both give an empty string, which matches no expected
    // status.
    return task && *task ? (*task)->Status : "";
  }
  // Meaningful after force, which has set the column to kOld: a later value means that a write has
  // refreshed it since.
  bool touched(const models::Process& p, const char* column) {
    return QueryInt(std::string("SELECT ") + column + " > '" + kOld +
                    "' FROM processes WHERE id = " + std::to_string(p.ID)) == 1;
  }
};

TEST_F(Processes, CreateGivesNewProcessWithoutTimes) {
  std::int64_t task = StoreTask(store());
  models::Process p = newProcess(task);
  EXPECT_GT(p.ID, 0);
  auto rows = GetProcessesByTaskId(store(), task);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Status, "new");
  // None of the four may be set: a try that has merely been created has no times, no pid and no
  // exit code.
  EXPECT_FALSE(rows->front().Started || rows->front().Completed || rows->front().Pid || rows->front().ExitCode);
}

// Each case forces a status, requests another and checks the status and both time stamps.
// Repeating a status is accepted and refreshes its time: started to started renews "started",
// stopped to stopped renews "completed". A final status does not give way to a different one:
// success to failure stays "success" and touches neither column.
TEST_F(Processes, StateMachine) {
  struct Case {
    const char* from;
    const char* to;
    const char* result;
    const char* touchedColumn;  // the time stamp the write refreshes, or null when refused
  } cases[] = {
      {"new", "started", "started", "started"},       {"started", "started", "started", "started"},
      {"new", "failure", "failure", "completed"},     {"started", "success", "success", "completed"},
      {"started", "timeout", "timeout", "completed"}, {"stopped", "stopped", "stopped", "completed"},
      {"success", "failure", "success", nullptr},     {"stopped", "success", "stopped", nullptr},
      {"failure", "started", "failure", nullptr},
  };
  std::int64_t task = StoreTask(store());
  for (const auto& c : cases) {
    models::Process p = newProcess(task);
    force(p, c.from);
    // A refused move between these statuses is not an error. The call succeeds and leaves the row
    // as it was, so the outcome has to be read from the row.
    ASSERT_OK(updateProcessStatusById(store(), p.ID, named(c.to)));
    EXPECT_EQ(statusOf(p), c.result) << c.from << " -> " << c.to;
    // Checks both directions: the named column must be refreshed and the other must not. For new
    // to failure, "completed" is renewed and "started" still holds the old time.
    EXPECT_EQ(touched(p, "started"), c.touchedColumn && std::string(c.touchedColumn) == "started") << c.from << c.to;
    EXPECT_EQ(touched(p, "completed"), c.touchedColumn && std::string(c.touchedColumn) == "completed")
        << c.from << " -> " << c.to;
  }
}

TEST_F(Processes, RefusalsWithErrors) {
  std::int64_t task = StoreTask(store());
  models::Process p = newProcess(task);
  // Unlike the quiet refusals in StateMachine, asking for "new" is an error, since no process can
  // return to that status.
  auto toNew = updateProcessStatusById(store(), p.ID, models::ProcessStatus::kNew);
  ASSERT_FALSE(toNew.has_value());
  EXPECT_EQ(toNew.error().message, "Invalid transition of process=" + std::to_string(p.ID) + " to status 'new'");

  // "started" does not end a try, so CompleteProcess rejects it before anything is stored: process
  // and task both still read "new".
  auto started = CompleteProcess(store(), p, models::ProcessStatus::kStarted);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "Incorrect status passed to CompleteProcess: 'started'");
  EXPECT_EQ(statusOf(p), "new");
  EXPECT_EQ(taskStatus(task), "new");

  // completeProcessesByTaskIds works on a connection, so it is called inside store().Run, which
  // hands its error back to the caller. It makes its own check for an ending status, with a
  // different message.
  auto conn = store().Run(
      [&](Connection& db) { return completeProcessesByTaskIds(db, {task}, models::ProcessStatus::kStarted); });
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message, "Processes cannot be completed by transition to status 'started'");
}

// A task has fewer outcomes than a try: success stays success, while failure, timeout and stopped
// all leave the task in "failure".
TEST_F(Processes, StartAndCompleteMoveTheTask) {
  struct Case {
    const char* status;
    const char* task;
  } cases[] = {{"success", "success"}, {"failure", "failure"}, {"timeout", "failure"}, {"stopped", "failure"}};
  for (const auto& c : cases) {
    std::int64_t task = StoreTask(store());
    models::Process p = newProcess(task);
    // StartProcess does not ask for a claim: the task is still "new" here and moves to
    // "processing" all the same.
    ASSERT_OK(StartProcess(store(), p));
    EXPECT_EQ(taskStatus(task), "processing");
    ASSERT_OK(CompleteProcess(store(), p, named(c.status)));
    EXPECT_EQ(statusOf(p), c.status);
    EXPECT_EQ(taskStatus(task), c.task) << c.status;
    auto rows = GetProcessesById(store(), p.ID);
    ASSERT_OK(rows);
    EXPECT_TRUE(rows->front().Started && rows->front().Completed);
  }
}

// The two rows are treated differently. The process keeps its final status, but the task takes the
// status that was passed, whether or not the process row accepted it.
TEST_F(Processes, TaskFollowsTheStatusPassedEvenWhenTheRowIsFinal) {
  std::int64_t task = StoreTask(store());
  models::Process p = newProcess(task);
  force(p, "stopped");
  ASSERT_OK(CompleteProcess(store(), p, models::ProcessStatus::kSuccess));
  EXPECT_EQ(statusOf(p), "stopped");
  EXPECT_FALSE(touched(p, "completed"));
  EXPECT_EQ(taskStatus(task), "success");

  // The same holds for starting: the process stays "stopped" while the task goes from "success"
  // back to "processing". A caller that must not revive a task needs StartProcessOfClaimedTask.
  ASSERT_OK(StartProcess(store(), p));
  EXPECT_EQ(statusOf(p), "stopped");
  EXPECT_EQ(taskStatus(task), "processing");
}

TEST_F(Processes, LaunchStartsOnlyWhileItsTaskIsStillClaimed) {
  struct Case {
    const char* taskBefore;
    bool started;
    const char* process;
    const char* taskAfter;
  } cases[] = {
      {"claimed", true, "started", "processing"},
      {"failure", false, "new", "failure"},                      // stopped by a client meanwhile
      {"retriable_failure", false, "new", "retriable_failure"},  // stopped, then retried
  };
  for (const auto& c : cases) {
    // The third argument stores the task directly in the given status, without going through
    // ClaimTasks.
    const std::int64_t task = StoreTask(store(), std::nullopt, c.taskBefore);
    const models::Process p = newProcess(task);
    // The result has two layers: an error means that the store failed, while false means that the
    // launch came too late and neither row was changed.
    auto started = StartProcessOfClaimedTask(store(), p);
    ASSERT_OK(started);
    EXPECT_EQ(*started, c.started) << c.taskBefore;
    EXPECT_EQ(statusOf(p), c.process) << c.taskBefore;
    EXPECT_EQ(taskStatus(task), c.taskAfter) << c.taskBefore;
  }
  // Stopped, retried and claimed again while the launch ran: the task reads "claimed", but for
  // the newer try. One try per claim: the older launch writes nothing.
  const std::int64_t reclaimed = StoreTask(store(), std::nullopt, "claimed");
  const models::Process older = newProcess(reclaimed);
  const models::Process newer = newProcess(reclaimed);
  // Checking the task's status alone would let this start through. It must also be the task's
  // latest try, and here a newer one exists.
  auto olderStarted = StartProcessOfClaimedTask(store(), older);
  ASSERT_OK(olderStarted);
  EXPECT_FALSE(*olderStarted);
  EXPECT_EQ(statusOf(older), "new");
  EXPECT_EQ(taskStatus(reclaimed), "claimed");
  // Works because the refused start has left the task "claimed". Had the older launch moved it to
  // "processing", the newer try could no longer start.
  auto newerStarted = StartProcessOfClaimedTask(store(), newer);
  ASSERT_OK(newerStarted);
  EXPECT_TRUE(*newerStarted);
  EXPECT_EQ(taskStatus(reclaimed), "processing");

  // A task removed meanwhile (its processes go with it).
  const models::Process orphan = newProcess(StoreTask(store(), std::nullopt, "claimed"));
  // The Process object in memory still names the deleted task, just as a launch under way would.
  // Starting it has to answer false, not an error.
  Exec("DELETE FROM tasks WHERE id = " + std::to_string(orphan.TaskID));
  auto orphanStarted = StartProcessOfClaimedTask(store(), orphan);
  ASSERT_OK(orphanStarted);
  EXPECT_FALSE(*orphanStarted);

  // Both writes or neither: a process row that cannot be written leaves the task claimed.
  const std::int64_t task = StoreTask(store(), std::nullopt, "claimed");
  const models::Process p = newProcess(task);
  // Makes the process update fail within the start. The trigger's text comes back as the error
  // message, and the task must still be "claimed", so that no task reads "processing" without a
  // started try.
  Exec("CREATE TRIGGER fail_process BEFORE UPDATE ON processes BEGIN SELECT RAISE(ABORT, 'no process update'); END");
  auto started = StartProcessOfClaimedTask(store(), p);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, "no process update");
  EXPECT_EQ(taskStatus(task), "claimed");
}

TEST_F(Processes, FailedStartHasCompletedButNoStarted) {
  models::Process p = newProcess(StoreTask(store()));
  // Goes from "new" straight to "failure", as when a launch fails before anything runs. Completing
  // does not fill in a start time, so a missing Started tells such a try from one that ran.
  ASSERT_OK(CompleteProcess(store(), p, models::ProcessStatus::kFailure));
  auto rows = GetProcessesById(store(), p.ID);
  ASSERT_OK(rows);
  EXPECT_FALSE(rows->front().Started.has_value());
  EXPECT_TRUE(rows->front().Completed.has_value());
}

TEST_F(Processes, Queries) {
  std::int64_t t1 = StoreTask(store());
  std::int64_t t2 = StoreTask(store());
  models::Process a = newProcess(t1);
  models::Process b = newProcess(t1);
  models::Process c = newProcess(t2);
  ASSERT_OK(StartProcess(store(), a));
  ASSERT_OK(StartProcess(store(), c));

  // Keeps the order of the rows, so the comparisons below check the sorting as well as the
  // selection.
  auto ids = [](const Result<std::vector<models::Process>>& rows) {
    std::vector<std::int64_t> out;
    if (rows) {
      for (const auto& p : *rows) out.push_back(p.ID);
    }
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids(GetAllProcesses(store())), (V{a.ID, b.ID, c.ID}));
  EXPECT_EQ(ids(GetProcessesByTaskId(store(), t1)), (V{a.ID, b.ID}));
  EXPECT_EQ(ids(GetStartedProcesses(store())), (V{a.ID, c.ID}));
  // b exists but is still "new", so a lookup limited to started processes finds nothing.
  EXPECT_EQ(ids(GetStartedProcessesById(store(), b.ID)), V{});
  EXPECT_EQ(ids(GetStartedProcessesById(store(), c.ID)), V{c.ID});
  EXPECT_EQ(ids(GetStartedProcessesByTaskId(store(), t1)), V{a.ID});
  EXPECT_EQ(ids(GetProcessesById(store(), 999)), V{});
  force(b, "failure");
  models::Process d = newProcess(t2);
  // Unfinished covers "new" as well as "started": a and c are running and d has just been created,
  // while b is left out because of its failure.
  EXPECT_EQ(ids(GetUnfinishedProcesses(store())), (V{a.ID, c.ID, d.ID}));
}

TEST_F(Processes, RecordingAStopLeavesTheTaskAndAFinalTryAsTheyAre) {
  std::int64_t task = StoreTask(store());
  models::Process running = newProcess(task);
  ASSERT_OK(StartProcess(store(), running));
  // The stop reaches the task first, and the try is recorded afterwards. RecordProcessStopped
  // therefore writes the process alone, unlike CompleteProcess, which also sets the task's status.
  ASSERT_OK(UpdateTaskStatusById(store(), task, models::TaskStatus::kFailure));  // a client stopped the task
  ASSERT_OK(RecordProcessStopped(store(), running.ID));
  EXPECT_EQ(statusOf(running), "stopped");
  EXPECT_EQ(taskStatus(task), "failure");

  models::Process ended = newProcess(task);
  force(ended, "success");
  // The try may have ended by itself before the stop is recorded. Its real outcome stays, and the
  // call still succeeds.
  ASSERT_OK(RecordProcessStopped(store(), ended.ID));
  EXPECT_EQ(statusOf(ended), "success");
}

// Task t1 has a new, a started and a finished process. The first two become "stopped" and the
// third keeps "success"; the process of t2 shows that other tasks are left alone.
TEST_F(Processes, CompletingByTaskIdsTouchesOnlyUnfinishedOnes) {
  std::int64_t t1 = StoreTask(store());
  std::int64_t t2 = StoreTask(store());
  models::Process fresh = newProcess(t1);
  models::Process running = newProcess(t1);
  models::Process done = newProcess(t1);
  models::Process other = newProcess(t2);
  ASSERT_OK(StartProcess(store(), running));
  force(done, "success");
  ASSERT_OK(store().Run(
      [&](Connection& db) { return completeProcessesByTaskIds(db, {t1}, models::ProcessStatus::kStopped); }));
  EXPECT_EQ(statusOf(fresh), "stopped");
  EXPECT_EQ(statusOf(running), "stopped");
  EXPECT_EQ(statusOf(done), "success");
  EXPECT_EQ(statusOf(other), "new");
  // An empty list of tasks is a valid request that matches nothing. The process of t2 is still
  // unfinished, so it would show if the call had reached all tasks instead.
  ASSERT_OK(
      store().Run([&](Connection& db) { return completeProcessesByTaskIds(db, {}, models::ProcessStatus::kStopped); }));
  EXPECT_EQ(statusOf(other), "new");
}

}  // namespace
}  // namespace kestrane::storage
