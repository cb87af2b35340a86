/*
 * Binds the request handlers, wraps them in a server and serves it on a TCP or a Unix socket,
 * turning each failure into an error that names the step. The serving thread and the threads that
 * stop or query it share one pointer, reached only through publish and published. Each side works
 * on its own shared_ptr copy, so the server outlives the pointer's clearing.
 */
#include "api/api.h"

#include <memory>

#include "logger/logger.h"

namespace kestrane::api {

namespace {

// The one way this thread ends the process.
[[noreturn]] void fatal(const Error& error) { logger::Err.Fatal("{}", error.text()); }

}  // namespace

Status Service::Run(bool debugMode, const std::string& socketPath, const BindHandlers& bindHandlers,
                    const RunOptions& options) {
  if (options.disabled) return {};

  // Binding comes first, so a failure here returns with no server published and no socket opened.
  Result<DeferringHandler> handler = bindHandlers();
  if (!handler) return Fail("REST API Server: handlers.BindHandlers: {}", handler.error().text());

  // From here Shutdown and OpenConnections can find the server, even while the socket is still
  // being bound.
  auto server = std::make_shared<Server>(std::move(*handler), options.server);
  publish(server);

  if (debugMode) {
    logger::Debug("REST API Server: Started at {}", fmt::format("{}:{}", kDebugHost, options.debugPort));
    Result<Listener> listener = ListenTcp(kDebugHost, options.debugPort);
    if (!listener) return Fail("REST API Server: Failed to listen and serve: {}", listener.error().text());
    // The callback must run before the next line, which moves the listener away.
    if (options.listening) options.listening(*listener);
    Status served = server->Serve(std::move(*listener));
    if (!served) return Fail("REST API Server: Failed to listen and serve: {}", served.error().text());
    return {};
  }

  Result<Listener> listener = ListenUnix(socketPath);
  if (!listener) return Fail("REST API Server: Failed: {}", listener.error().text());
  logger::Debug("REST API Server: Started at {}:{}", listener->network(), listener->address());
  if (options.listening) options.listening(*listener);
  Status served = server->Serve(std::move(*listener));
  if (!served) return Fail("REST API Server: Failed to serve: {}", served.error().text());
  return {};
}

void Service::Start(bool debugMode, const std::string& socketPath, const BindHandlers& bindHandlers,
                    const RunOptions& options) {
  // A disabled API also yields a success status, so the process goes on without it.
  Status status = Run(debugMode, socketPath, bindHandlers, options);
  if (!status) fatal(status.error());
}

std::optional<std::size_t> Service::OpenConnections() const {
  std::shared_ptr<Server> server = published();
  if (!server) return std::nullopt;
  return server->LiveConnections();
}

void Service::Shutdown(std::chrono::milliseconds deadline) {
  std::shared_ptr<Server> server = published();
  if (!server) return;
  logger::Debug("REST API Server: Shutting down...");
  // The wait runs without the mutex, so OpenConnections can still report the connections left
  // while requests drain.
  Status status = server->Shutdown(deadline);
  if (!status) logger::Err("REST API Server: Shutdown error: {}", status.error().text());
  logger::Debug("REST API Server: Shutdown completed");
  // Cleared even after a shutdown error; a later call then finds null and returns early.
  publish(nullptr);
}

void Service::publish(std::shared_ptr<Server> server) {
  MutexLock lock(mutex_);
  server_ = std::move(server);
}

std::shared_ptr<Server> Service::published() const {
  MutexLock lock(mutex_);
  return server_;
}

}  // namespace kestrane::api
