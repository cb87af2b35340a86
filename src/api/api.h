// The API server of the service: `Start` runs it on the thread start-up gives it, `Shutdown`
// stops it gracefully from the main thread. Owns `srv`, the one HTTP server of the process,
// published under a lock before it listens and cleared by Shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "api/server.h"
#include "common/error.h"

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

// Runs the API server until Shutdown: returns at once when `options.disabled`,
// after the shutdown when serving ends normally. Every other ending is fatal: the line is
// written through Err and the process exits with status 1 (through one helper, `fatal`).
void Start(bool debugMode, const std::string& socketPath, const BindHandlers& bindHandlers,
           const RunOptions& options = {});

// Start without the fatal exit: the error carries the fatal line's full text
// ("REST API Server: Failed: ..."). Start is this plus the exit.
[[nodiscard]] Status Run(bool debugMode, const std::string& socketPath, const BindHandlers& bindHandlers,
                         const RunOptions& options = {});

// Connections of the published server that are open; nothing while no server is published.
[[nodiscard]] std::optional<std::size_t> OpenConnections();

// Stops the server gracefully, waiting at most `deadline` for requests in progress; logs the
// shutdown lines. Does nothing when no server has been published.
void Shutdown(std::chrono::milliseconds deadline = kShutdownDeadline);

}  // namespace kestrane::api
