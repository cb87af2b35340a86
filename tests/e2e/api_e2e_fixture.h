// Test fixture for the REST API of the real kestrane binary: one HTTP/1.1 request per
// connection over the service's UNIX socket, and a fixture that starts the service in a
// temporary directory (execution and probing disabled unless a test writes its own
// configuration) and stops it with SIGHUP. Used by the API end-to-end tests; one test thread.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"
#include "test_util.h"

namespace kestrane::testing {

inline constexpr const char* kBinary = KESTRANE_BINARY;
inline constexpr std::chrono::seconds kDeadline{30};

struct HttpAnswer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::nullopt : std::optional(it->second);
  }
};

// A connected socket, or minus the errno of the failure.
inline int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// A connection held open by a test, for clients that send raw bytes, misbehave or wait.
class RawConnection {
 public:
  explicit RawConnection(const std::string& socket) : fd_(connectTo(socket)) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends what the peer takes; false once the peer has closed or reset the connection.
  bool Send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }

  // Everything the peer sends until it closes the connection, or nullopt when it is still
  // open after `wait` (the bytes so far are in partial()).
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return raw_;
      raw_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& partial() const { return raw_; }

 private:
  int fd_;
  std::string raw_;
};

// The status line, header fields and body of a raw answer read to the connection's end.
inline std::optional<HttpAnswer> parseAnswer(const std::string& raw) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return std::nullopt;
  HttpAnswer answer;
  answer.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    const std::size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    answer.headers.emplace(std::move(name), std::move(value));
    pos = eol + 2;
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

// One request on a fresh connection ("Connection: close"), read to the end (10 s at most).
// POST requests and requests with a body get a Content-Length.
inline std::optional<HttpAnswer> send(const std::string& socket, const std::string& method, const std::string& target,
                                      const std::vector<std::string>& headers = {}, const std::string& body = {}) {
  const int fd = connectTo(socket);
  if (fd < 0) return std::nullopt;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const std::string& h : headers) request += h + "\r\n";
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parseAnswer(raw);
}

class ApiE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.str() + "/api.sock";
    writeConfig("disable:\n  execution: true\n  probing: true\n");
  }

  void writeConfig(const std::string& yaml) { std::ofstream(dir_.str() + "/kestrane.yml") << yaml; }

  // Starts the service (with `extraEnv` added to its environment) and waits until its API
  // listens; the child is killed if the test ends early.
  std::optional<ChildProcess> start(const std::vector<std::string>& extraEnv = {}) {
    auto child = ChildProcess::Start({kBinary, "-data", dir_.str() + "/data", "-socket", socket_, "-config",
                                      dir_.str() + "/kestrane.yml", "-log", "stderr", "-v", "DEBUG"},
                                     {.extraEnv = extraEnv});
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return std::nullopt;
    }
    EXPECT_TRUE(child->WaitForError("REST API Server: Started at unix:" + socket_, kDeadline)) << child->errText();
    return std::move(*child);
  }

  // SIGHUP, then the exit with status 0 after the shutdown lines; returns the whole log.
  std::string stop(ChildProcess& service) {
    service.Signal(SIGHUP);
    const ProcessResult result = service.Wait(kDeadline);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("REST API Server: Shutdown completed"), std::string::npos) << result.err;
    return result.err;
  }

  HttpAnswer call(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
                  const std::string& body = {}) {
    auto answer = send(socket_, method, target, headers, body);
    EXPECT_TRUE(answer.has_value()) << method << " " << target;
    return answer.value_or(HttpAnswer{});
  }

  TempDir dir_;
  std::string socket_;
};

}  // namespace kestrane::testing
