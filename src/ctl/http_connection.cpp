// The one translation unit of kestranectl that includes Boost.Asio and Boost.Beast.
#include "ctl/http_connection.h"

#include <cctype>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace kestrane::ctl {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = net::local::stream_protocol;
using boost::system::error_code;

// Beast sizes each read by the buffer's free capacity (at least 512 bytes, at most 64 KiB).
// The parser empties the buffer into the body as it reads, so a buffer the size of the
// headers would read a large body a kilobyte at a time, each read a whole asynchronous
// operation with its timer: room for the largest read keeps the reads few.
constexpr std::size_t kReadRoom = std::size_t{64} << 10;

struct HttpConnection::Stream {
  Stream() { buffer.reserve(kReadRoom); }

  net::io_context io;
  beast::basic_stream<Local> socket{io};
  beast::flat_buffer buffer;
};

std::optional<std::string> HttpResponse::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpConnection::HttpConnection(std::string socketPath) : socketPath_(std::move(socketPath)) {}
HttpConnection::~HttpConnection() = default;
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;

namespace {

// Whether a failure on a kept-alive connection means the service had closed it before the
// request arrived, so that the request can be sent again on a new one.
bool closedWhileIdle(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::eof;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Result<HttpResponse> HttpConnection::Send(const HttpRequest& request, std::chrono::milliseconds timeout) {
  http::request<http::string_body> message{http::string_to_verb(request.method), request.target, 11};
  message.set(http::field::host, "localhost");
  message.set(http::field::user_agent, "kestranectl");
  for (const auto& [name, value] : request.headers) message.set(name, value);
  if (request.body) {
    message.set(http::field::content_type, "application/json");
    message.body() = *request.body;
  }
  message.prepare_payload();

  for (int attempt = 0;; ++attempt) {
    const bool reused = stream_ != nullptr;
    if (!stream_) {
      auto fresh = std::make_unique<Stream>();
      error_code ec;
      fresh->socket.socket().connect(Local::endpoint(socketPath_), ec);
      if (ec) return std::unexpected(SystemError(socketPath_, ec.value()));
      stream_ = std::move(fresh);
    }
    Stream& s = *stream_;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    error_code failure;
    s.socket.expires_after(timeout);
    http::async_write(s.socket, message, [&](error_code written, std::size_t) {
      if (written) {
        failure = written;
        return;
      }
      http::async_read(s.socket, s.buffer, parser, [&](error_code read, std::size_t) { failure = read; });
    });
    s.io.restart();
    s.io.run();
    if (failure) {
      stream_.reset();
      if (reused && attempt == 0 && closedWhileIdle(failure)) continue;
      if (failure == beast::error::timeout) return Fail("no answer from {} within {} ms", socketPath_, timeout.count());
      return Fail("exchange with {} failed: {}", socketPath_, failure.message());
    }
    http::response<http::string_body> answer = parser.release();
    HttpResponse response;
    response.status = static_cast<int>(answer.result_int());
    response.reason = std::string(answer.reason());
    for (const auto& field : answer) response.headers[lower(std::string(field.name_string()))] = field.value();
    response.body = std::move(answer.body());
    if (!answer.keep_alive()) stream_.reset();
    return response;
  }
}

}  // namespace kestrane::ctl
