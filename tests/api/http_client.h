// A blocking HTTP/1.1 test client over a UNIX or TCP socket: sends raw bytes and reads answers
// with a bounded wait, so tests see exactly what the server writes and never hang.
// Test-only; one thread per instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kestrane::testing {

struct HttpAnswer {
  int status = 0;
  std::string statusLine;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;                                 // a chunked body decoded
  // Whether the body came whole: its length, the last chunk, or (without either) the close.
  bool ended = true;

  // The first value of a header (name in lower case), or nothing.
  std::optional<std::string> header(const std::string& lowerName) const;
};

class HttpClient {
 public:
  // Connects to a UNIX socket; check connected() (and error()) afterwards.
  explicit HttpClient(const std::string& socketPath);
  // Connects to 127.0.0.1:port.
  explicit HttpClient(std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int error() const { return errno_; }

  bool Send(const std::string& bytes);

  // Reads one answer; `head` when it answers a HEAD request (no body whatever the length says).
  // A body without Content-Length is read chunked ("transfer-encoding: chunked") or up to the
  // close; a chunked body cut by the close comes with `ended` false. Nothing when the
  // connection closed before the head (or a body of known length) was whole, or `timeout`
  // passed first.
  std::optional<HttpAnswer> Read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends a GET of `target` and reads its answer.
  std::optional<HttpAnswer> Get(const std::string& target);

  // True once the server has closed the connection (end of file or reset), waiting at most
  // `timeout`; bytes that arrive meanwhile are kept for Read.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Bytes received and not yet consumed by Read.
  const std::string& pending() const { return in_; }

 private:
  bool fill(std::chrono::steady_clock::time_point until);
  // The chunked body at the front of in_; nothing when `until` passed first.
  std::optional<std::pair<std::string, bool>> readChunked(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  int errno_ = 0;
  bool eof_ = false;
  std::string in_;
};

}  // namespace kestrane::testing
