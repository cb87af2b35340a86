// The raw cost of a whole list, without the service: each GET on a UNIX socket is answered by
// SELECTing every task (or process) with SQLite's C API, in id order, and writing the same JSON
// text the service writes (the models' record writer, fed the same decoded values) as the
// rows are read, close-delimited after a plain HTTP/1.1 head. Processes are written without the
// pid and exit code the service reads from each one's runtime files. A thread per connection;
// runs until SIGTERM (or SIGINT), then removes its socket.
//
//   list_baseline --db FILE --socket PATH [--kind tasks|proc]
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time.h"
#include "models/process.h"
#include "models/task.h"

namespace {

using namespace kestrane;

// Written by the signal handler and read by the accept loop in main. volatile sig_atomic_t is the
// type a handler may set without a data race with the code it interrupts.
volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

struct Options {
  std::string db;
  std::string socket;
  std::string kind = "tasks";
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "list_baseline: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  // Keys and values are taken in pairs, so a last key without a value is not read: with "--db f
  // --socket", argc is 4, i = 3 fails the test, and the empty socket then leads to the usage text
  // and exit code 2.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--db") {
      o.db = v;
    } else if (k == "--socket") {
      o.socket = v;
    } else if (k == "--kind") {
      o.kind = v;
    }
  }
  if (o.db.empty() || o.socket.empty() || (o.kind != "tasks" && o.kind != "proc")) {
    std::fprintf(stderr, "usage: list_baseline --db FILE --socket PATH [--kind tasks|proc]\n");
    std::exit(2);
  }
  return o;
}

// Keeps SQL NULL (nullopt) apart from an empty value (an empty string), so that each caller
// chooses what an absent column becomes.
std::optional<std::string> text(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  // SQLite returns a null pointer for a zero-length blob, hence the "" below. The length comes
  // from sqlite3_column_bytes, so embedded zero bytes survive.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, column));
  return std::string(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// The JSON columns as the store decodes them: anything unreadable (or null) is absent.
template <typename T>
std::optional<T> decode(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value. get below can
  // still throw when valid JSON has another shape, such as [1] where a list of strings is wanted.
  auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (parsed.is_discarded() || parsed.is_null()) return std::nullopt;
  try {
    return parsed.get<T>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A NULL column and a text that does not parse both end as an absent time.
std::optional<common::Instant> time(sqlite3_stmt* stmt, int column) {
  auto value = text(stmt, column);
  if (!value) return std::nullopt;
  auto parsed = common::ParseDatabaseTime(*value);
  return parsed ? std::optional(*parsed) : std::nullopt;
}

// The column numbers are positions in the tasks SELECT in serve; change the two together.
void appendTask(std::string& out, sqlite3_stmt* stmt) {
  models::Task task;
  task.ID = sqlite3_column_int64(stmt, 0);
  task.RequestorID = text(stmt, 1).value_or("");
  task.Description = text(stmt, 2).value_or("");
  task.Cmd = decode<std::vector<std::string>>(text(stmt, 3));
  task.Env = decode<std::map<std::string, std::string>>(text(stmt, 4));
  task.Timeout = sqlite3_column_int64(stmt, 5);
  task.ConcurrencyRules = decode<std::vector<std::string>>(text(stmt, 6));
  task.Status = text(stmt, 7).value_or("");
  task.Created = time(stmt, 8);
  task.Updated = time(stmt, 9);
  models::AppendJSON(out, task);
}

// Reads by position too, from the processes SELECT in serve.
void appendProcess(std::string& out, sqlite3_stmt* stmt) {
  models::Process process;
  process.ID = sqlite3_column_int64(stmt, 0);
  process.TaskID = sqlite3_column_int64(stmt, 1);
  process.Started = time(stmt, 2);
  process.Completed = time(stmt, 3);
  process.Status = text(stmt, 4).value_or("");
  std::string json = models::WriteJSON(process);
  out += json;
}

// send may take only part of the bytes, so the loop goes on from `done`. False means the client
// can no longer be written to, and serve then stops reading rows.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Owns fd and closes it on every path. The request is read only up to its blank line and its
// method and path are not looked at: options.kind alone decides the answer.
void serve(int fd, const Options& options) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  sqlite3* db = nullptr;
  // A failed open usually still yields a handle, which holds the error message and must be closed
  // as well.
  if (sqlite3_open_v2(options.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "list_baseline: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    ::close(fd);
    return;
  }
  const bool tasks = options.kind == "tasks";
  const char* sql = tasks ? "SELECT id, requestor_id, description, cmd, env, timeout, concurrency_rules, status, "
                            "created, updated FROM tasks ORDER BY id"
                          : "SELECT id, task_id, started, completed, status FROM processes ORDER BY id";
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[";
  // Kept apart from `out`, which is emptied at each flush and so cannot tell whether a row came
  // before. With no rows the body is "[]".
  bool first = true;
  bool ok = true;
  while (ok && sqlite3_step(stmt) == SQLITE_ROW) {
    if (!first) out += ',';
    first = false;
    tasks ? appendTask(out, stmt) : appendProcess(out, stmt);
    // Sending in pieces of about 64 KiB bounds the memory by the chunk plus one row, however long
    // the list is.
    if (out.size() >= 64 * 1024) {
      ok = writeAll(fd, out);
      out.clear();
    }
  }
  out += "]\n";
  if (ok) writeAll(fd, out);
  // The statement goes first: sqlite3_close refuses a connection that still has one.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  struct sigaction action {};
  action.sa_handler = onSignal;  // no SA_RESTART: accept returns EINTR
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for the terminating zero: where sun_path has 108 bytes, as on Linux, 107
  // characters is the longest path accepted.
  if (options.socket.size() >= sizeof address.sun_path) die("socket path too long");
  std::strncpy(address.sun_path, options.socket.c_str(), sizeof address.sun_path - 1);
  ::unlink(options.socket.c_str());
  // bind fails on a path that already exists, so a socket file left by an earlier run has to be
  // unlinked first.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind " + options.socket);
  if (::listen(listener, 128) != 0) die("listen");
  while (!stopping) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Back to the loop condition, where a stop signal's flag ends the loop.
      if (errno == EINTR) continue;
      die("accept");
    }
    // fd is captured by value because this iteration's variable may be gone before the thread
    // runs; serve closes it.
    std::thread([fd, &options] { serve(fd, options); }).detach();
  }
  ::close(listener);
  ::unlink(options.socket.c_str());
  return 0;
}
