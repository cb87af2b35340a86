// The durable work of creating one task, without the service: one INSERT into the service's own
// schema (its migrations and indexes, so the insert updates the same indexes) in write-ahead mode
// with SQLite's default (full) synchronous setting, as the service opens its database, and the
// task's input file written and synced with the directory entries leading to it. N threads share
// one connection behind a mutex (as the service's store does) and write their files outside it.
// Prints requests per second and p50/p99 latency in loadgen's format.
//
//   create_baseline --dir DIR [--threads 1] [--requests 2000] [--warmup 200] [--input TEXT]
//                   [--input-first 1]   (the file before the insert, as the service orders them)
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/migrations.h"
#include "storage/sqlite.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string dir;
  int threads = 1;
  long requests = 2000;
  long warmup = 200;
  std::string input = "hello";
  bool inputFirst = false;
};

[[noreturn]] void die(const std::string& what, const char* why) {
  std::fprintf(stderr, "create_baseline: %s: %s\n", what.c_str(), why);
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--dir")
      o.dir = v;
    else if (k == "--threads")
      o.threads = std::atoi(v.c_str());
    else if (k == "--requests")
      o.requests = std::atol(v.c_str());
    else if (k == "--warmup")
      o.warmup = std::atol(v.c_str());
    else if (k == "--input")
      o.input = v;
    else if (k == "--input-first")
      o.inputFirst = v == "1";
    else
      die("unknown option", k.c_str());
  }
  if (o.dir.empty() || o.threads <= 0 || o.requests <= 0) {
    std::fprintf(stderr, "usage: create_baseline --dir DIR [--threads N] [--requests N]\n");
    std::exit(2);
  }
  return o;
}

void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) die(sql, message ? message : "?");
}

void syncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) die("sync " + path, std::strerror(errno));
  ::close(fd);
}

// What the service does for a task's input: a new directory, the file written and synced, the
// directory and its parent synced.
void writeInput(const std::string& root, long id, const std::string& input) {
  const std::string dir = root + "/" + std::to_string(id);
  if (::mkdir(dir.c_str(), 0750) != 0) die("mkdir " + dir, std::strerror(errno));
  const std::string path = dir + "/stdin.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) die("open " + path, std::strerror(errno));
  if (::write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) die("write", std::strerror(errno));
  if (::fsync(fd) != 0) die("fsync " + path, std::strerror(errno));
  ::close(fd);
  syncPath(dir);
  syncPath(root);
}

// The tables and indexes exactly as the service makes them at start-up.
void createServiceSchema(const std::string& path) {
  using namespace kestrane::storage;
  auto db = Connection::Open(path);
  if (!db) die("open " + path, db.error().text().c_str());
  if (auto wal = db->Exec("PRAGMA journal_mode = WAL"); !wal) die("journal mode", wal.error().text().c_str());
  if (auto applied = RunMigrations(*db, Migrations()); !applied) die("schema", applied.error().text().c_str());
  if (auto indexed = CreateReadIndexes(*db); !indexed) die("indexes", indexed.error().text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::string root = o.dir + "/runtime";
  ::mkdir(o.dir.c_str(), 0750);
  ::mkdir(root.c_str(), 0750);

  sqlite3* db = nullptr;
  if (sqlite3_open_v2((o.dir + "/db.sqlite3").c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    die("open database", sqlite3_errmsg(db));
  }
  exec(db, "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 5000");
  createServiceSchema(o.dir + "/db.sqlite3");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO tasks (requestor_id, description, cmd, env, timeout, concurrency_rules, status, "
                         "created, updated) VALUES (?, ?, ?, ?, ?, ?, 'new', DATETIME('now'), DATETIME('now'))",
                         -1, &insert, nullptr) != SQLITE_OK) {
    die("prepare", sqlite3_errmsg(db));
  }
  std::mutex store;

  const long total = o.warmup + o.requests;
  std::atomic<long> next{0};
  std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(o.threads));
  std::atomic<long> done{0};
  std::atomic<std::int64_t> measuredStartNs{0};

  auto worker = [&](std::size_t t) {
    for (;;) {
      const long n = next.fetch_add(1);
      if (n >= total) return;
      const auto start = Clock::now();
      long id = 0;
      if (o.inputFirst) writeInput(root, n + 1, o.input);
      {
        std::lock_guard lock(store);
        sqlite3_reset(insert);
        sqlite3_bind_text(insert, 1, "7f1c2a9e-4b1d-4c7e-9a55-0d3e8b6f21aa", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, "Reissue the certificate of example.org", -1, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 3, "[\"cat\"]", 7, SQLITE_STATIC);
        sqlite3_bind_blob(insert, 4, "null", 4, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 5, 0);
        sqlite3_bind_blob(insert, 6, "null", 4, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) die("insert", sqlite3_errmsg(db));
        id = static_cast<long>(sqlite3_last_insert_rowid(db));
      }
      if (!o.inputFirst) writeInput(root, id, o.input);
      const auto end = Clock::now();
      const long finished = done.fetch_add(1) + 1;
      if (finished == o.warmup) measuredStartNs = end.time_since_epoch().count();
      if (n >= o.warmup) {
        latencies[t].push_back(
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
      }
    }
  };
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) threads.emplace_back(worker, static_cast<std::size_t>(t));
  for (auto& thread : threads) thread.join();
  const auto end = Clock::now();

  std::vector<std::uint32_t> all;
  for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  const auto measuredStart = o.warmup > 0 ? Clock::time_point(Clock::duration(measuredStartNs.load())) : begin;
  const double seconds = std::chrono::duration<double>(end - measuredStart).count();
  auto pct = [&](double p) { return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]; };

  sqlite3_stmt* sync = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &sync, nullptr);
  const int synchronous = sqlite3_step(sync) == SQLITE_ROW ? sqlite3_column_int(sync, 0) : -1;
  sqlite3_finalize(sync);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  std::printf("connections=%d requests=%zu seconds=%.3f rps=%.0f p50_us=%u p99_us=%u synchronous=%d\n", o.threads,
              all.size(), seconds, static_cast<double>(all.size()) / seconds, pct(0.50), pct(0.99), synchronous);
  return 0;
}
