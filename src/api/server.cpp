// The one translation unit that includes Boost.Asio (it costs build time): sockets, timers and
// the I/O threads. What is read, run and written on a connection is api::Connection's.
#include "api/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "api/connection.h"
#include "api/wire.h"
#include "api/worker_pool.h"
#include "common/peer.h"
#include "common/thread_annotations.h"

namespace kestrane::api {

namespace net = boost::asio;
using boost::system::error_code;
using Protocol = net::generic::stream_protocol;
using SteadyClock = std::chrono::steady_clock;

namespace {

// How long a closing connection keeps reading (and dropping) what the client still sends after
// the last answer, so that the answer is not lost to a reset.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::chrono::seconds kNewConnectionGrace{5};

// The Date header, formatted once per second per thread.
const std::string& currentHTTPDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cachedSecond) {
    cachedSecond = second;
    cached = FormatHTTPDate(now);
  }
  return cached;
}

void writeStderrLine(const std::string& text) {
  std::string line = text + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Failures of accept(2) that say nothing about the listener: the connection is dropped or the
// process is short of descriptors or memory for a moment.
bool transientAcceptError(int errnum) {
  return errnum == ECONNABORTED || errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM ||
         errnum == EPROTO || errnum == EPERM;
}

class Session;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(DeferringHandler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {
    for (unsigned i = 0; i < std::max(1u, options.ioThreads); ++i)
      contexts.push_back(std::make_unique<net::io_context>(1));
  }

  Status serve(Listener listener);
  Status shutdown(std::chrono::milliseconds deadline);
  enum class AcceptOutcome { Drained, Retrying, Failed };
  void accept();
  AcceptOutcome acceptPending();
  void closeAcceptor();
  void retryAccept();
  void stopAll();
  void add(const std::shared_ptr<Session>& session);
  void remove(Session* session);
  bool shuttingDown() const { return closing.load(std::memory_order_acquire); }
  // "network address" of the listener, for the accept errors.
  std::string listenerName() const EXCLUDES(mutex) {
    MutexLock lock(mutex);
    return fmt::format("{} {}", listener.network(), listener.address());
  }
  RequestLimits limits() const {
    return RequestLimits{options.maxHeaderBytes, options.maxHeaderFields, options.maxBodyBytes};
  }

  const DeferringHandler handler;
  const ServerOptions options;
  // One context per I/O thread, each run by that thread alone: a connection lives on one of
  // them, so its handlers never run concurrently and need no strand. The first one also
  // accepts.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::atomic<std::size_t> nextContext{0};
  // Keep the other contexts' threads running while connections may still come.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> acceptingWork;
  WorkerPool pool;  // every request but GET and HEAD
  WorkerPool readPool{options.maxReadWorkers};
  WorkerPool streamPool{options.maxStreamWorkers};  // the pieces of bodies written as they are produced
  // The acceptor and its retry timer belong to contexts[0].
  std::optional<net::basic_socket_acceptor<Protocol>> acceptor;
  Protocol protocol{AF_UNIX, 0};
  std::optional<net::steady_timer> acceptRetryTimer;
  std::chrono::milliseconds acceptDelay{0};
  std::optional<Error> serveError;  // contexts[0] only

  std::atomic<bool> closing{false};
  mutable Mutex mutex;
  std::condition_variable drained;
  bool started GUARDED_BY(mutex) = false;
  bool acceptorClosed GUARDED_BY(mutex) = false;
  // Kept for the socket file's removal; the descriptor belongs to the acceptor.
  Listener listener GUARDED_BY(mutex);
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions GUARDED_BY(mutex);
};

namespace {

// One client connection: reads into its Connection, runs what it says (at once or on a worker),
// writes what it gives, under the time-outs. All of it on the connection's I/O thread; a
// worker only runs the handler and posts the answer back.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> server, Protocol::socket socket)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        graceTimer_(socket_.get_executor()),
        acceptedAt_(SteadyClock::now()),
        peer_(common::ReadSocketPeer(socket_.native_handle())),
        connection_(server_->limits(), &currentHTTPDate) {}

  ~Session() {
    if (awaiting_) awaiting_->Cancel(restapi::CancelReason::kConnectionClosed);
    server_->remove(this);
  }

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->step(); });
  }

  // Posted by shutdown. Closes the connection if it waits for a request that has not begun; a
  // connection in the middle of a request finishes its answer first, and a deferred answer is
  // asked for at once. A new connection that has not sent its first bytes yet is given until
  // kNewConnectionGrace after its accept: its client may just be about to send, and the read
  // time-out cuts it anyway.
  void OnShutdown() {
    net::dispatch(socket_.get_executor(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      if (self->idle_) self->closeForShutdown();
      if (self->awaiting_) self->awaiting_->Cancel(restapi::CancelReason::kShuttingDown);
    });
  }

 private:
  const ServerOptions& options() const { return server_->options; }
  bool firstRequest() const { return connection_.Requests() == 0; }

  // The one place that acts on what the connection wants next.
  void step() {
    if (closed_) return;
    switch (connection_.Next()) {
      case Connection::Want::Read:
        read();
        return;
      case Connection::Want::Write:  // an interim answer, under the read deadline that runs
        write(
            connection_.TakeOutput(), [](Session& s) { s.step(); }, false);
        return;
      case Connection::Want::Run:
        run(connection_.TakeRequest());
        return;
      case Connection::Want::Closing: {
        WireResponse out = connection_.TakeOutput();
        if (out.size() == 0) {
          close();
          return;
        }
        writeDeadline_ = options().clock() + options().writeTimeout;
        write(std::move(out), [](Session& s) { s.linger(); });
        return;
      }
    }
  }

  // Waits for more bytes: of a request begun, within the read time-out from its first byte (or
  // from the accept, for the first request); of a request not begun, within the idle time-out.
  void read() {
    if (connection_.RequestBegun()) {
      if (!readArmed_) {
        arm(firstRequest() ? acceptedAt_ + options().readTimeout : SteadyClock::now() + options().readTimeout);
        readArmed_ = true;
      }
    } else {
      idle_ = true;
      if (server_->shuttingDown()) {
        closeForShutdown();
        if (closed_) return;
      }
      arm(firstRequest() ? acceptedAt_ + options().readTimeout : SteadyClock::now() + options().idleTimeout);
    }
    char* space = connection_.ReadSpace(kReadChunk);
    socket_.async_read_some(net::buffer(space, kReadChunk), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->idle_ = false;
      self->connection_.Received(n);
      if (ec || self->closed_) {
        self->close();
        return;
      }
      self->step();
    });
  }

  void run(restapi::Request request) {
    request.peer = peer_;
    readArmed_ = false;
    // No deadline while the handler runs (the write deadline is checked when it is done).
    deadline_ = SteadyClock::time_point::max();
    writeDeadline_ = options().clock() + options().writeTimeout;
    if (options().answersAtOnce && options().answersAtOnce(request)) {
      handle(request);
      return;
    }
    // The work guard keeps this connection's I/O thread running until the answer is posted to it.
    WorkerPool& pool = request.method == "GET" || request.method == "HEAD" ? server_->readPool : server_->pool;
    pool.Post([self = shared_from_this(), request = std::move(request),
               work = net::make_work_guard(socket_.get_executor())] { self->handle(request); });
  }

  // On the I/O thread or a worker: the handler, and its answer back to the I/O thread.
  void handle(const restapi::Request& request) {
    restapi::Deferral deferral([this] { return defer(); });
    std::optional<restapi::Response> response;
    try {
      response = server_->handler(request, deferral);
    } catch (...) {
      response = PlainError(500);
    }
    if (!response && deferral.Deferred()) return;
    if (!response) response = PlainError(500);
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), response = std::move(*response)]() mutable {
      self->answer(std::move(response), false);
    });
  }

  // The deferred answer holds its session: nothing else does while the connection waits for it
  // (no read, no timer), and the hold ends with the answer, given or abandoned.
  restapi::DeferredAnswer defer() {
    auto [deferred, awaited] = restapi::NewDeferredAnswer(
        [self = shared_from_this(), work = net::make_work_guard(socket_.get_executor())](restapi::Response response) {
          net::post(self->socket_.get_executor(), [self, response = std::move(response)]() mutable {
            self->awaiting_.reset();
            error_code ignored;
            self->socket_.cancel(ignored);  // the watch for a hang-up
            self->writeDeadline_ = self->options().clock() + self->options().writeTimeout;
            self->answer(std::move(response), true);
          });
        },
        PlainError(500));
    // Published to the I/O thread before any answer can arrive there, so that a shutdown or a
    // close finds it.
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), awaited] {
      self->awaiting_ = awaited;
      if (self->closed_) {
        std::exchange(self->awaiting_, std::nullopt)->Cancel(restapi::CancelReason::kConnectionClosed);
        return;
      }
      if (self->server_->shuttingDown()) awaited.Cancel(restapi::CancelReason::kShuttingDown);
      self->watchHangUp();
    });
    return std::move(deferred);
  }

  // While a deferred answer is awaited nothing is read, so a client that hangs up (closes its
  // end, not just its sending half) is noticed by the socket's error state. The state is read
  // once at first: the event may have come and gone before the watch began.
  void watchHangUp() {
    pollfd state{socket_.native_handle(), 0, 0};
    if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0) {
      close();
      return;
    }
    socket_.async_wait(Protocol::socket::wait_error, [self = shared_from_this()](error_code ec) {
      if (!ec && self->awaiting_) self->close();
    });
  }

  // On the I/O thread, with the handler's answer. An answer past the write time-out is dropped
  // with the connection (a deferred answer's time-out starts when it is given). A streamed
  // answer's time-out counts per piece, from the moment the piece is ready (see streamPiece).
  void answer(restapi::Response response, bool deferred) {
    if (closed_) return;
    if (response.bodySource) writeDeadline_ = options().clock() + options().writeTimeout;
    if (!deferred && writeDeadline_ - options().clock() <= SteadyClock::duration::zero()) {
      close();
      return;
    }
    connection_.Answer(std::move(response), server_->shuttingDown());
    write(connection_.TakeOutput(), [](Session& s) { s.written(); });
  }

  // After a write: the next piece of a body being streamed, or the next step.
  void written() {
    if (connection_.Source()) {
      producePiece();
    } else {
      step();
    }
  }

  // The next piece is made on a worker of its own pool (it reads the store), one piece at a time
  // per connection, and only once the one before it was taken by the client: a client that
  // reads slowly holds one piece and nothing of the store. No deadline runs meanwhile: the
  // client waits for the server, not the other way round.
  void producePiece() {
    deadline_ = SteadyClock::time_point::max();
    server_->streamPool.Post([self = shared_from_this(), source = connection_.Source(),
                              work = net::make_work_guard(socket_.get_executor())] {
      std::string piece;
      Result<bool> more = false;
      try {
        more = source->Next(piece);
      } catch (const std::exception& e) {
        more = Fail("a piece of the body failed: {}", e.what());
      }
      net::dispatch(self->socket_.get_executor(), [self, more = std::move(more), piece = std::move(piece)]() mutable {
        self->streamPiece(std::move(more), std::move(piece));
      });
    });
  }

  // Each piece must be taken by the client within the write time-out from the moment it is
  // ready: a list written at full speed never runs out of time however long it is, and a client
  // that stops reading is cut off one time-out after its last progress. A failed source leaves
  // the body unended: no last chunk, the connection just closes.
  void streamPiece(Result<bool> more, std::string piece) {
    if (closed_) return;
    if (!more) {
      connection_.Broken();
      close();
      return;
    }
    connection_.Piece(std::move(piece), !*more);
    writeDeadline_ = options().clock() + options().writeTimeout;
    write(connection_.TakeOutput(), [](Session& s) { s.written(); });
  }

  // Writes `out` within the write deadline (unless `timed` is false), then `next`.
  void write(WireResponse out, void (*next)(Session&), bool timed = true) {
    out_ = std::move(out);
    if (timed) {
      const auto remaining = writeDeadline_ - options().clock();
      if (remaining <= SteadyClock::duration::zero()) {
        close();
        return;
      }
      arm(SteadyClock::now() + remaining);
    }
    std::array<net::const_buffer, 2> parts{net::buffer(out_.head), net::buffer(out_.body)};
    net::async_write(socket_, parts, [self = shared_from_this(), next](error_code ec, std::size_t) {
      self->out_ = WireResponse{};
      if (ec || self->closed_) {
        self->close();
        return;
      }
      next(*self);
    });
  }

  // The connection's one deadline. Moving it later, as each step of a request does, costs no
  // timer operation: the wait under way ends at the earlier time and waits again for the rest.
  void arm(SteadyClock::time_point deadline) {
    deadline_ = deadline;
    if (waiting_ && timer_.expiry() <= deadline) return;
    timer_.expires_at(deadline);  // a wait under way ends as aborted and leaves the state alone
    waitDeadline();
  }

  void waitDeadline() {
    waiting_ = true;
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec == net::error::operation_aborted) return;
      self->waiting_ = false;
      if (self->closed_) return;
      if (SteadyClock::now() >= self->deadline_) {
        self->close();
        return;
      }
      self->timer_.expires_at(self->deadline_);
      self->waitDeadline();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    graceTimer_.cancel();
    if (awaiting_) std::exchange(awaiting_, std::nullopt)->Cancel(restapi::CancelReason::kConnectionClosed);
    error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // While no request has begun and the server is shutting down.
  void closeForShutdown() {
    if (!firstRequest() || SteadyClock::now() >= acceptedAt_ + kNewConnectionGrace) {
      close();
      return;
    }
    graceTimer_.expires_at(acceptedAt_ + kNewConnectionGrace);
    graceTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->idle_) self->close();
    });
  }

  // Ends a connection after its last answer: no more writing, and whatever the client still
  // sends is read and dropped for a short while instead of being answered with a reset.
  void linger() {
    error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_send, ignored);
    arm(SteadyClock::now() + kLingerTime);
    drain();
  }

  void drain() {
    socket_.async_read_some(net::buffer(drainBuffer_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->closed_ || self->lingered_ > kLingerBytes) {
        self->close();
        return;
      }
      self->drain();
    });
  }

  std::shared_ptr<Server::Impl> server_;
  Protocol::socket socket_;
  net::steady_timer timer_;
  net::steady_timer graceTimer_;  // shutdown's wait for a new connection's first bytes
  const SteadyClock::time_point acceptedAt_;
  const std::optional<common::Peer> peer_;  // who connected, read at the accept
  Connection connection_;
  WireResponse out_;                                // being written
  std::optional<restapi::AwaitedAnswer> awaiting_;  // the deferred answer the connection waits for
  SteadyClock::time_point writeDeadline_{};         // on options().clock
  std::array<char, 4096> drainBuffer_{};
  std::size_t lingered_ = 0;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();  // of timer_'s wait; see arm
  bool waiting_ = false;                                               // timer_ has a wait under way
  bool readArmed_ = false;                                             // the read deadline of the request begun is set
  bool idle_ = false;                                                  // waiting for a request that has not begun
  bool closed_ = false;
};

}  // namespace

void Server::Impl::add(const std::shared_ptr<Session>& session) {
  MutexLock lock(mutex);
  sessions.emplace(session.get(), session);
}

void Server::Impl::remove(Session* session) {
  MutexLock lock(mutex);
  sessions.erase(session);
  if (sessions.empty()) drained.notify_all();
}

void Server::Impl::stopAll() {
  for (auto& context : contexts) context->stop();
}

// Connections are taken with accept4 rather than the acceptor's own accept, so that they are
// close-on-exec from their first moment: helper tools are spawned from other threads meanwhile.
void Server::Impl::accept() {
  acceptor->async_wait(net::socket_base::wait_read, [self = shared_from_this()](error_code ec) {
    if (ec == net::error::operation_aborted) return;
    if (self->shuttingDown()) {
      // Shutdown's own call may not have been posted yet, and this loop must not run out
      // of work before the backlog is served.
      self->closeAcceptor();
      return;
    }
    if (ec) {
      self->serveError = SystemError(fmt::format("accept {}: poll", self->listenerName()), ec.value());
      self->stopAll();
      return;
    }
    if (self->acceptPending() == AcceptOutcome::Drained) self->accept();
  });
}

// Takes every connection waiting in the listener's backlog and starts a session for each, on
// the I/O threads in turn.
Server::Impl::AcceptOutcome Server::Impl::acceptPending() {
  for (;;) {
    int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return AcceptOutcome::Drained;
      if (err == EINTR || err == ECONNABORTED) continue;
      if (transientAcceptError(err)) {
        retryAccept();
        return AcceptOutcome::Retrying;
      }
      serveError = SystemError(fmt::format("accept {}: accept4", listenerName()), err);
      stopAll();
      return AcceptOutcome::Failed;
    }
    net::io_context& context = *contexts[nextContext.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
    Protocol::socket socket(context);
    error_code assigned;
    socket.assign(protocol, fd, assigned);
    if (assigned) {
      ::close(fd);
      continue;
    }
    acceptDelay = std::chrono::milliseconds(0);
    auto session = std::make_shared<Session>(shared_from_this(), std::move(socket));
    add(session);
    session->Start();
  }
}

// On contexts[0], once shutdown has begun. Clients whose connect already succeeded are in the
// backlog: they are taken and served like the connections before them rather than reset with
// the listener.
void Server::Impl::closeAcceptor() {
  if (acceptRetryTimer) acceptRetryTimer->cancel();
  if (acceptor && acceptor->is_open()) {
    if (!serveError) (void)acceptPending();
    error_code ignored;
    acceptor->close(ignored);
  }
  for (auto& work : acceptingWork) work.reset();
  MutexLock lock(mutex);
  acceptorClosed = true;
  drained.notify_all();
}

// Transient accept failures (out of descriptors, for one) are retried after a growing pause.
void Server::Impl::retryAccept() {
  using namespace std::chrono_literals;
  acceptDelay = acceptDelay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(acceptDelay * 2, 1000ms);
  writeStderrLine(fmt::format("http: Accept error; retrying in {}ms", acceptDelay.count()));
  acceptRetryTimer->expires_after(acceptDelay);
  acceptRetryTimer->async_wait([self = shared_from_this()](error_code ec) {
    if (ec) return;
    if (self->shuttingDown()) {
      self->closeAcceptor();
    } else {
      self->accept();
    }
  });
}

Status Server::Impl::serve(Listener l) {
  net::io_context& first = *contexts.front();
  {
    MutexLock lock(mutex);
    if (started) return {};
    started = true;
    error_code ec;
    protocol = l.network() == "unix" ? Protocol(AF_UNIX, 0) : Protocol(AF_INET, IPPROTO_TCP);
    acceptor.emplace(first);
    acceptRetryTimer.emplace(first);
    const int fd = l.release();
    acceptor->assign(protocol, fd, ec);
    if (ec) ::close(fd);
    if (!ec) acceptor->native_non_blocking(true, ec);
    if (ec) return Fail(SystemError(fmt::format("listen {} {}", l.network(), l.address()), ec.value()));
    listener = std::move(l);
    if (shuttingDown()) listener.RemoveSocketFile();  // shutdown came first and found no listener
    for (std::size_t i = 1; i < contexts.size(); ++i) acceptingWork.emplace_back(contexts[i]->get_executor());
  }
  net::post(first, [self = shared_from_this()] {
    if (self->shuttingDown()) {
      self->closeAcceptor();
    } else {
      self->accept();
    }
  });

  std::vector<std::thread> extra;
  for (std::size_t i = 1; i < contexts.size(); ++i)
    extra.emplace_back([context = contexts[i].get()] { context->run(); });
  first.run();
  for (std::thread& t : extra) t.join();
  pool.Stop();
  readPool.Stop();
  streamPool.Stop();

  MutexLock lock(mutex);
  acceptorClosed = true;  // nothing accepts any more, whether or not shutdown closed it
  drained.notify_all();
  if (serveError) return Fail(*serveError);
  return {};
}

Status Server::Impl::shutdown(std::chrono::milliseconds deadline) {
  const auto until = SteadyClock::now() + deadline;
  MutexLock lock(mutex);
  // Until every call below is posted, a running loop must not run out of work: the sessions
  // taken here are held by this thread only, which the loops do not count. (A loop that has
  // not started yet must not be stopped by the guard's release.)
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  if (started) {
    for (auto& context : contexts) work.emplace_back(context->get_executor());
  }
  closing.store(true, std::memory_order_release);
  listener.RemoveSocketFile();
  // Before Serve has begun, Serve closes the acceptor itself when it starts. The loop may also
  // have ended already (on a failure) and never run this call: its weak reference keeps it from
  // keeping the server alive.
  if (started) {
    net::post(*contexts.front(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->closeAcceptor();
    });
  }
  // Strong references are taken under the lock but dropped outside it: the last one ends a
  // session, whose destructor takes the lock.
  std::vector<std::shared_ptr<Session>> live;
  for (auto& [raw, weak] : sessions) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  lock.unlock();
  for (auto& session : live) session->OnShutdown();
  live.clear();
  work.clear();
  lock.lock();
  if (!WaitFor(drained, mutex, until - SteadyClock::now(),
               [this]() REQUIRES(mutex) { return acceptorClosed && sessions.empty(); })) {
    return Fail("context deadline exceeded");
  }
  return {};
}

DeferringHandler AnsweringAtOnce(Handler handler) {
  return [handler = std::move(handler)](const restapi::Request& request, restapi::Deferral&) {
    return std::optional<restapi::Response>(handler(request));
  };
}

Server::Server(Handler handler, ServerOptions options)
    : Server(AnsweringAtOnce(std::move(handler)), std::move(options)) {}

Server::Server(DeferringHandler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() = default;

Status Server::Serve(Listener listener) { return impl_->serve(std::move(listener)); }

Status Server::Shutdown(std::chrono::milliseconds deadline) { return impl_->shutdown(deadline); }

std::size_t Server::LiveConnections() const {
  MutexLock lock(impl_->mutex);
  return impl_->sessions.size();
}

std::size_t Server::WorkerThreads() const {
  return impl_->pool.Threads() + impl_->readPool.Threads() + impl_->streamPool.Threads();
}

}  // namespace kestrane::api
