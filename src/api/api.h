// The API server of the service: a Service, which main makes and owns, runs it (`Start`) on the
// thread start-up gives it, and `Shutdown` stops it gracefully from the main thread. The
// Service holds the HTTP server while it serves: published under a lock before it listens,
// cleared by Shutdown; OpenConnections reads it from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/server.h"
#include "common/error.h"
#include "common/thread_annotations.h"

namespace kestrane::api {

// The address of debug mode.
inline constexpr const char* kDebugHost = "127.0.0.1";
inline constexpr std::uint16_t kDebugPort = 18081;
inline constexpr std::chrono::seconds kShutdownDeadline{30};

// Registers the handlers and assembles the request dispatch (what BindHandlers does); an error
// is fatal for the process.
using BindHandlers = std::function<Result<DeferringHandler>()>;

// What Run serves; production uses the defaults, tests shorten the time-outs and pick a free
// debug port.
struct RunOptions {
  // The configuration's `disable.api`: Run creates nothing and returns at once.
  bool disabled = false;
  ServerOptions server;
  std::uint16_t debugPort = kDebugPort;
  // Called once the listener is bound, just before serving starts. Seam for tests, which wait
  // for it instead of polling the socket.
  std::function<void(const Listener&)> listening;
};

class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs the API server until Shutdown: returns at once when `options.disabled`,
  // after the shutdown when serving ends normally. Every other ending is fatal: the line is
  // written through Err and the process exits with status 1 (through one helper, `fatal`).
  void Start(bool debugMode, const std::string& socketPath, const BindHandlers& bindHandlers,
             const RunOptions& options = {}) EXCLUDES(mutex_);

  // Start without the fatal exit: the error carries the fatal line's full text
  // ("REST API Server: Failed: ..."). Start is this plus the exit.
  [[nodiscard]] Status Run(bool debugMode, const std::string& socketPath, const BindHandlers& bindHandlers,
                           const RunOptions& options = {}) EXCLUDES(mutex_);

  // Connections of the published server that are open; nothing while no server is published.
  [[nodiscard]] std::optional<std::size_t> OpenConnections() const EXCLUDES(mutex_);

  // Stops the server gracefully, waiting at most `deadline` for requests in progress; logs the
  // shutdown lines. Does nothing when no server has been published.
  void Shutdown(std::chrono::milliseconds deadline = kShutdownDeadline) EXCLUDES(mutex_);

 private:
  void publish(std::shared_ptr<Server> server) EXCLUDES(mutex_);
  std::shared_ptr<Server> published() const EXCLUDES(mutex_);

  // Published by Run's thread before it listens, read and cleared by Shutdown on the main
  // thread; the lock makes the hand-over safe.
  mutable Mutex mutex_;
  std::shared_ptr<Server> server_ GUARDED_BY(mutex_);
};

}  // namespace kestrane::api
