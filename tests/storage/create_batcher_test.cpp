// Group commit of new tasks: concurrent creates share a commit, each gets its own id and its
// own input write, and a failure stays with the create it belongs to unless the transaction
// itself fails.
#include "storage/create_batcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/store_fixture.h"
#include "storage/task_factory.h"
#include "storage/tasks.h"

namespace kestrane::storage {
namespace {

using testing::NewTask;

// One create run on a thread of its own, with what its input callbacks saw.
struct Attempt {
  explicit Attempt(std::string description, Status answer = {}) : inputAnswer(std::move(answer)) {
    task.Description = std::move(description);
  }

  models::Task task = NewTask();
  Status inputAnswer;  // what its input write answers
  std::optional<std::expected<void, CreateFailure>> outcome;
  std::optional<std::int64_t> writtenFor;    // the id its input write was given
  std::optional<std::int64_t> discardedFor;  // the id its discard was given

  TaskInput input() {
    return TaskInput{.write =
                         [this](std::int64_t id) {
                           writtenFor = id;
                           return inputAnswer;
                         },
                     .discard = [this](std::int64_t id) { discardedFor = id; }};
  }
};

class CreateBatcherTest : public testing::StoreFixture {
 protected:
  CreateBatcher& batcher() { return store().Creates(); }

  // Starts a create whose input write holds its batch open until ReleaseWhenWaiting: the creates
  // started meanwhile queue up and join its batch once its own input is written.
  void HoldABatch() {
    std::future<void> entered = entered_.get_future();
    std::shared_future<void> released = release_.get_future().share();
    holder_ = std::thread([this, released] {
      models::Task task = NewTask();
      TaskInput input{.write =
                          [&](std::int64_t id) {
                            heldId_ = id;
                            entered_.set_value();
                            released.wait();
                            return Status{};
                          },
                      .discard = {}};
      held_ = batcher().Create(task, input);
    });
    entered.wait();
  }

  // Lets the held batch commit once `waiting` creates have queued behind it.
  void ReleaseWhenWaiting(std::size_t waiting) {
    // Waiting() rises as the threads queue; nothing else can take them while the batch is held.
    while (batcher().Waiting() < waiting) std::this_thread::yield();
    release_.set_value();
    holder_.join();
  }

  // Runs each attempt on its own thread, behind a held batch, so that they form one batch.
  void RunAsOneBatch(std::vector<Attempt>& attempts) {
    HoldABatch();
    std::vector<std::thread> threads;
    for (Attempt& attempt : attempts) {
      threads.emplace_back([this, &attempt] {
        const TaskInput input = attempt.input();
        attempt.outcome = batcher().Create(attempt.task, input);
      });
    }
    ReleaseWhenWaiting(attempts.size());
    for (std::thread& thread : threads) thread.join();
  }

  bool rowExists(std::int64_t id) {
    return QueryInt("SELECT COUNT(*) FROM tasks WHERE id = " + std::to_string(id)) == 1;
  }

  std::optional<std::expected<void, CreateFailure>> held_;  // the holding create's outcome
  std::int64_t heldId_ = 0;
  std::promise<void> entered_;
  std::promise<void> release_;
  std::thread holder_;
};

TEST_F(CreateBatcherTest, ConcurrentCreatesGetDistinctIdsTheirOwnInputAndAllTheirRows) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::mutex mutex;
  std::map<std::int64_t, std::string> inputs;  // id -> the description of the create that wrote it
  std::vector<std::vector<std::int64_t>> ids(kThreads);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        models::Task task = NewTask();
        const std::string description = "task " + std::to_string(t) + "." + std::to_string(i);
        task.Description = description;
        TaskInput input{.write =
                            [&](std::int64_t id) {
                              std::lock_guard lock(mutex);
                              EXPECT_TRUE(inputs.emplace(id, description).second) << "id given twice: " << id;
                              return Status{};
                            },
                        .discard = {}};
        auto created = batcher().Create(task, input);
        ASSERT_TRUE(created.has_value()) << created.error().error.message;
        EXPECT_EQ(task.Status, "new");
        ids[static_cast<std::size_t>(t)].push_back(task.ID);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::int64_t> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  ASSERT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks"), kThreads * kEach);
  for (std::int64_t id : distinct) {
    auto stored = GetTaskById(store(), id);
    ASSERT_TRUE(stored.has_value() && stored->has_value()) << id;
    EXPECT_EQ((*stored)->Description, inputs.at(id)) << "the input written for a task is its own";
  }
  EXPECT_GE(batcher().Commits(), 1u);
  EXPECT_LE(batcher().Commits(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST_F(CreateBatcherTest, CreatesThatQueueWhileABatchWritesJoinItsCommit) {
  std::vector<Attempt> attempts;
  for (int i = 0; i < 12; ++i) attempts.emplace_back("waiting " + std::to_string(i));
  RunAsOneBatch(attempts);

  ASSERT_TRUE(held_ && held_->has_value());
  EXPECT_EQ(batcher().Commits(), 1u) << "one commit for the held create and all that queued";
  for (const Attempt& attempt : attempts) {
    ASSERT_TRUE(attempt.outcome && attempt.outcome->has_value());
    EXPECT_EQ(attempt.writtenFor, attempt.task.ID);
    EXPECT_EQ(attempt.discardedFor, std::nullopt);
    EXPECT_TRUE(rowExists(attempt.task.ID));
  }
}

TEST_F(CreateBatcherTest, AFailingCreateLeavesTheRestOfItsBatchStored) {
  Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON tasks WHEN NEW.description = 'refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  std::vector<Attempt> attempts;
  attempts.emplace_back("fine 1");
  attempts.emplace_back("input fails", Fail(ErrorKind::kFile, "write stdin.txt: no space left on device"));
  attempts.emplace_back("refused");
  attempts.emplace_back("fine 2");
  RunAsOneBatch(attempts);
  ASSERT_TRUE(held_ && held_->has_value());
  EXPECT_EQ(batcher().Commits(), 1u);

  for (const char* fine : {"fine 1", "fine 2"}) {
    const Attempt& attempt =
        *std::find_if(attempts.begin(), attempts.end(), [&](const Attempt& a) { return a.task.Description == fine; });
    ASSERT_TRUE(attempt.outcome && attempt.outcome->has_value()) << fine;
    EXPECT_TRUE(rowExists(attempt.task.ID)) << fine;
    EXPECT_EQ(attempt.discardedFor, std::nullopt) << fine;
  }

  const Attempt& inputFailed = attempts[1];
  ASSERT_TRUE(inputFailed.outcome && !inputFailed.outcome->has_value());
  EXPECT_EQ(inputFailed.outcome->error().step, CreateFailure::Step::kInput);
  EXPECT_EQ(inputFailed.outcome->error().error.message, "write stdin.txt: no space left on device");
  ASSERT_TRUE(inputFailed.writtenFor.has_value());
  EXPECT_EQ(inputFailed.discardedFor, inputFailed.writtenFor);
  EXPECT_FALSE(rowExists(*inputFailed.writtenFor)) << "its row is taken back";

  const Attempt& refused = attempts[2];
  ASSERT_TRUE(refused.outcome && !refused.outcome->has_value());
  EXPECT_EQ(refused.outcome->error().step, CreateFailure::Step::kStore);
  EXPECT_EQ(refused.outcome->error().error.message, "refused by the test");
  EXPECT_EQ(refused.writtenFor, std::nullopt) << "no input without a row";

  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks"), 3) << "the held task and the two fine ones";
}

TEST_F(CreateBatcherTest, AnInvalidTaskFailsBeforeJoiningABatch) {
  Attempt attempt("bad environment");
  attempt.task.Env = std::map<std::string, std::string>{{"1A", "x"}};
  const TaskInput input = attempt.input();
  auto created = batcher().Create(attempt.task, input);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().step, CreateFailure::Step::kStore);
  EXPECT_EQ(created.error().error.message, "Invalid environment variable name: 1A");
  EXPECT_EQ(attempt.writtenFor, std::nullopt);
  EXPECT_EQ(batcher().Commits(), 0u);
}

TEST_F(CreateBatcherTest, AFailedCommitFailsTheWholeBatchAndDiscardsEveryInputFirst) {
  // Refuses the first commit: the held create's and the three that joined it.
  std::atomic<int> commits = 0;
  ASSERT_OK(store().Run([&](Connection& db) -> Status {
    sqlite3_commit_hook(
        db.Handle(), [](void* count) { return static_cast<std::atomic<int>*>(count)->fetch_add(1) == 0 ? 1 : 0; },
        &commits);
    return {};
  }));
  std::vector<Attempt> attempts;
  for (int i = 0; i < 3; ++i) attempts.emplace_back("doomed " + std::to_string(i));
  RunAsOneBatch(attempts);

  ASSERT_TRUE(held_ && !held_->has_value());
  EXPECT_EQ(held_->error().step, CreateFailure::Step::kStore);
  std::set<std::int64_t> rolledBack{heldId_};
  for (const Attempt& attempt : attempts) {
    ASSERT_TRUE(attempt.outcome && !attempt.outcome->has_value());
    EXPECT_EQ(attempt.outcome->error().step, CreateFailure::Step::kStore);
    EXPECT_FALSE(attempt.outcome->error().error.message.empty());
    ASSERT_TRUE(attempt.writtenFor.has_value());
    EXPECT_EQ(attempt.discardedFor, attempt.writtenFor);
    rolledBack.insert(*attempt.writtenFor);
  }
  EXPECT_EQ(rolledBack.size(), 4u);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks"), 0);
  EXPECT_EQ(batcher().Commits(), 0u);

  // The ids of the rolled-back rows come round again: their inputs were gone before that.
  Attempt next("after the failure");
  const TaskInput input = next.input();
  ASSERT_TRUE(batcher().Create(next.task, input).has_value());
  EXPECT_TRUE(rolledBack.contains(next.task.ID));
  EXPECT_EQ(next.discardedFor, std::nullopt);
}

}  // namespace
}  // namespace kestrane::storage
