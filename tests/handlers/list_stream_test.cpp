// The whole and filtered lists written as they are read, behind the real dispatch and the API
// server on a UNIX socket: the same bytes as a list answered whole (and as the record writer
// writes the stored rows), chunked to HTTP/1.1 and up to the close to HTTP/1.0; a read failure
// after the status line that never looks complete; clients that stop reading cut off at the
// write time-out holding nothing of the store; many lists at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "api/http_client.h"
#include "api/server.h"
#include "files/files.h"
#include "handlers/dispatch.h"
#include "handlers/handlers.h"
#include "handlers/operations_routes.h"
#include "log_capture.h"
#include "storage/faulty_vfs.h"
#include "storage/processes.h"
#include "storage/store_fixture.h"
#include "storage/task_lists.h"
#include "storage/tasks.h"

namespace kestrane::handlers {
namespace {

using namespace std::chrono_literals;
using kestrane::testing::FaultyVfs;
using kestrane::testing::HttpAnswer;
using kestrane::testing::HttpClient;

// The service's dispatch over this store, with lists read `pageRows` rows at a time, served on a
// socket of its own.
class ListServer {
 public:
  ListServer(storage::Storage& store, const files::RuntimeFiles& runtime, std::int64_t pageRows,
             api::ServerOptions options = {}) {
    Dependencies deps;
    deps.store = &store;
    deps.runtimeFiles = &runtime;
    deps.listPageRows = pageRows;
    auto bound = BindHandlers(std::move(deps));
    EXPECT_TRUE(bound.has_value());
    api_ = std::shared_ptr<restapi::KestraneAPI>(std::move(*bound));
    (void)api_->Serve();
    OperationsDependencies operations;
    operations.Store = &store;
    auto extensions = BindOperations(std::move(operations));
    EXPECT_TRUE(extensions.has_value());
    auto dispatch = Dispatch::Build({.operations = api_,
                                     .extensions = std::move(*extensions),
                                     .store = &store,
                                     .runtimeFiles = &runtime,
                                     .taskWaits = &taskWaits_.emplace(store),
                                     .changeWaits = &changeWaits_.emplace(store),
                                     .listPageRows = pageRows});
    EXPECT_TRUE(dispatch.has_value());
    dispatch_ = std::move(*dispatch);
    path_ = dir_.str() + "/api.sock";
    auto listener = api::ListenUnix(path_);
    EXPECT_TRUE(listener.has_value());
    server_ = std::make_shared<api::Server>(
        [this](const restapi::Request& request, restapi::Deferral& deferral) {
          return dispatch_->Serve(request, deferral);
        },
        std::move(options));
    thread_ = std::thread([this, l = std::move(*listener)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  ~ListServer() {
    (void)server_->Shutdown(10s);
    thread_.join();
  }

  const std::string& path() const { return path_; }
  api::Server& server() { return *server_; }

  // The answer to `request` (a whole request head) on a connection of its own.
  std::optional<HttpAnswer> Ask(const std::string& request, std::chrono::milliseconds timeout = 10s) {
    HttpClient client(path_);
    if (!client.Send(request)) return std::nullopt;
    return client.Read(request.starts_with("HEAD"), timeout);
  }

 private:
  kestrane::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<restapi::KestraneAPI> api_;
  std::optional<TaskWaits> taskWaits_;
  std::optional<ChangeWaits> changeWaits_;
  std::unique_ptr<Dispatch> dispatch_;
  std::shared_ptr<api::Server> server_;
  std::thread thread_;
};

// Headers as the client read them, without those the framing sets.
std::multimap<std::string, std::string> unframed(const HttpAnswer& answer) {
  std::multimap<std::string, std::string> headers;
  for (const auto& [name, value] : answer.headers) {
    if (name != "content-length" && name != "transfer-encoding" && name != "connection" && name != "date") {
      headers.emplace(name, value);
    }
  }
  return headers;
}

class ListStreamTest : public kestrane::testing::StoreFixture {
 public:  // the table of stores fills them through these
  using StoreFixture::store;

  void SetUp() override {
    FaultyVfs::Install();
    StoreFixture::SetUp();
    ASSERT_OK(runtime_.MakeRoot());
  }
  void TearDown() override {
    FaultyVfs::Disarm();
    StoreFixture::TearDown();
  }

  // A fresh store and runtime root.
  void reset() {
    TearDown();
    std::filesystem::remove_all(dataDir_.str() + "/db");
    std::filesystem::remove_all(runtimeDir_.str());
    SetUp();
  }

  std::int64_t storeTask(models::Task task) {
    auto created = storage::CreateTask(store(), task);
    EXPECT_TRUE(created.has_value());
    return task.ID;
  }

  // `count` copies of the first task, each with its own description of some 300 bytes, written
  // in one statement.
  void copyFirstTask(int count) {
    const std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO tasks (requestor_id, description, cmd, env, timeout, concurrency_rules, status, created, "
        "updated) SELECT requestor_id, printf('%300d', i), cmd, env, timeout, concurrency_rules, status, created, "
        "updated FROM tasks, n WHERE tasks.id = (SELECT MIN(id) FROM tasks)";
    EXPECT_OK(store().Run([&](storage::Connection& db) { return db.Exec(sql); }));
  }

  kestrane::testing::TempDir runtimeDir_;
  files::RuntimeFiles runtime_{runtimeDir_.str(), files::Real()};
};

models::Task plainTask(std::string description) {
  models::Task task;
  task.RequestorID = "lists";
  task.Description = std::move(description);
  task.Cmd = std::vector<std::string>{"/bin/true"};
  return task;
}

TEST_F(ListStreamTest, StreamedListsAreByteForByteTheListsAnsweredWhole) {
  struct Store {
    std::string name;
    std::function<void(ListStreamTest&)> fill;
  };
  const std::vector<Store> stores = {
      {"empty", [](ListStreamTest&) {}},
      {"one task", [](ListStreamTest& t) { t.storeTask(plainTask("one")); }},
      {"every optional member",
       [](ListStreamTest& t) {
         models::Task task = plainTask("full <b>&</b>");
         task.Env = std::map<std::string, std::string>{{"A", "1"}, {"B", "x=y"}};
         task.Timeout = 30;
         task.ConcurrencyRules = std::vector<std::string>{"tag-a", "tag-b"};
         task.Stdin = "input";
         const std::int64_t id = t.storeTask(task);
         models::Process process;
         process.TaskID = id;
         EXPECT_OK(storage::CreateProcess(t.store(), process));
         EXPECT_OK(storage::StartProcess(t.store(), process));
         files::TaskFiles files = t.runtime_.NewRuntimeFiles(id);
         files.SetProcessId(process.ID);
         EXPECT_OK(files.Pid.Write("4242"));
         EXPECT_OK(files.ExitCode.Write("3"));
       }},
      {"non-ASCII text, several pages",
       [](ListStreamTest& t) {
         for (const char* text : {"Grüße", "日本語のタスク", "emoji \xF0\x9F\x9A\x80", "line\nbreak \u2028", "plain"}) {
           const std::int64_t id = t.storeTask(plainTask(text));
           models::Process process;
           process.TaskID = id;
           EXPECT_OK(storage::CreateProcess(t.store(), process));
         }
       }},
  };
  const std::vector<std::string> requests = {
      "GET /tasks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /tasks HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\nConnection: close\r\n\r\n",
      "GET /tasks HTTP/1.0\r\n\r\n",
      "HEAD /tasks HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /proc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /proc HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET /tasks?status=new&after=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /tasks?status=new&limit=4 HTTP/1.0\r\n\r\n",
      "GET /proc?status=new HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
  };
  for (const Store& s : stores) {
    SCOPED_TRACE(s.name);
    reset();
    s.fill(*this);
    // A page larger than any list: each answered whole, as before lists were streamed.
    ListServer whole(store(), runtime_, 1 << 30);
    ListServer streamed(store(), runtime_, 2);
    for (const std::string& request : requests) {
      SCOPED_TRACE(request);
      auto expected = whole.Ask(request);
      auto answer = streamed.Ask(request);
      ASSERT_TRUE(expected && answer);
      EXPECT_TRUE(expected->header("content-length") || request.starts_with("HEAD"));
      EXPECT_EQ(answer->statusLine, expected->statusLine);
      EXPECT_EQ(unframed(*answer), unframed(*expected));
      EXPECT_TRUE(answer->ended);
      EXPECT_EQ(answer->body, expected->body);
    }
    // And the whole lists are the record writer's text of the stored rows.
    auto tasks = storage::GetAllTasks(store());
    auto processes = storage::GetAllProcesses(store());
    ASSERT_TRUE(tasks && processes);
    runtime_.ProvideTaskFiles(*processes);
    EXPECT_EQ(streamed.Ask(requests[0])->body, models::WriteJSON(*tasks) + "\n");
    EXPECT_EQ(streamed.Ask(requests[4])->body, models::WriteJSON(*processes) + "\n");
  }
}

TEST_F(ListStreamTest, ReadFailureAfterTheStatusLineEndsTheConnectionWithoutTheLastChunk) {
  storeTask(plainTask("first"));
  copyFirstTask(3000);  // about 1 MB of JSON: more than the socket holds
  kestrane::testing::LogCapture log;
  ListServer server(store(), runtime_, 16);

  for (const std::string version : {"1.1", "1.0"}) {
    SCOPED_TRACE(version);
    HttpClient client(server.path());
    ASSERT_TRUE(client.Send("GET /tasks HTTP/" + version + "\r\nHost: x\r\n\r\n"));
    // The status line and the first pieces are out; the disk fails under the pieces to come.
    while (client.pending().find("\r\n\r\n") == std::string::npos) ASSERT_FALSE(client.WaitClosed(20ms));
    FaultyVfs::Arm(FaultyVfs::Fault::kReadIo);
    auto answer = client.Read();
    FaultyVfs::Disarm();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(answer->body.starts_with("[{"));
    EXPECT_FALSE(answer->body.ends_with("]\n"));
    if (version == "1.1") {
      EXPECT_FALSE(answer->ended);
    }
  }
  EXPECT_NE(log.text().find("API: GetAllTasks broke off after "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("disk I/O error"), std::string::npos) << log.text();
}

TEST_F(ListStreamTest, ClientsThatStopReadingAreCutOffAndHoldNoSnapshotOfTheStore) {
  storeTask(plainTask("first"));
  copyFirstTask(3000);
  api::ServerOptions options;
  options.writeTimeout = 500ms;
  ListServer server(store(), runtime_, 16, options);

  constexpr int kClients = 16;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server.path()));
    ASSERT_TRUE(clients.back()->Send("GET /tasks HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Creates go on while the clients read nothing, well past what one checkpoint of the journal
  // holds, and after the clients are cut off.
  int created = 0;
  while (created < 1200 || server.server().LiveConnections() > 0) {
    ASSERT_LT(created, 200000) << "the clients were never cut off";
    storeTask(plainTask("meanwhile"));
    ++created;
  }
  for (auto& client : clients) {
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(client->pending().find("\r\n0\r\n\r\n"), std::string::npos);  // never looked whole
  }
  // The journal was checkpointed behind them while they stalled: held snapshots would have kept
  // every frame of the creates (several times the automatic checkpoint's 1000 pages), while
  // short reads let it go back to its start after each checkpoint, overshooting by what was
  // written while a page was being read.
  const std::int64_t pageSize = QueryInt("PRAGMA page_size");
  const auto journal = std::filesystem::file_size(dataDir_.str() + "/db/db.sqlite3-wal");
  EXPECT_LE(journal, static_cast<std::uintmax_t>(2 * 1000 * (pageSize + 24)));
  // And nothing holds it now: a checkpoint copies every frame.
  auto checkpoint = store().Run([](storage::Connection& db) -> Result<std::pair<std::int64_t, std::int64_t>> {
    auto stmt = db.Prepare("PRAGMA wal_checkpoint(PASSIVE)");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    return std::pair(stmt->ColumnInt64(1), stmt->ColumnInt64(2));
  });
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_EQ(checkpoint->first, checkpoint->second);
}

TEST_F(ListStreamTest, ManyListsAtOnceAllComplete) {
  storeTask(plainTask("first"));
  copyFirstTask(1000);
  ListServer server(store(), runtime_, 64);
  auto expected = server.Ask("GET /tasks HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(expected);

  constexpr int kClients = 16;
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto answer = server.Ask("GET /tasks HTTP/1.1\r\nHost: x\r\n\r\n", 120s);
      if (answer && answer->ended && answer->body == expected->body) ++whole;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(whole.load(), kClients);
}

}  // namespace
}  // namespace kestrane::handlers
