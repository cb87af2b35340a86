// Runs an api::Server on a UNIX socket in a temporary directory on a thread of its own, plus the
// handler helpers the server tests share: an echo handler and a gate that holds a handler until
// the test lets it go. Test-only; construct and use on the test's main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/server.h"
#include "test_util.h"

namespace kestrane::testing {

// Answers 200 with "<method> <target> <body>" as text and the request's headers echoed back
// with an "echo-" prefix.
inline restapi::Response Echo(const restapi::Request& request) {
  restapi::Response response;
  response.headers.push_back({"Content-Type", "text/plain"});
  for (const auto& h : request.headers) response.headers.push_back({"Echo-" + h.name, h.value});
  response.body = request.method + " " + request.target + " " + request.body;
  return response;
}

// Holds handlers until Open; Wait lets the test see that `count` handlers have entered.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }
  bool WaitEntered(int count, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return entered_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

class ServerFixture {
 public:
  template <typename AnyHandler>
  ServerFixture(AnyHandler handler, api::ServerOptions options = {}) {
    path_ = dir_.str() + "/api.sock";
    auto listener = api::ListenUnix(path_);
    if (!listener) {
      ADD_FAILURE() << listener.error().text();
      return;
    }
    server_ = std::make_shared<api::Server>(std::move(handler), std::move(options));
    thread_ = std::thread([this, l = std::move(*listener)]() mutable {
      served_ = server_->Serve(std::move(l));
      done_ = true;
    });
  }
  ~ServerFixture() { (void)Stop(std::chrono::seconds(10)); }
  ServerFixture(const ServerFixture&) = delete;
  ServerFixture& operator=(const ServerFixture&) = delete;

  const std::string& path() const { return path_; }
  api::Server& server() { return *server_; }

  // Shuts the server down and waits for Serve to return; the shutdown's result.
  Status Stop(std::chrono::milliseconds deadline) {
    if (!thread_.joinable()) return {};
    Status status = server_->Shutdown(deadline);
    thread_.join();
    return status;
  }
  // Shutdown alone, Serve may go on (for requests past the deadline).
  Status ShutdownOnly(std::chrono::milliseconds deadline) { return server_->Shutdown(deadline); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Until the server holds `count` connections, or its shutdown has begun (its socket file is
  // gone first); false after 10 s.
  bool WaitConnections(std::size_t count) {
    return poll([&] { return server_->LiveConnections() >= count; });
  }
  // Until the server holds no connection; false after 10 s.
  bool WaitNoConnections() {
    return poll([&] { return server_->LiveConnections() == 0; });
  }
  bool WaitShuttingDown() {
    return poll([&] { return !std::filesystem::exists(path_); });
  }
  bool serveReturned() const { return done_; }
  const Status& served() const { return served_; }

 private:
  template <typename Condition>
  static bool poll(Condition condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  TempDir dir_;
  std::string path_;
  std::shared_ptr<api::Server> server_;
  std::thread thread_;
  Status served_;
  std::atomic<bool> done_{false};
};

}  // namespace kestrane::testing
