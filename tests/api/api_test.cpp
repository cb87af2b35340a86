/*
 * Runs the API service end to end: over a UNIX socket, over loopback TCP, disabled, with failing
 * start-up steps and with a handler that outlasts the shutdown deadline. Tests that need a live
 * server start it on a second thread, wait for the listening callback, talk to it through the HTTP
 * client and then shut it down. Tests where Run returns by itself call it directly. Captured log
 * text is compared whole, so an extra line or a changed order fails a test.
 */
#include "api/api.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http_client.h"
#include "log_capture.h"
#include "server_fixture.h"

namespace kestrane::api {
namespace {

using namespace std::chrono_literals;
using testing::Echo;
using testing::Gate;
using testing::HttpClient;
using testing::LogCapture;
using testing::TempDir;

BindHandlers bindEcho() {
  return [] { return Result<DeferringHandler>(AnsweringAtOnce(Echo)); };
}

// Runs a Service on a thread of its own and lets the test wait until it listens.
class RunningApi {
 public:
  // Replaces any listening callback the caller put into options. The thread's lambda copies the
  // arguments, because the constructor may return before Run has read them.
  RunningApi(bool debugMode, std::string socketPath, BindHandlers bind = bindEcho(), RunOptions options = {}) {
    options.listening = [this](const Listener& l) {
      std::lock_guard lock(mutex_);
      port_ = l.port();
      listening_ = true;
      changed_.notify_all();
    };
    thread_ = std::thread([=, this] {
      Status status = service_.Run(debugMode, socketPath, bind, options);
      std::lock_guard lock(mutex_);
      result_ = status;
      changed_.notify_all();
    });
  }
  // Run has to return before the join can finish, hence the shutdown first. A test may already
  // have called Shutdown itself, so this is often a repeated call.
  ~RunningApi() {
    service_.Shutdown(10s);
    thread_.join();
  }

  Service& service() { return service_; }

  // True once listening; false when Run ended first or the wait timed out.
  bool WaitListening() {
    std::unique_lock lock(mutex_);
    // A result also ends the wait, so a Run that fails early is reported at once instead of after
    // 10 s.
    changed_.wait_for(lock, 10s, [this] { return listening_ || result_; });
    return listening_;
  }
  // Run's result, waiting for it at most 10 s.
  std::optional<Status> WaitResult() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [this] { return result_.has_value(); });
    return result_;
  }
  // Stays 0 until the listening callback has run, so call WaitListening first.
  std::uint16_t port() {
    std::lock_guard lock(mutex_);
    return port_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool listening_ = false;
  std::uint16_t port_ = 0;
  std::optional<Status> result_;
  Service service_;
  // Started in the constructor's body, when the mutex, the flags and the service it uses already
  // exist.
  std::thread thread_;
};

class ApiTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, which therefore has to be declared before it.
  std::string socketPath_ = dir_.str() + "/api.sock";
};

TEST_F(ApiTest, DisabledApiCreatesNothingAndShutdownSaysNothing) {
  LogCapture log;
  bool bound = false;
  RunOptions options;
  options.disabled = true;
  Service service;
  Status status = service.Run(
      false, socketPath_,
      [&] {
        // Records a call that must not happen: a disabled Run succeeds without asking for
        // handlers.
        bound = true;
        return Result<DeferringHandler>(AnsweringAtOnce(Echo));
      },
      options);
  EXPECT_OK(status);
  EXPECT_FALSE(bound);
  EXPECT_FALSE(std::filesystem::exists(socketPath_));
  service.Shutdown();
  EXPECT_EQ(log.messages(), "");
}

TEST_F(ApiTest, SocketModeServesUntilShutdownAndLogsItsLines) {
  LogCapture log;
  // An ordinary file occupies the path, so the server can only listen there if it replaces the
  // leftover.
  std::ofstream(socketPath_) << "left behind";
  std::string logged;
  {
    RunningApi api(false, socketPath_);
    ASSERT_TRUE(api.WaitListening());
    // umask can only be read by setting it, so this writes back the value it expects and compares
    // the previous one.
    EXPECT_EQ(::umask(0022), 0022) << "the process's file-creation mask is left alone";
    struct stat st {};
    ASSERT_EQ(::stat(socketPath_.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permission bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    HttpClient client(socketPath_);
    auto answer = client.Get("/tasks/1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "GET /tasks/1 ");

    api.service().Shutdown(10s);
    auto result = api.WaitResult();
    ASSERT_TRUE(result);
    EXPECT_OK(*result);
    EXPECT_TRUE(client.WaitClosed());
    // Copied before the log is cleared, so that the second Shutdown can be checked for silence on
    // its own.
    logged = log.messages();
    log.clear();
    api.service().Shutdown();
    EXPECT_EQ(log.messages(), "") << "the server was cleared";
  }
  EXPECT_FALSE(std::filesystem::exists(socketPath_));
  EXPECT_EQ(logged, "DEBUG REST API Server: Started at unix:" + socketPath_ +
                        "\n"
                        "DEBUG REST API Server: Shutting down...\n"
                        "DEBUG REST API Server: Shutdown completed\n");
}

TEST_F(ApiTest, DebugModeListensOnLoopbackAndLeavesTheSocketPathAlone) {
  LogCapture log;
  std::ofstream(socketPath_) << "not a socket";
  RunOptions options;
  // Port 0 lets the kernel choose a free one. The log shows the configured 0, so the client has to
  // take the real port from the listener through api.port().
  options.debugPort = 0;
  RunningApi api(true, socketPath_, bindEcho(), options);
  ASSERT_TRUE(api.WaitListening());
  HttpClient client(api.port());
  auto answer = client.Get("/tasks");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "GET /tasks ");
  EXPECT_TRUE(std::filesystem::is_regular_file(socketPath_));

  api.service().Shutdown(10s);
  auto result = api.WaitResult();
  ASSERT_TRUE(result);
  EXPECT_OK(*result);
  EXPECT_FALSE(HttpClient(api.port()).connected());
  EXPECT_EQ(log.messages(),
            "DEBUG REST API Server: Started at 127.0.0.1:0\n"
            "DEBUG REST API Server: Shutting down...\n"
            "DEBUG REST API Server: Shutdown completed\n");
}

TEST_F(ApiTest, FailuresCarryTheFatalLineOfTheirStep) {
  // Holds a port for the whole test so that the debug case below collides with it.
  auto busy = ListenTcp("127.0.0.1", 0);
  ASSERT_OK(busy);
  const std::uint16_t busyPort = busy->port();
  const std::string missing = dir_.str() + "/missing/api.sock";
  struct Case {
    const char* name;
    bool debugMode;
    std::string socketPath;
    BindHandlers bind;
    std::string fatal;
    std::string logged;
  };
  // In debug mode the "Started at" line is expected even though listening then fails, while a
  // failing socket path leaves no such line.
  const std::vector<Case> cases = {
      {"handlers", false, socketPath_,
       [] { return Result<DeferringHandler>(std::unexpected(Error{"document broken"})); },
       "REST API Server: handlers.BindHandlers: document broken", ""},
      {"socket", false, missing, bindEcho(),
       "REST API Server: Failed: Unable to listen on unix:" + missing + ": listen unix " + missing +
           ": bind: no such file or directory",
       ""},
      {"debug address in use", true, socketPath_, bindEcho(),
       "REST API Server: Failed to listen and serve: listen tcp 127.0.0.1:" + std::to_string(busyPort) +
           ": bind: address already in use",
       "DEBUG REST API Server: Started at 127.0.0.1:" + std::to_string(busyPort) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RunOptions options;
    options.debugPort = busyPort;
    Service service;
    Status status = service.Run(c.debugMode, c.socketPath, c.bind, options);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.fatal);
    EXPECT_EQ(log.messages(), c.logged);
  }
}

TEST_F(ApiTest, ShutdownPastTheDeadlineLogsTheErrorAndCompletes) {
  // Declared before the server, so it outlives the handler that refers to it.
  Gate gate;
  LogCapture log;
  RunningApi api(false, socketPath_, [&] {
    return Result<DeferringHandler>(AnsweringAtOnce([&](const restapi::Request& r) {
      gate.Enter();
      return Echo(r);
    }));
  });
  ASSERT_TRUE(api.WaitListening());
  HttpClient client(socketPath_);
  ASSERT_TRUE(client.Send("GET /tasks/1/stop HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Without this wait the shutdown could start before the handler runs and would then have nothing
  // to time out on.
  ASSERT_TRUE(gate.WaitEntered(1));
  log.clear();

  api.service().Shutdown(50ms);
  EXPECT_EQ(log.messages(),
            "DEBUG REST API Server: Shutting down...\n"
            "ERROR REST API Server: Shutdown error: context deadline exceeded\n"
            "DEBUG REST API Server: Shutdown completed\n");
  // The handler is released only after the deadline has passed, which shows that an expired
  // shutdown neither cuts off the running request nor makes Run fail.
  gate.Open();
  auto answer = client.Read();
  ASSERT_TRUE(answer) << "the request still got its answer";
  EXPECT_EQ(answer->status, 200);
  auto result = api.WaitResult();
  ASSERT_TRUE(result);
  EXPECT_OK(*result);
}

TEST_F(ApiTest, StartEndsTheProcessOnAFatalError) {
  const std::string missing = dir_.str() + "/missing/api.sock";
  // The statement runs in a child process, so its exit doesn't end the test run. The pattern is
  // matched against the child's stderr, with digits and separators standing in for the date and
  // time.
  EXPECT_EXIT(Service().Start(false, missing, bindEcho()), ::testing::ExitedWithCode(1),
              "^ERROR [0-9/]+ [0-9:]+ REST API Server: Failed: Unable to listen on unix:" + missing);
}

}  // namespace
}  // namespace kestrane::api
