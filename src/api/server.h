// The HTTP/1.1 server of the API: serves a Listener on one I/O thread per core, hands each
// complete request to the handler off the I/O threads, and writes the answers with keep-alive,
// pipelining, time-outs, size limits and a graceful shutdown that waits for live connections.
// What a connection reads, runs and writes, and in which order, is api::Connection's; this is
// the sockets, the threads and the clock around it. Serve runs on one thread (the API server's);
// Shutdown and LiveConnections may be called from any other thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "api/listener.h"
#include "common/error.h"
#include "restapi/deferred_answer.h"
#include "restapi/http_message.h"

namespace kestrane::api {

// The request dispatch: a pure function from a request to its answer. It may block (the store's
// lock, a helper tool); it runs on a worker thread and holds up no other connection.
using Handler = std::function<restapi::Response(const restapi::Request&)>;

// A handler that may answer later (restapi/deferred_answer.h): a held request takes no worker.
using restapi::DeferringHandler;

// The dispatch `handler` as one that never defers.
[[nodiscard]] DeferringHandler AnsweringAtOnce(Handler handler);

// Whether the handler answers a request at once: no lock that slow work holds, no other
// program, a bounded amount to read. Such requests run on the I/O thread itself, which saves
// the two thread hand-overs of a worker.
using AnswersAtOnce = std::function<bool(const restapi::Request&)>;

struct ServerOptions {
  // From the first byte of a request (or the connection's accept) to its last body byte.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(10)};
  // From the end of a request's headers to the end of writing its answer; includes the handler.
  // For an answer streamed in pieces it counts again from each piece being ready: a client must
  // take each piece within it.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(20)};
  // Longest wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
  // Request line and headers together; beyond it: 431.
  std::size_t maxHeaderBytes = std::size_t{1} << 20;
  // Number of header fields; beyond it: 431.
  std::size_t maxHeaderFields = 256;
  // Request body; a larger declared length is refused with 413 before any body byte is read.
  std::uint64_t maxBodyBytes = std::uint64_t{64} << 20;
  // Threads that run the sockets, each with its own share of the connections (the thread calling
  // Serve is one of them). One per core: requests answered at once then use every core.
  unsigned ioThreads = std::max(1u, std::thread::hardware_concurrency());
  // Workers that run GET and HEAD requests at the same time; more of them wait, in order, for
  // the first that is done. A read can be large (every task, as one answer) and waiting costs
  // its client nothing but time, so its threads and memory are bounded; other requests (a
  // create, a stop) always get a worker at once, so that readers cannot hold them up. 0: no bound.
  std::size_t maxReadWorkers = 16;
  // Workers that make the pieces of bodies streamed as they are produced (whole lists), for all
  // connections together. A piece is short (a page of rows), so a few workers serve any number
  // of lists in turn; bounding them keeps the cores for creates and single reads.
  std::size_t maxStreamWorkers = std::max(1u, std::thread::hardware_concurrency() / 2);
  // Requests answered on the I/O thread; none when empty.
  AnswersAtOnce answersAtOnce;
  // The clock of the write deadline. Seam for tests, which move it past the deadline.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  explicit Server(DeferringHandler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections on `listener` until Shutdown; returns once the last
  // connection has ended. Returns at once, successfully, when Shutdown came first. An accept
  // failure that is not transient ends serving with an error ("accept unix <path>: <error>").
  [[nodiscard]] Status Serve(Listener listener);

  // Stops accepting, closes the listener (a UNIX socket's file goes with it), closes idle
  // connections, lets busy ones finish their current answer and close, and waits for them at
  // most `deadline`. Past the deadline: the error "context deadline exceeded"; the connections
  // still busy are left to finish on their own.
  [[nodiscard]] Status Shutdown(std::chrono::milliseconds deadline);

  // Connections accepted and not yet closed.
  std::size_t LiveConnections() const;

  // Worker threads that exist to run handlers (they are kept for reuse).
  std::size_t WorkerThreads() const;

  struct Impl;  // the sockets and sessions, in the one file that includes Asio and Beast

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrane::api
