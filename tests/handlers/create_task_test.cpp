// The create handler under concurrent requests, as the API's worker threads call it: every
// request answered 201 has its own id, its row and its own input file, and the creates share
// commits.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files/files.h"
#include "handlers/handlers.h"
#include "storage/store_fixture.h"
#include "storage/tasks.h"

namespace kestrane::handlers {
namespace {

// Calls the create handler from 16 threads at once on one store and one runtime root, then checks
// the results on the test's own thread. Each thread collects the tasks it was answered; after the
// join, each task is looked up by id and its input file read back. Descriptions carry the thread
// and index, so a row or input mixed up between requests shows as a mismatch.
class ConcurrentCreateTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_OK(runtime_.MakeRoot());
  }

  files::RuntimeFiles runtime_{dataDir_.str(), files::Real()};
};

TEST_F(ConcurrentCreateTest, EveryAnsweredTaskHasItsRowAndItsOwnInput) {
  constexpr int kThreads = 16;
  constexpr int kEach = 8;
  // Atomic because the handler may run this callback on several threads at once.
  std::atomic<int> triggers = 0;
  Dependencies deps;
  deps.scheduler.TriggerLoop = [&] { ++triggers; };
  deps.store = &store();
  deps.runtimeFiles = &runtime_;

  // One list per thread, sized before the threads start, so each thread appends to its own without
  // a lock.
  std::vector<std::vector<models::Task>> answered(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        restapi::CreateTaskParams params;
        params.Body.Cmd = std::vector<std::string>{"cat"};
        params.Body.RequestorID = "trace-" + std::to_string(t);
        params.Body.Description = std::to_string(t) + "." + std::to_string(i);
        // Every other task comes without input: it gets an empty file all the same.
        if (i % 2 == 0) params.Body.Stdin = "input of " + *params.Body.Description;
        restapi::ResponderPtr response = CreateTaskHandler(deps, params);
        auto* created = dynamic_cast<restapi::CreateTaskCreated*>(response.get());
        // A failed ASSERT leaves just this thread's lambda; the total checked at the end then
        // falls short too.
        ASSERT_NE(created, nullptr) << "task " << *params.Body.Description;
        ASSERT_TRUE(created->Payload.has_value());
        answered[static_cast<std::size_t>(t)].push_back(*created->Payload);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::int64_t> ids;
  for (const auto& tasks : answered) {
    for (const models::Task& task : tasks) {
      EXPECT_TRUE(ids.insert(task.ID).second) << "id answered twice: " << task.ID;
      EXPECT_FALSE(task.Stdin.has_value());
      auto stored = storage::GetTaskById(store(), task.ID);
      ASSERT_TRUE(stored.has_value() && stored->has_value()) << task.ID;
      EXPECT_EQ((*stored)->Description, task.Description);
      // The index after the dot decides: "3.5" gives 5, which is odd, so the file must be empty.
      // The fallback text below keeps an unreadable file from passing as an empty one.
      const bool withInput = std::stoi(task.Description->substr(task.Description->find('.') + 1)) % 2 == 0;
      EXPECT_EQ(runtime_.NewRuntimeFiles(task.ID).Stdin.Read().value_or("(missing)"),
                withInput ? "input of " + *task.Description : "")
          << task.ID;
    }
  }
  // 16 threads with 8 creates each make 128 ids, rows and triggers.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM tasks"), kThreads * kEach);
  EXPECT_EQ(triggers.load(), kThreads * kEach);
}

}  // namespace
}  // namespace kestrane::handlers
