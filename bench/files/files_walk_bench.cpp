// The clean-up walk over a runtime root of 100,000 entries, against a plain readdir(3) of the
// same directory measured in the same run. The store is an in-memory list of task IDs, and
// removals are counted but not done, so every iteration walks the same directory and the
// figure is the walk's own cost (listing, parsing, windows, look-ups), not the disk's.
// Entries are empty files: the walk never looks at an entry's type, and creating and
// deleting 100,000 files keeps the set-up short on any disk.
//
//   files_walk_bench [--benchmark_filter=...]   (TMPDIR chooses where the root is made)

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "files/clean.h"
#include "files/file_system.h"
#include "files/files.h"
#include "logger/logger.h"

namespace {

using namespace kestrane;

constexpr int kEntries = 100000;
constexpr std::int64_t kBatchSize = 10000;  // the collector's batch with the default concurrency limit

// The real file system, except that RemoveAll only counts.
class CountingRemovals : public files::FileSystem {
 public:
  std::int64_t removals = 0;

  Result<std::optional<files::FileInfo>> Stat(const std::string& path) override { return files::Real().Stat(path); }
  Status MakeDirectories(const std::string& path, mode_t mode) override {
    return files::Real().MakeDirectories(path, mode);
  }
  Result<bool> MakeDirectory(const std::string& path, mode_t mode) override {
    return files::Real().MakeDirectory(path, mode);
  }
  Result<files::File> OpenFile(const std::string& path, int flags, mode_t mode) override {
    return files::Real().OpenFile(path, flags, mode);
  }
  Result<std::string> ReadFile(const std::string& path) override { return files::Real().ReadFile(path); }
  Status Sync(files::File& file) override { return files::Real().Sync(file); }
  Status SyncDirectory(const std::string& path) override { return files::Real().SyncDirectory(path); }
  Result<std::unique_ptr<files::Directory>> OpenDirectory(const std::string& path) override {
    return files::Real().OpenDirectory(path);
  }
  Status RemoveAll(const std::string&) override {
    ++removals;
    return {};
  }
};

// Task IDs in ascending order, answering like the store's GetTasksFromId.
// Notes the time spent answering, so the walk's own share can be told apart.
struct MemoryStore {
  std::vector<std::int64_t> ids;
  std::int64_t queries = 0;
  std::chrono::nanoseconds answering{0};

  Result<std::vector<models::Task>> query(std::int64_t fromId, std::int64_t limit) {
    const auto start = std::chrono::steady_clock::now();
    ++queries;
    std::vector<models::Task> tasks;
    for (auto it = std::lower_bound(ids.begin(), ids.end(), fromId);
         it != ids.end() && static_cast<std::int64_t>(tasks.size()) < limit; ++it) {
      tasks.emplace_back().ID = *it;
    }
    answering += std::chrono::steady_clock::now() - start;
    return tasks;
  }
};

// A temporary data directory whose runtime root holds the entries "1" to "100000", created in
// shuffled order.
class Root {
 public:
  Root() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrane-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dataDir_ = pattern;
    path_ = dataDir_ + "/runtime";
    if (::mkdir(path_.c_str(), 0750) != 0) std::abort();
    std::vector<int> ids(kEntries);
    std::iota(ids.begin(), ids.end(), 1);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    for (int id : ids) {
      int fd = ::open((path_ + "/" + std::to_string(id)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
      if (fd < 0) std::abort();
      ::close(fd);
    }
  }
  ~Root() {
    std::error_code ignored;
    std::filesystem::remove_all(dataDir_, ignored);
  }
  const std::string& dataDir() const { return dataDir_; }
  const std::string& path() const { return path_; }

 private:
  std::string dataDir_;
  std::string path_;
};

Root* root = nullptr;

// Baseline: every name of the root through readdir(3), nothing kept.
void BM_ReadDirectory(benchmark::State& state) {
  std::int64_t names = 0;
  for (auto _ : state) {
    DIR* dir = ::opendir(root->path().c_str());
    if (dir == nullptr) {
      state.SkipWithError("opendir failed");
      return;
    }
    names = 0;
    while (const dirent* entry = ::readdir(dir)) {
      benchmark::DoNotOptimize(entry->d_name[0]);
      ++names;
    }
    ::closedir(dir);
  }
  state.counters["names"] = static_cast<double>(names);
}
BENCHMARK(BM_ReadDirectory)->Unit(benchmark::kMillisecond);

// The walk with every `state.range(0)`-th entry owned by a task (1: all, 2: half).
void BM_CleanTaskFiles(benchmark::State& state) {
  MemoryStore store;
  for (std::int64_t id = 1; id <= kEntries; ++id) {
    if (id % state.range(0) == 0) store.ids.push_back(id);
  }
  CountingRemovals counting;
  const files::RuntimeFiles runtime(root->dataDir(), counting);
  files::TaskQuery query = [&store](std::int64_t fromId, std::int64_t limit) { return store.query(fromId, limit); };

  files::CleanResult result;
  store.answering = {};
  for (auto _ : state) {
    counting.removals = 0;
    store.queries = 0;
    result = files::CleanTaskFiles(runtime, query, kBatchSize);
    if (!result.status) {
      state.SkipWithError(result.status.error().message.c_str());
      break;
    }
  }
  state.counters["removed"] = static_cast<double>(result.removed);
  state.counters["queries"] = static_cast<double>(store.queries);
  // Milliseconds per walk spent in the store's answers (the benchmark's time includes them).
  state.counters["store_ms"] =
      std::chrono::duration<double, std::milli>(store.answering).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CleanTaskFiles)->ArgName("every_nth_has_task")->Arg(1)->Arg(2)->MinTime(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  logger::SetLevel("INFO");  // the window lines are debug lines, silent as in production
  // Each answer of the store is a vector of 10,000 tasks, megabytes large; without this, glibc
  // maps and unmaps it afresh now and then, and page faults swamp the figures.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Root made;
  root = &made;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
