// One claiming pass over a store holding 10,000 waiting and 100 active tasks, with the default
// rules plus a wildcard rule and tags that are partly unconfigured. BM_RawReadsAndWrite is the
// yardstick: the same two bounded reads and one status write through plain SQLite statements,
// without decoding records or evaluating rules. Each iteration's claims are undone untimed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "logger/logger.h"
#include "models/task.h"
#include "storage/claiming.h"
#include "storage/storage.h"
#include "storage/tasks.h"

namespace {

using namespace kestrane;

constexpr int kWaiting = 10'000;
constexpr int kActive = 100;
constexpr std::int64_t kTotal = 200;

// A store in a temporary directory, filled once per benchmark.
class Store {
 public:
  Store() {
    std::string pattern = "/tmp/kestrane-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern.data());
    logger::SetLevel("ERROR");
    if (!storage::Init(dir_)) std::abort();
    for (int i = 0; i < kActive + kWaiting; i++) {
      models::Task task;
      task.RequestorID = "bench";
      task.Description = "claim benchmark task";
      task.Cmd = std::vector<std::string>{"/bin/true"};
      task.ConcurrencyRules =
          std::vector<std::string>{"site_" + std::to_string(i % 300), i % 3 == 0 ? "backup_x" : "event_handler"};
      if (!storage::CreateTask(task)) std::abort();
      if (i < kActive && !storage::UpdateTaskStatusById(task.ID, models::kTaskProcessing)) std::abort();
    }
    concurrency_ = config::Defaults().Concurrency;
    concurrency_.Limits.Total = kTotal;
    config::TagLimits extra = {{"backup_*", 50}, {"event_handler", 80}};
    config::Override(concurrency_.Rules, config::MakeConcurrencyRules(kTotal, &extra));
  }
  ~Store() {
    (void)storage::Close();
    storage::s.reset();
    std::filesystem::remove_all(dir_);
  }

  const config::ConcurrencySection& concurrency() const { return concurrency_; }

  void undoClaims() {
    auto done = storage::s->Run(
        [](storage::Connection& db) { return db.Exec("UPDATE tasks SET status = 'new' WHERE status = 'claimed'"); });
    if (!done) std::abort();
  }

 private:
  std::string dir_;
  config::ConcurrencySection concurrency_;
};

void BM_ClaimPass(benchmark::State& state) {
  Store store;
  std::int64_t claimed = 0;
  for (auto _ : state) {
    auto tasks = storage::ClaimTasks(store.concurrency());
    if (!tasks) state.SkipWithError(tasks.error().message.c_str());
    claimed += static_cast<std::int64_t>(tasks->size());
    state.PauseTiming();
    store.undoClaims();
    state.ResumeTiming();
  }
  state.counters["claimed_per_pass"] = benchmark::Counter(static_cast<double>(claimed) / state.iterations());
}
BENCHMARK(BM_ClaimPass)->Unit(benchmark::kMicrosecond);

// The same statements without records or rules: read 200 waiting and 200 active rows, claim the
// first 100 waiting ones.
void BM_RawReadsAndWrite(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    auto done = storage::s->Run([](storage::Connection& db) -> Status {
      std::vector<std::int64_t> ids;
      for (const char* sql :
           {"SELECT id, requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, updated "
            "FROM tasks WHERE status IN ('new', 'retriable_failure') ORDER BY id LIMIT 200",
            "SELECT id, requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, updated "
            "FROM tasks WHERE status IN ('claimed', 'processing') ORDER BY id LIMIT 200"}) {
        auto stmt = db.Prepare(sql);
        if (!stmt) return std::unexpected(stmt.error());
        for (;;) {
          auto row = stmt->Step();
          if (!row) return std::unexpected(row.error());
          if (!*row) break;
          if (ids.size() < 100) ids.push_back(stmt->ColumnInt64(0));
          benchmark::DoNotOptimize(stmt->ColumnBytes(3));
        }
      }
      std::string update = "UPDATE tasks SET status = 'claimed', updated = DATETIME('now') WHERE id IN (";
      for (std::size_t i = 0; i < ids.size(); i++) {
        if (i > 0) update += ',';
        update += std::to_string(ids[i]);
      }
      return db.Exec(update + ")");
    });
    if (!done) state.SkipWithError(done.error().message.c_str());
    state.PauseTiming();
    store.undoClaims();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RawReadsAndWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
