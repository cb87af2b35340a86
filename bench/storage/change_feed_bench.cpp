// The feed of changes: what it adds to the store's create path, and reading 100,000 changes
// from a cursor in pages.
//
// BM_Create/1 stores one task through the create path as POST /tasks does (the row, its tags,
// its creator, the group commit; the input file left out, so the row's cost is not hidden by
// the disk), with the feed's trigger and a listener of new changes as the service has them;
// BM_Create/0 the same with the feed's create trigger dropped and no listener: the store before
// the feed (runs A B B A). This is the store's part of a create alone; the goal, under 5 % more
// instructions per create, is for the whole create through the API, which
// bench/api/create_instructions.sh counts. Wall times on a shared machine are noisy; count
// instructions with callgrind, which this program runs alone when given --creates:
//
//   valgrind --tool=callgrind --toggle-collect='*createTasks*' change_feed_bench --creates 2000
//   valgrind --tool=callgrind --toggle-collect='*createTasks*' change_feed_bench --creates 2000 --without-feed
//
// (instructions per create: the Ir total divided by 2000). --removes N measures the removal of
// N old tasks (each with a try and five changes) the same way, with the feed's removal trigger
// or (--without-feed) without it, toggled on '*removeTasks*'. BM_ReadPages reads every change of a
// store of 100,000 from cursor 0 in pages of 1,000 and 10,000, as a client catching up would,
// and reports the peak resident memory it grew by (bounded by a page, whatever the store's
// size); BM_RawScan is the yardstick: the same rows through one plain statement.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "storage/change_feed.h"
#include "storage/removal.h"
#include "storage/storage.h"
#include "storage/tasks.h"
#include "temp_store.h"

namespace {

using namespace kestrane;

// A temporary store with the feed as the service has it, or without its rows on the create and
// removal paths.
class BenchStore : public bench::TempStore {
 public:
  explicit BenchStore(bool feed) {
    if (!feed) {
      mustExec("DROP TRIGGER change_created; DROP TRIGGER change_removed");
      return;
    }
    // As the service's waiters of changes listen: a lock and a comparison per commit.
    listener_ = store().Changes().Listen(
        [this](const storage::ChangedTasks& changed) {
          std::lock_guard lock(mutex_);
          newest_ = std::max(newest_, changed.lastChange);
        },
        true);
  }
  ~BenchStore() {
    if (listener_) store().Changes().Unlisten(*listener_);
  }

 private:
  std::optional<storage::TaskChanges::ListenerId> listener_;
  std::mutex mutex_;
  std::int64_t newest_ = 0;
};

models::Task benchTask() {
  models::Task task;
  task.RequestorID = "bench";
  task.Description = "change feed benchmark";
  task.Cmd = std::vector<std::string>{"/bin/true"};
  task.ConcurrencyRules = std::vector<std::string>{"site_1", "backup"};
  return task;
}

const storage::TaskInput kNoInput{.write = [](std::int64_t) -> Status { return {}; },
                                  .discard = [](std::int64_t) {},
                                  .creator = common::Peer{1000, 4242, "bench"}};

// Kept out of line so that callgrind can collect it alone.
[[gnu::noinline]] void createTasks(storage::Storage& store, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    models::Task task = benchTask();
    if (!storage::CreateTaskWithInput(store, task, kNoInput)) std::abort();
  }
}

void BM_Create(benchmark::State& state) {
  BenchStore store(state.range(0) != 0);
  for (auto _ : state) createTasks(store.store(), 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Create)->Arg(0)->Arg(1)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// `n` tasks with a try each, claimed, run and ended in success two days ago, in one statement.
void fillEndedTasks(BenchStore& store, std::int64_t n) {
  store.mustExec(
      "BEGIN; WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " + std::to_string(n) +
      ") INSERT INTO tasks (requestor_id, description, cmd, timeout, concurrency_rules, status, created, updated) "
      "SELECT 'bench', 'feed benchmark', '[\"/bin/true\"]', 0, CAST(json_array('site_' || (i % 300)) AS BLOB), "
      "'new', DATETIME('now'), DATETIME('now') FROM seq;"
      "UPDATE tasks SET status = 'claimed'; INSERT INTO processes (task_id, status) SELECT id, 'new' FROM tasks;"
      "UPDATE tasks SET status = 'processing'; UPDATE tasks SET status = 'success', updated = DATETIME('now', "
      "'-2 days'); COMMIT");
}

[[gnu::noinline]] void removeTasks(storage::Storage& store) {
  const common::Duration day = std::chrono::hours(24);
  if (!storage::CleanOldTasks(store, day, day, day).status) std::abort();
}

constexpr std::int64_t kChanges = 100000;

// A store of 20,000 tasks with five changes each: created, claimed, a try's creation,
// processing, success.
BenchStore& filledStore() {
  static BenchStore* store = [] {
    auto* made = new BenchStore(true);
    fillEndedTasks(*made, kChanges / 5);
    return made;
  }();
  return *store;
}

long maxResidentKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_ReadPages(benchmark::State& state) {
  storage::Storage& store = filledStore().store();
  const long residentBefore = maxResidentKb();
  std::int64_t pages = 0;
  for (auto _ : state) {
    std::int64_t read = 0;
    for (std::int64_t cursor = 0;;) {
      auto page = storage::ReadChanges(store, {.after = cursor, .limit = state.range(0)});
      if (!page || page->expired) std::abort();
      if (page->changes.empty()) break;
      read += static_cast<std::int64_t>(page->changes.size());
      cursor = page->cursor;
      ++pages;
    }
    if (read != kChanges) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kChanges);
  state.counters["pages"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kAvgIterations);
  state.counters["peak_rss_growth_kb"] = static_cast<double>(maxResidentKb() - residentBefore);
}
BENCHMARK(BM_ReadPages)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RawScan(benchmark::State& state) {
  storage::Storage& store = filledStore().store();
  for (auto _ : state) {
    auto rows = store.Read([](storage::Connection& db) -> Result<std::int64_t> {
      auto stmt = db.Prepare("SELECT id, task_id, kind, status, process_id, process_status, time FROM changes");
      if (!stmt) return std::unexpected(stmt.error());
      std::int64_t n = 0;
      for (;;) {
        auto row = stmt->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return n;
        benchmark::DoNotOptimize(stmt->ColumnBytes(2));
        ++n;
      }
    });
    if (!rows || *rows != kChanges) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kChanges);
}
BENCHMARK(BM_RawScan)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && (std::strcmp(argv[1], "--creates") == 0 || std::strcmp(argv[1], "--removes") == 0)) {
    const bool feed = !(argc >= 4 && std::strcmp(argv[3], "--without-feed") == 0);
    BenchStore store(feed);
    if (std::strcmp(argv[1], "--creates") == 0) {
      createTasks(store.store(), std::atoll(argv[2]));
    } else {
      fillEndedTasks(store, std::atoll(argv[2]));
      removeTasks(store.store());
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
