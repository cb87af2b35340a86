// The scheduler's two store reads that run on every wake-up or probe period, over stores of
// 10,000, 100,000 and 300,000 rows:
// - BM_ClaimPass: one claiming pass with that many waiting tasks (one in 50 "retriable_failure",
//   the rest "new") and 100 active ones, the default rules plus a wildcard rule, tags partly
//   unconfigured. Each iteration's claims are undone untimed. The second argument puts that
//   many ended tasks ("success", one in five "failure") before them: 100,000 waiting among
//   1,000,000 is a busy panel's store, whose pass should cost what 100,000 alone cost.
// - BM_StartedProcesses: the probe's read of started processes, 100 "started" among that many
//   process rows.
// The Raw variants are the yardsticks: the same bounded reads (and the claim write) through plain
// SQLite statements, without decoding records or evaluating rules. A pass should stay within a
// small multiple of its yardstick at every size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "logger/logger.h"
#include "models/task.h"
#include "storage/claiming.h"
#include "storage/processes.h"
#include "storage/storage.h"
#include "temp_store.h"

namespace {

using namespace kestrane;

constexpr int kActive = 100;
constexpr int kStarted = 100;
constexpr std::int64_t kTotal = 200;

void check(const Status& done) {
  if (!done) {
    std::fprintf(stderr, "bench store: %s\n", done.error().message.c_str());
    std::abort();
  }
}

// The SQL that fills tasks 1..n: a recursive counter, so a store of 300,000 rows fills in one
// statement instead of 300,000 commits.
std::string insertTasks(std::int64_t n, const std::string& statusExpr) {
  return "WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < " + std::to_string(n) +
         ") INSERT INTO tasks (requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, "
         "updated) SELECT 'bench', 'claim benchmark task', '[\"/bin/true\"]', NULL, 0, "
         "json_array('site_' || (i % 300), CASE WHEN i % 3 = 0 THEN 'backup_x' ELSE 'event_handler' END), " +
         statusExpr + ", DATETIME('now'), DATETIME('now') FROM seq";
}

// A migrated store in a temporary directory, filled once per benchmark run.
class Store : public bench::TempStore {
 public:
  storage::Storage& handle() { return store(); }
};

// `ended` ended tasks, then kActive "processing" tasks, then `waiting` waiting ones.
class ClaimStore : public Store {
 public:
  explicit ClaimStore(std::int64_t waiting, std::int64_t ended = 0) {
    const std::string firstActive = std::to_string(ended + 1);
    const std::string firstWaiting = std::to_string(ended + kActive + 1);
    check(exec("BEGIN; " +
               insertTasks(ended + kActive + waiting,
                           "CASE WHEN i < " + firstActive +
                               " THEN (CASE WHEN i % 5 = 0 THEN 'failure' ELSE 'success' END)" + " WHEN i < " +
                               firstWaiting +
                               " THEN 'processing' WHEN i % 50 = 0 THEN 'retriable_failure' ELSE 'new' END") +
               "; COMMIT"));
    concurrency_ = config::Defaults().Concurrency;
    concurrency_.Limits.Total = kTotal;
    config::TagLimits extra = {{"backup_*", 50}, {"event_handler", 80}};
    config::Override(concurrency_.Rules, config::MakeConcurrencyRules(kTotal, &extra));
  }

  const config::ConcurrencySection& concurrency() const { return concurrency_; }

  // Gives the claimed tasks back the status they were read with.
  void undo(const std::vector<models::Task>& claimed) {
    std::string sql = "BEGIN;";
    for (const auto& task : claimed) {
      sql += " UPDATE tasks SET status = '" + task.Status + "' WHERE id = " + std::to_string(task.ID) + ";";
    }
    check(exec(sql + " COMMIT"));
  }

 private:
  config::ConcurrencySection concurrency_;
};

// `rows` finished tasks with one process each; the last kStarted processes are "started".
class ProcessStore : public Store {
 public:
  explicit ProcessStore(std::int64_t rows) {
    const std::string firstStarted = std::to_string(rows - kStarted);
    check(exec("BEGIN; " +
               insertTasks(rows, "CASE WHEN i > " + firstStarted + " THEN 'processing' ELSE 'success' END") +
               "; INSERT INTO processes (task_id, started, completed, status) SELECT id, updated, "
               "CASE WHEN id > " +
               firstStarted +
               " THEN NULL ELSE updated END, "
               "CASE WHEN id > " +
               firstStarted + " THEN 'started' ELSE 'success' END FROM tasks ORDER BY id; COMMIT"));
  }
};

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMicrosecond);
}

// {waiting, ended}: the sizes above alone, and 100,000 waiting among 1,000,000.
void claimStores(benchmark::internal::Benchmark* b) {
  b->ArgNames({"waiting", "ended"});
  for (std::int64_t waiting : {10'000, 100'000, 300'000}) b->Args({waiting, 0});
  b->Args({100'000, 900'000 - kActive})->Unit(benchmark::kMicrosecond);
}

void BM_ClaimPass(benchmark::State& state) {
  ClaimStore store(state.range(0), state.range(1));
  std::int64_t claimed = 0;
  for (auto _ : state) {
    auto tasks = storage::ClaimTasks(store.handle(), store.concurrency());
    if (!tasks) {
      state.SkipWithError(tasks.error().message.c_str());
      break;
    }
    claimed += static_cast<std::int64_t>(tasks->size());
    state.PauseTiming();
    store.undo(*tasks);
    state.ResumeTiming();
  }
  state.counters["claimed_per_pass"] = benchmark::Counter(static_cast<double>(claimed) / state.iterations());
}
BENCHMARK(BM_ClaimPass)->Apply(claimStores);

// Reads up to kTotal rows of each waiting and each active status in id order, and claims the first
// 100 waiting rows read, all in plain statements.
void BM_RawClaimReadsAndWrite(benchmark::State& state) {
  ClaimStore store(state.range(0), state.range(1));
  for (auto _ : state) {
    auto done = store.handle().Run([](storage::Connection& db) -> Status {
      std::vector<std::int64_t> ids;
      for (const char* status : {"new", "retriable_failure", "claimed", "processing"}) {
        auto stmt = db.Prepare(
            "SELECT id, requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, updated "
            "FROM tasks WHERE status = ? ORDER BY id LIMIT ?");
        if (!stmt) return std::unexpected(stmt.error());
        stmt->BindText(1, status);
        stmt->BindInt64(2, kTotal);
        const bool waiting = std::string_view(status) == "new";
        for (;;) {
          auto row = stmt->Step();
          if (!row) return std::unexpected(row.error());
          if (!*row) break;
          if (waiting && ids.size() < 100) ids.push_back(stmt->ColumnInt64(0));
          benchmark::DoNotOptimize(stmt->ColumnBytes(6));
        }
      }
      std::string update = "BEGIN; UPDATE tasks SET status = 'claimed', updated = DATETIME('now') WHERE id IN (";
      for (std::size_t i = 0; i < ids.size(); i++) {
        if (i > 0) update += ',';
        update += std::to_string(ids[i]);
      }
      if (auto claimed = db.Exec(update + "); UPDATE tasks SET status = 'new' WHERE status = 'claimed'; COMMIT");
          !claimed) {
        return claimed;
      }
      return {};
    });
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
  }
}
BENCHMARK(BM_RawClaimReadsAndWrite)->Apply(claimStores);

void BM_StartedProcesses(benchmark::State& state) {
  ProcessStore store(state.range(0));
  std::size_t found = 0;
  for (auto _ : state) {
    auto started = storage::GetStartedProcesses(store.handle());
    if (!started) {
      state.SkipWithError(started.error().message.c_str());
      break;
    }
    found = started->size();
  }
  if (found != kStarted) state.SkipWithError("the read missed started processes");
}
BENCHMARK(BM_StartedProcesses)->Apply(sizes);

// The same 100 rows read by their primary keys.
void BM_RawStartedRead(benchmark::State& state) {
  ProcessStore store(state.range(0));
  const std::int64_t first = state.range(0) - kStarted;
  for (auto _ : state) {
    auto done = store.handle().Run([&](storage::Connection& db) -> Status {
      auto stmt = db.Prepare("SELECT id, task_id, started, completed, status FROM processes WHERE id > ? ORDER BY id");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->BindInt64(1, first);
      for (;;) {
        auto row = stmt->Step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        benchmark::DoNotOptimize(stmt->ColumnBytes(4));
      }
    });
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
  }
}
BENCHMARK(BM_RawStartedRead)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
