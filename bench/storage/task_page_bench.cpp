// A filtered page of the task list (GET /tasks with filters) over stores of 30,000, 100,000 and
// 300,000 tasks: 100 tasks by status (the newest page), by concurrency tag, by requestor after a
// cursor in the middle of the table, and by status and tag together. The goal is a page in well
// under 5 ms whatever the table's size. BM_RawIdPage is the yardstick: 100 rows read by id range
// through a plain statement, without filters or decoding.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "logger/logger.h"
#include "storage/storage.h"
#include "storage/task_lists.h"
#include "temp_store.h"

namespace {

using namespace kestrane;

constexpr std::int64_t kPage = 100;

// A migrated store with `n` tasks: statuses in turn, one tag of 300 per task plus "backup" on
// every tenth, ten requestors. Filled in one statement; the tag index fills by its trigger.
class PageStore : public bench::TempStore {
 public:
  explicit PageStore(std::int64_t n) {
    const std::string fill =
        "BEGIN; WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " + std::to_string(n) +
        ") INSERT INTO tasks (requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, "
        "updated) SELECT 'requestor_' || (i % 10), 'page benchmark task', '[\"/bin/true\"]', NULL, 0, "
        "CAST(CASE WHEN i % 10 = 0 THEN json_array('site_' || (i % 300), 'backup') ELSE json_array('site_' || "
        "(i % 300)) END AS BLOB), "
        "CASE i % 3 WHEN 0 THEN 'success' WHEN 1 THEN 'failure' ELSE 'new' END, DATETIME('now'), DATETIME('now') "
        "FROM seq; COMMIT";
    mustExec(fill);
  }
};

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(30'000)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMicrosecond);
}

void runPage(benchmark::State& state, storage::Storage& store, const storage::TaskPage& page) {
  for (auto _ : state) {
    auto tasks = storage::ListTasks(store, page);
    if (!tasks || static_cast<std::int64_t>(tasks->size()) != kPage) {
      state.SkipWithError(tasks ? "short page" : tasks.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(tasks);
  }
}

void BM_PageByStatusNewest(benchmark::State& state) {
  PageStore pages(state.range(0));
  runPage(state, pages.store(),
          {.statuses = {"failure"}, .before = std::numeric_limits<std::int64_t>::max(), .limit = kPage});
}

void BM_PageByTag(benchmark::State& state) {
  PageStore pages(state.range(0));
  runPage(state, pages.store(), {.tag = "backup", .limit = kPage});
}

void BM_PageByRequestorAfterCursor(benchmark::State& state) {
  PageStore pages(state.range(0));
  runPage(state, pages.store(), {.requestorId = "requestor_3", .after = state.range(0) / 2, .limit = kPage});
}

void BM_PageByStatusAndTag(benchmark::State& state) {
  PageStore pages(state.range(0));
  runPage(state, pages.store(), {.statuses = {"success"}, .tag = "backup", .limit = kPage});
}

void BM_RawIdPage(benchmark::State& state) {
  PageStore pages(state.range(0));
  const std::int64_t from = state.range(0) / 2;
  for (auto _ : state) {
    auto rows = pages.store().Read([&](storage::Connection& db) -> Result<std::int64_t> {
      auto stmt = db.PrepareCached(
          "SELECT id, requestor_id, description, cmd, env, timeout, concurrency_rules, "
          "status, created, updated FROM tasks WHERE id > ? ORDER BY id LIMIT ?");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->BindInt64(1, from);
      stmt->BindInt64(2, kPage);
      std::int64_t count = 0;
      for (;;) {
        auto row = stmt->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return count;
        ++count;
      }
    });
    if (!rows || *rows != kPage) {
      state.SkipWithError("raw page failed");
      break;
    }
  }
}

BENCHMARK(BM_PageByStatusNewest)->Apply(sizes);
BENCHMARK(BM_PageByTag)->Apply(sizes);
BENCHMARK(BM_PageByRequestorAfterCursor)->Apply(sizes);
BENCHMARK(BM_PageByStatusAndTag)->Apply(sizes);
BENCHMARK(BM_RawIdPage)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
