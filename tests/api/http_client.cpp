/*
 * Implements a small blocking HTTP client on a raw socket. Received bytes collect in one buffer;
 * reading an answer removes exactly its head and body, so pipelined answers stay queued for the
 * next read. A single function waits on the socket against a fixed deadline, and the reading
 * methods call it until they have enough. Because it returns false for a timeout and for a closed
 * connection alike, callers look at the end-of-file flag to tell them apart.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace kestrane::testing {

std::optional<std::string> HttpAnswer::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpClient::HttpClient(const std::string& socketPath) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed struct supplies the terminator,
  // and a longer path is cut.
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before close, which may change errno.
    errno_ = errno;
    ::close(fd_);
    fd_ = -1;
  }
}

HttpClient::HttpClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    errno_ = errno;
    ::close(fd_);
    fd_ = -1;
  }
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpClient::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool HttpClient::fill(std::chrono::steady_clock::time_point until) {
  if (eof_ || fd_ < 0) return false;
  for (;;) {
    // Recomputed on each pass, so interrupted waits don't extend the deadline. Less than 1 ms left
    // rounds to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error such as a reset counts as the end, just like an orderly close.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<HttpAnswer> HttpClient::Read(bool head, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(until)) return std::nullopt;
  }
  HttpAnswer answer;
  std::string head_ = in_.substr(0, end);
  std::size_t lineEnd = head_.find("\r\n");
  answer.statusLine = head_.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, hence the minimum of 12.
  if (answer.statusLine.size() >= 12) answer.status = std::stoi(answer.statusLine.substr(9, 3));
  std::size_t pos = lineEnd == std::string::npos ? head_.size() : lineEnd + 2;
  while (pos < head_.size()) {
    std::size_t next = head_.find("\r\n", pos);
    if (next == std::string::npos) next = head_.size();
    std::string line = head_.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    // For a value of blanks only, the search gives npos and erase empties the string.
    value.erase(0, value.find_first_not_of(' '));
    answer.headers.emplace(name, value);
    pos = next + 2;
  }
  in_.erase(0, end + 4);
  std::size_t length = 0;
  bool informational = answer.status >= 100 && answer.status < 200;
  const bool bodyless = head || informational || answer.status == 204 || answer.status == 304;
  if (answer.header("transfer-encoding") == "chunked" && !bodyless) {
    auto chunked = readChunked(until);
    if (!chunked) return std::nullopt;
    answer.body = std::move(chunked->first);
    answer.ended = chunked->second;
    return answer;
  }
  if (!answer.header("content-length") && !bodyless && answer.header("connection") == "close") {
    while (fill(until)) {
    }
    // The loop also ends at the deadline; only a real close proves the body complete.
    if (!eof_) return std::nullopt;
    answer.body = std::move(in_);
    in_.clear();
    return answer;
  }
  // Stays 0 for answers without a body, so a HEAD answer's Content-Length doesn't consume bytes of
  // the next answer.
  if (auto cl = answer.header("content-length"); cl && !bodyless) length = std::stoul(*cl);
  while (in_.size() < length) {
    if (!fill(until)) return std::nullopt;
  }
  answer.body = in_.substr(0, length);
  in_.erase(0, length);
  return answer;
}

std::optional<std::pair<std::string, bool>> HttpClient::readChunked(std::chrono::steady_clock::time_point until) {
  std::string body;
  for (;;) {
    std::size_t line;
    while ((line = in_.find("\r\n")) == std::string::npos) {
      // On a close, the chunks completed so far are returned as a cut body; on a timeout, nothing.
      if (!fill(until)) return eof_ ? std::optional(std::pair(body, false)) : std::nullopt;
    }
    const std::size_t size = std::stoul(in_.substr(0, line), nullptr, 16);
    // Waits for the size line, the data and both CRLFs: "2\r\n{}\r\n" needs 1 + 2 + 2 + 2 = 7
    // bytes. For the last chunk, "0\r\n\r\n", the second CRLF is the closing blank line.
    while (in_.size() < line + 2 + size + 2) {
      if (!fill(until)) return eof_ ? std::optional(std::pair(body, false)) : std::nullopt;
    }
    body += in_.substr(line + 2, size);
    in_.erase(0, line + 2 + size + 2);
    if (size == 0) return std::pair(body, true);
  }
}

std::optional<HttpAnswer> HttpClient::Get(const std::string& target) {
  if (!Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return std::nullopt;
  return Read();
}

bool HttpClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // A false fill without end of file means the time ran out, or that the client never connected.
    if (!fill(until) && !eof_) return false;
  }
  return true;
}

}  // namespace kestrane::testing
