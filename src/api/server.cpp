// The one translation unit that includes Boost.Asio and Boost.Beast (they cost build time):
// Beast parses requests; the answers are serialised by wire.cpp.
#include "api/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "api/wire.h"
#include "api/worker_pool.h"

namespace kestrane::api {

namespace net = boost::asio;
namespace http = boost::beast::http;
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
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  Status serve(Listener listener);
  Status shutdown(std::chrono::milliseconds deadline);
  enum class AcceptOutcome { Drained, Retrying, Failed };
  void accept();
  AcceptOutcome acceptPending();
  void closeAcceptor();
  void retryAccept();
  void add(const std::shared_ptr<Session>& session);
  void remove(Session* session);
  bool shuttingDown() const { return closing.load(std::memory_order_acquire); }

  const Handler handler;
  const ServerOptions options;
  net::io_context ioc{static_cast<int>(options.ioThreads)};
  WorkerPool pool;
  // The acceptor and its retry timer live on one strand.
  net::strand<net::io_context::executor_type> acceptStrand = net::make_strand(ioc);
  std::optional<net::basic_socket_acceptor<Protocol>> acceptor;
  Protocol protocol{AF_UNIX, 0};
  net::steady_timer acceptRetryTimer{acceptStrand};
  std::chrono::milliseconds acceptDelay{0};
  std::optional<Error> serveError;  // acceptStrand only

  std::atomic<bool> closing{false};
  mutable std::mutex mutex;
  std::condition_variable drained;
  // Guarded by mutex.
  bool started = false;
  bool acceptorClosed = false;
  Listener listener;  // kept for the socket file's removal; the descriptor belongs to the acceptor
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::Impl> server, Protocol::socket socket)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        graceTimer_(socket_.get_executor()),
        acceptedAt_(SteadyClock::now()) {}

  ~Session() {
    if (held_ >= 0) ::close(held_);
    server_->remove(this);
  }

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->waitRequest(); });
  }

  // Closes the connection if it waits for a request that has not begun; a connection in the
  // middle of a request finishes its answer first. A new connection that has not sent its
  // first bytes yet is given until kNewConnectionGrace after its accept: its client may just
  // be about to send, and the read time-out cuts it anyway. Posted by shutdown.
  void CloseIfIdle() {
    net::dispatch(socket_.get_executor(), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && self->idle_) self->closeForShutdown();
    });
  }

 private:
  const ServerOptions& options() const { return server_->options; }

  void arm(SteadyClock::time_point deadline) {
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      // A wait that had completed before the timer was re-armed arrives without an error;
      // the expiry tells whether the deadline really passed.
      if (!ec && self->timer_.expiry() <= SteadyClock::now()) self->close();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    graceTimer_.cancel();
    error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // On the strand, while no request has begun and the server is shutting down.
  void closeForShutdown() {
    if (!first_ || SteadyClock::now() >= acceptedAt_ + kNewConnectionGrace) {
      close();
      return;
    }
    graceTimer_.expires_at(acceptedAt_ + kNewConnectionGrace);
    graceTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->idle_) self->close();
    });
  }

  // Waits for the first bytes of the next request: on a new connection within the read
  // time-out counted from the accept, on a kept-alive one within the idle time-out.
  void waitRequest() {
    if (closed_) return;
    if (buffer_.size() > 0) {  // a pipelined request is already here
      arm(SteadyClock::now() + options().readTimeout);
      readHeader();
      return;
    }
    idle_ = true;
    if (server_->shuttingDown()) {
      closeForShutdown();
      if (closed_) return;
    }
    arm(first_ ? acceptedAt_ + options().readTimeout : SteadyClock::now() + options().idleTimeout);
    socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->idle_ = false;
      self->buffer_.commit(n);
      if (ec || self->closed_) {
        self->close();
        return;
      }
      if (!self->first_) self->arm(SteadyClock::now() + self->options().readTimeout);
      self->readHeader();
    });
  }

  void readHeader() {
    parser_.emplace();
    limit(*parser_);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (closed_) return;
    if (ec) {
      failRead(ec);
      return;
    }
    writeDeadline_ = options().clock() + options().writeTimeout;
    const auto& message = parser_->get();
    method_ = std::string(message.method_string());
    if (tooManyFields(message)) {
      replyError(431);
      return;
    }
    auto expect = message[http::field::expect];
    if (!parser_->is_done() && boost::beast::iequals(expect, "100-continue")) {
      out_ = WireResponse{"HTTP/1.1 100 Continue\r\n\r\n", {}};
      net::async_write(socket_, net::buffer(out_.head), [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec || self->closed_) {
          self->close();
          return;
        }
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) {
        self->failRead(ec);
        return;
      }
      self->dispatch();
    });
  }

  // A request that cannot be read whole: too large or malformed ones get a plain answer, a
  // time-out or a vanished client just the end of the connection.
  void failRead(error_code ec) {
    if (ec == http::error::header_limit) {
      replyError(431);
    } else if (ec == http::error::body_limit) {
      replyError(413);
    } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      replyError(400);
    } else {
      close();
    }
  }

  void replyError(int status, std::string_view detail = {}) {
    writeDeadline_ = options().clock() + options().writeTimeout;
    mode_ = ConnectionMode::Close;
    writeResponse(PlainError(status, detail));
  }

  void limit(http::request_parser<http::string_body>& parser) const {
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options().maxHeaderBytes, UINT32_MAX)));
    parser.body_limit(options().maxBodyBytes);
  }

  bool tooManyFields(const http::request<http::string_body>& message) const {
    std::size_t fields = 0;
    for (auto it = message.begin(); it != message.end(); ++it) ++fields;
    return fields > options().maxHeaderFields;
  }

  // The handler's request from a whole message; sets the connection's mode from it.
  restapi::Request takeRequest(http::request<http::string_body>& message) {
    const bool keepAlive = message.keep_alive();
    mode_ = !keepAlive                ? ConnectionMode::Close
            : message.version() == 10 ? ConnectionMode::KeepAlive10
                                      : ConnectionMode::KeepAlive11;
    restapi::Request request;
    request.method = method_;
    request.target = std::string(message.target());
    request.headers.reserve(8);
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.body = std::move(message.body());
    return request;
  }

  void dispatch() {
    // No deadline while the handler runs (the write deadline is checked when it is done); a
    // wait that already fired sees the new expiry and leaves the connection alone.
    timer_.expires_at(SteadyClock::time_point::max());
    restapi::Request request = takeRequest(parser_->get());
    parser_.reset();

    if (options().answersAtOnce && options().answersAtOnce(request)) {
      answer(handle(request));
      return;
    }
    // The handler may block: it runs on a worker, and the work guard keeps the I/O loop alive
    // until its answer is back on this connection's strand.
    server_->pool.Post([self = shared_from_this(), request = std::move(request),
                        work = net::make_work_guard(server_->ioc)]() mutable { self->deliver(self->handle(request)); });
  }

  restapi::Response handle(const restapi::Request& request) const {
    try {
      return server_->handler(request);
    } catch (const std::exception& e) {
      writeStderrLine(fmt::format("http: panic serving request: {}", e.what()));
      return PlainError(500);
    }
  }

  // Right after the handler: whether its answer is still to be written, which it is not when
  // the handler took longer than the write time-out. During a shutdown the connection closes
  // after the answer.
  bool answerWanted() {
    if (server_->shuttingDown()) mode_ = ConnectionMode::Close;
    return writeDeadline_ - options().clock() > SteadyClock::duration::zero();
  }

  // On the strand, right after a handler that answered at once.
  void answer(restapi::Response response) {
    if (!answerWanted()) {
      close();
      return;
    }
    writeResponse(std::move(response));
  }

  // On the worker, right after the handler: nothing else touches the connection until the
  // handler's answer is written, so the worker sends it itself without waiting for the I/O
  // thread; only what the socket does not take at once is left to an asynchronous write. A
  // kept-alive connection whose next request arrives whole at once stays on the worker.
  void deliver(restapi::Response response) {
    for (;;) {
      if (!answerWanted()) {
        (void)backToTheLoop();
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
        return;
      }
      out_ = SerializeResponse(std::move(response), method_, mode_, currentHTTPDate());
      iovec parts[2] = {{out_.head.data(), out_.head.size()}, {out_.body.data(), out_.body.size()}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = out_.body.empty() ? 1 : 2;
      ssize_t n = ::sendmsg(descriptor(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      const bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (failed || sent < out_.size() || mode_ == ConnectionMode::Close) {
        const bool back = backToTheLoop();
        net::post(socket_.get_executor(), [self = shared_from_this(), failed = failed || !back, sent] {
          if (failed) {
            self->close();
          } else {
            self->writeRest(sent);
          }
        });
        return;
      }
      out_ = WireResponse{};
      first_ = false;
      std::optional<restapi::Request> next = nextRequestOnWorker();
      if (!next) {
        const bool back = backToTheLoop();
        net::post(socket_.get_executor(), [self = shared_from_this(), back] {
          if (back) {
            self->waitRequest();
          } else {
            self->close();
          }
        });
        return;
      }
      response = handle(*next);
    }
  }

  // While a worker waits for the next request, the connection's descriptor is out of the I/O
  // loop's poll set, so that the request wakes the worker alone and not the I/O thread too.
  int descriptor() { return held_ >= 0 ? held_ : socket_.native_handle(); }

  void outOfTheLoop() {
    if (held_ >= 0) return;
    error_code ec;
    const int fd = socket_.release(ec);
    if (!ec) held_ = fd;
  }

  // Puts a held descriptor back into the I/O loop; false (and the descriptor closed) when it
  // cannot be, and the connection is then to be closed.
  bool backToTheLoop() {
    if (held_ < 0) return true;
    const int fd = std::exchange(held_, -1);
    error_code ec;
    socket_.assign(server_->protocol, fd, ec);
    if (!ec) return true;
    ::close(fd);
    return false;
  }

  // On the worker, after a whole answer on a kept-alive connection: the client's next request
  // when it is here whole within options().nextRequestWait (or was already, pipelined). Nothing
  // otherwise: no request in time, a partial one, one the I/O thread answers itself (a refusal
  // of the parser, too many fields), or a shutdown; the I/O thread then goes on from whatever
  // was read, which stays in buffer_.
  std::optional<restapi::Request> nextRequestOnWorker() {
    const auto wait = options().nextRequestWait;
    if (wait <= std::chrono::microseconds::zero() || server_->shuttingDown()) return std::nullopt;
    if (buffer_.size() == 0) {
      outOfTheLoop();
      pollfd ready{descriptor(), POLLIN, 0};
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
      const timespec timeout{static_cast<std::time_t>(seconds.count()),
                             static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
      if (::ppoll(&ready, 1, &timeout, nullptr) != 1 || (ready.revents & POLLIN) == 0) return std::nullopt;
      if (server_->shuttingDown()) return std::nullopt;
      auto space = buffer_.prepare(kReadChunk);
      const ssize_t n = ::recv(descriptor(), space.data(), space.size(), MSG_DONTWAIT);
      if (n <= 0) return std::nullopt;
      buffer_.commit(static_cast<std::size_t>(n));
    }

    http::request_parser<http::string_body> parser;
    limit(parser);
    parser.eager(true);
    const auto data = buffer_.data();
    std::size_t used = 0;
    while (!parser.is_done()) {
      error_code ec;
      const std::size_t n =
          parser.put(net::const_buffer(static_cast<const char*>(data.data()) + used, data.size() - used), ec);
      if (ec || n == 0) return std::nullopt;
      used += n;
    }
    if (tooManyFields(parser.get())) return std::nullopt;
    buffer_.consume(used);
    writeDeadline_ = options().clock() + options().writeTimeout;
    method_ = std::string(parser.get().method_string());
    return takeRequest(parser.get());
  }

  // The server's own answers, written from the strand.
  void writeResponse(restapi::Response response) {
    if (closed_) return;
    out_ = SerializeResponse(std::move(response), method_, mode_, currentHTTPDate());
    writeRest(0);
  }

  // Writes what is left of out_ after `sent` bytes, within the write deadline.
  void writeRest(std::size_t sent) {
    if (closed_) return;
    if (sent == out_.size()) {
      afterWrite();
      return;
    }
    const auto remaining = writeDeadline_ - options().clock();
    if (remaining <= SteadyClock::duration::zero()) {
      close();
      return;
    }
    arm(SteadyClock::now() + remaining);
    std::array<net::const_buffer, 2> rest{net::buffer(out_.head), net::buffer(out_.body)};
    if (sent < out_.head.size()) {
      rest[0] += sent;
    } else {
      rest[0] = net::const_buffer();
      rest[1] += sent - out_.head.size();
    }
    net::async_write(socket_, rest, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec || self->closed_) {
        self->close();
        return;
      }
      self->afterWrite();
    });
  }

  void afterWrite() {
    out_ = WireResponse{};
    if (mode_ == ConnectionMode::Close) {
      linger();
      return;
    }
    first_ = false;
    waitRequest();
  }

  // Ends a connection after its last answer: no more writing, and whatever the client still
  // sends is read and dropped for a short while instead of being answered with a reset.
  void linger() {
    error_code ignored;
    socket_.shutdown(Protocol::socket::shutdown_send, ignored);
    arm(SteadyClock::now() + kLingerTime);
    buffer_.clear();
    drain();
  }

  void drain() {
    socket_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, std::size_t n) {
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
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string method_;
  WireResponse out_;
  ConnectionMode mode_ = ConnectionMode::KeepAlive11;
  SteadyClock::time_point writeDeadline_{};  // on options().clock
  std::size_t lingered_ = 0;
  int held_ = -1;  // the descriptor while a worker holds it out of the I/O loop (outOfTheLoop)
  bool first_ = true;
  bool idle_ = false;
  bool closed_ = false;
};

}  // namespace

void Server::Impl::add(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mutex);
  sessions.emplace(session.get(), session);
}

void Server::Impl::remove(Session* session) {
  std::lock_guard lock(mutex);
  sessions.erase(session);
  if (sessions.empty()) drained.notify_all();
}

// Connections are taken with accept4 rather than the acceptor's own accept, so that they are
// close-on-exec from their first moment: helper tools are spawned from other threads meanwhile.
void Server::Impl::accept() {
  acceptor->async_wait(
      net::socket_base::wait_read, net::bind_executor(acceptStrand, [self = shared_from_this()](error_code ec) {
        if (ec == net::error::operation_aborted) return;
        if (self->shuttingDown()) {
          // Shutdown's own call may not have been posted yet, and this loop must not run out
          // of work before the backlog is served.
          self->closeAcceptor();
          return;
        }
        if (ec) {
          const Listener& l = self->listener;
          self->serveError = SystemError(fmt::format("accept {} {}: poll", l.network(), l.address()), ec.value());
          self->ioc.stop();
          return;
        }
        if (self->acceptPending() == AcceptOutcome::Drained) self->accept();
      }));
}

// Takes every connection waiting in the listener's backlog and starts a session for each.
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
      serveError = SystemError(fmt::format("accept {} {}: accept4", listener.network(), listener.address()), err);
      ioc.stop();
      return AcceptOutcome::Failed;
    }
    Protocol::socket socket(net::make_strand(ioc));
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

// On acceptStrand, once shutdown has begun. Clients whose connect already succeeded are in the
// backlog: they are taken and served like the connections before them rather than reset with
// the listener.
void Server::Impl::closeAcceptor() {
  acceptRetryTimer.cancel();
  if (acceptor && acceptor->is_open()) {
    if (!serveError) (void)acceptPending();
    error_code ignored;
    acceptor->close(ignored);
  }
  std::lock_guard lock(mutex);
  acceptorClosed = true;
  drained.notify_all();
}

// Transient accept failures (out of descriptors, for one) are retried after a growing pause.
void Server::Impl::retryAccept() {
  using namespace std::chrono_literals;
  acceptDelay = acceptDelay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(acceptDelay * 2, 1000ms);
  writeStderrLine(fmt::format("http: Accept error; retrying in {}ms", acceptDelay.count()));
  acceptRetryTimer.expires_after(acceptDelay);
  acceptRetryTimer.async_wait([self = shared_from_this()](error_code ec) {
    if (ec) return;
    if (self->shuttingDown()) {
      self->closeAcceptor();
    } else {
      self->accept();
    }
  });
}

Status Server::Impl::serve(Listener l) {
  {
    std::lock_guard lock(mutex);
    if (started) return {};
    started = true;
    error_code ec;
    protocol = l.network() == "unix" ? Protocol(AF_UNIX, 0) : Protocol(AF_INET, IPPROTO_TCP);
    acceptor.emplace(acceptStrand);
    const int fd = l.release();
    acceptor->assign(protocol, fd, ec);
    if (ec) ::close(fd);
    if (!ec) acceptor->native_non_blocking(true, ec);
    if (ec) return Fail(SystemError(fmt::format("listen {} {}", l.network(), l.address()), ec.value()));
    listener = std::move(l);
    if (shuttingDown()) listener.RemoveSocketFile();  // shutdown came first and found no listener
  }
  net::post(acceptStrand, [self = shared_from_this()] {
    if (self->shuttingDown()) {
      self->closeAcceptor();
    } else {
      self->accept();
    }
  });

  std::vector<std::thread> extra;
  for (unsigned i = 1; i < options.ioThreads; ++i) extra.emplace_back([this] { ioc.run(); });
  ioc.run();
  for (std::thread& t : extra) t.join();
  pool.Stop();

  std::lock_guard lock(mutex);
  acceptorClosed = true;  // nothing accepts any more, whether or not shutdown closed it
  drained.notify_all();
  if (serveError) return Fail(*serveError);
  return {};
}

Status Server::Impl::shutdown(std::chrono::milliseconds deadline) {
  const auto until = SteadyClock::now() + deadline;
  std::unique_lock lock(mutex);
  // Until every call below is posted, a running loop must not run out of work: the sessions
  // taken here are held by this thread only, which the loop does not count. (A loop that has
  // not started yet must not be stopped by the guard's release.)
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  if (started) work.emplace(ioc.get_executor());
  closing.store(true, std::memory_order_release);
  listener.RemoveSocketFile();
  // Before Serve has begun, Serve closes the acceptor itself when it starts. The loop may also
  // have ended already (on a failure) and never run this call: its weak reference keeps it from
  // keeping the server alive.
  if (started) {
    net::post(acceptStrand, [weak = weak_from_this()] {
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
  for (auto& session : live) session->CloseIfIdle();
  live.clear();
  work.reset();
  lock.lock();
  if (!drained.wait_until(lock, until, [this] { return acceptorClosed && sessions.empty(); })) {
    return Fail("context deadline exceeded");
  }
  return {};
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() = default;

Status Server::Serve(Listener listener) { return impl_->serve(std::move(listener)); }

Status Server::Shutdown(std::chrono::milliseconds deadline) { return impl_->shutdown(deadline); }

std::size_t Server::LiveConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

std::size_t Server::WorkerThreads() const { return impl_->pool.Threads(); }

}  // namespace kestrane::api
