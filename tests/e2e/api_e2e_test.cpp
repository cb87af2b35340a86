// The REST API of the real kestrane binary over its UNIX socket: the socket's permissions,
// dispatch answers, the task endpoints, hostile clients, debug mode and the orderly shutdown.
// Execution and probing are disabled, so no bus is needed; processes are out of scope here.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "test_util.h"

namespace kestrane::testing {
namespace {

constexpr const char* kBinary = KESTRANE_BINARY;
constexpr const char* kSwaggerPath = KESTRANE_SWAGGER_JSON_PATH;
constexpr std::chrono::seconds kDeadline{30};

struct HttpAnswer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::nullopt : std::optional(it->second);
  }
};

int connectTo(const std::string& path) {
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

// One request on a fresh connection ("Connection: close"), read to the end (10 s at most).
std::optional<HttpAnswer> send(const std::string& socket, const std::string& method, const std::string& target,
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

// A connection held open by a test, for clients that misbehave.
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
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the peer sends until it closes the connection, or nullopt when it is still
  // open after `wait`.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds wait) {
    std::string raw;
    const auto until = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return raw;
      raw.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

class ApiE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.str() + "/api.sock";
    std::ofstream(dir_.str() + "/kestrane.yml") << "disable:\n  execution: true\n  probing: true\n";
  }

  // Starts the service and waits until its API listens; the child is killed if the test ends early.
  std::optional<ChildProcess> start() {
    auto child = ChildProcess::Start({kBinary, "-data", dir_.str() + "/data", "-socket", socket_, "-config",
                                      dir_.str() + "/kestrane.yml", "-log", "stderr", "-v", "DEBUG"});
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

TEST_F(ApiE2E, SocketIsOwnerOnlyReplacesAStaleFileAndIsGoneAfterShutdown) {
  std::ofstream(socket_) << "left behind";
  auto service = start();
  ASSERT_TRUE(service.has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  if (::geteuid() == 0) {
    // A client of another user (without the privilege to ignore permissions) cannot connect.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(connectTo(socket_) == -EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user could connect";
  }
  stop(*service);
  EXPECT_NE(::lstat(socket_.c_str(), &st), 0);
}

TEST_F(ApiE2E, DispatchAnswersOverTheSocket) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  struct Row {
    std::string method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string json = "Content-Type: application/json";
  const std::vector<Row> rows = {
      {"GET", "/nothing", {}, "", 404, R"({"code":404,"message":"path /nothing was not found"})"},
      {"GET", "/tasks/abc", {}, "", 422, R"({"code":601,"message":"id in path must be of type int64: \"abc\""})"},
      {"GET",
       "/proc/1/stop",
       {},
       "",
       422,
       R"({"code":606,"message":"stream in path should be one of [stdin stdout stderr]"})"},
      {"POST", "/tasks", {json}, "", 422, R"({"code":602,"message":"body in body is required"})"},
      {"POST", "/tasks", {json}, "{}", 422, R"({"code":602,"message":"cmd in body is required"})"},
      {"POST",
       "/tasks",
       {"Content-Type: text/plain"},
       "{}",
       415,
       R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/json] are allowed"})"},
      {"POST",
       "/tasks",
       {},
       "{}",
       415,
       R"({"code":415,"message":"unsupported media type \"application/octet-stream\", only [application/json] are allowed"})"},
      {"POST",
       "/tasks",
       {"Content-Type: a b"},
       "{}",
       400,
       R"({"code":400,"message":"parsing Content-Type header from \"a b\" failed, because expected slash after first token"})"},
      {"GET",
       "/tasks",
       {"Accept: text/plain"},
       "",
       406,
       R"({"code":406,"message":"unsupported media type requested, only [application/json] are available"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.target + " " + row.body);
    const HttpAnswer a = call(row.method, row.target, row.headers, row.body);
    EXPECT_EQ(a.status, row.status);
    EXPECT_EQ(a.header("content-type"), "application/json");
    EXPECT_EQ(a.body, row.answer);
  }

  const HttpAnswer notAllowed = call("DELETE", "/tasks");
  EXPECT_EQ(notAllowed.status, 405);
  const std::string allow = notAllowed.header("allow").value_or("");
  EXPECT_TRUE(allow == "GET,POST" || allow == "POST,GET") << allow;
  EXPECT_EQ(notAllowed.body, R"({"code":405,"message":"method DELETE is not allowed, but [)" + allow + R"(] are"})");

  std::ifstream in(kSwaggerPath, std::ios::binary);
  const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(call("POST", "/swagger.json").body, written);
  const HttpAnswer docs = call("GET", "/docs/");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.header("content-type"), "text/html; charset=utf-8");
  stop(*service);
}

TEST_F(ApiE2E, TaskEndpointsOverTheSocket) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  const HttpAnswer created =
      call("POST", "/tasks", {"Content-Type: application/json"},
           R"({"cmd":["/bin/echo","hi"],"description":"e2e","requestorId":"e2e-1","stdin":"aGk="})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(
      created.body,
      R"({"cmd":["/bin/echo","hi"],"concurrencyRules":null,"description":"e2e","id":1,"requestorId":"e2e-1","status":"new"})"
      "\n");
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/tasks").body).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/tasks/1").body).at("status"), "new");
  EXPECT_EQ(call("GET", "/tasks/1/proc").body, "[]\n");
  EXPECT_EQ(call("GET", "/tasks/2").body,
            R"({"code":null,"description":null,"message":"The task with ID=2 is not found"})"
            "\n");

  const HttpAnswer retryNew = call("POST", "/tasks/1/retry");
  EXPECT_EQ(retryNew.status, 404);
  EXPECT_EQ(nlohmann::json::parse(retryNew.body).at("message"), "Task with ID=1 doesn't have 'failure' status");

  const HttpAnswer stopped = call("POST", "/tasks/1/stop");
  EXPECT_EQ(stopped.status, 204);
  EXPECT_FALSE(stopped.header("content-type").has_value());
  EXPECT_EQ(stopped.body, "");
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/tasks/1").body).at("status"), "failure");
  EXPECT_EQ(call("POST", "/tasks/1/retry").status, 204);
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/tasks/1").body).at("status"), "retriable_failure");
  const std::string log = stop(*service);
  EXPECT_NE(log.find(" task=1 trace=e2e-1 API: Task retry requested\n"), std::string::npos) << log;
}

// Clients that send their request slowly are cut at the read time-out (10 s from the accept,
// however the bytes trickle in) while everybody else is served.
TEST_F(ApiE2E, SlowClientsAreCutAtTheReadTimeoutAndHoldUpNobody) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  RawConnection slowHeaders(socket_);
  RawConnection slowBody(socket_);
  ASSERT_TRUE(slowHeaders.ok() && slowBody.ok());
  const auto accepted = std::chrono::steady_clock::now();
  ASSERT_TRUE(slowBody.Send("POST /tasks HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                            "Content-Length: 100\r\n\r\n{"));
  const std::string header = "GET /tasks HTTP/1.1\r\nHost: h\r\nX-Padding: ";
  bool headersCut = false;
  bool bodyCut = false;
  for (std::size_t i = 0; !(headersCut && bodyCut) && i < 60; ++i) {
    headersCut = headersCut || !slowHeaders.Send(std::string(1, header[i % header.size()]));
    bodyCut = bodyCut || !slowBody.Send(" ");
    EXPECT_EQ(call("GET", "/tasks").status, 200) << "a client was held up by the slow ones";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const auto cutAfter = std::chrono::steady_clock::now() - accepted;
  EXPECT_TRUE(headersCut && bodyCut);
  EXPECT_GE(cutAfter, std::chrono::seconds(10));
  EXPECT_LT(cutAfter, std::chrono::seconds(25));
  EXPECT_EQ(call("GET", "/tasks").body, "[]\n") << "a cut request left a task behind";
  stop(*service);
}

// Requests beyond the limits are refused with a plain 4xx before they are read whole, and
// bytes that are not text anywhere in a request get an answer, never a task or a crash.
TEST_F(ApiE2E, OversizedAndGarbledRequestsAreRefusedAndChangeNothing) {
  auto service = start();
  ASSERT_TRUE(service.has_value());

  {  // A 1 GiB body is refused on its headers alone.
    RawConnection client(socket_);
    ASSERT_TRUE(client.Send("POST /tasks HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                            "Content-Length: 1073741824\r\n\r\n{\"cmd\":["));
    const auto answer = client.ReadToEnd(std::chrono::seconds(10));
    ASSERT_TRUE(answer.has_value()) << "the connection stayed open for the body";
    EXPECT_EQ(answer->substr(0, 12), "HTTP/1.1 413");
  }
  {  // 100,000 header fields.
    RawConnection client(socket_);
    std::string request = "GET /tasks HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 100000; ++i) request += "X-" + std::to_string(i) + ": v\r\n";
    request += "\r\n";
    (void)client.Send(request);  // the server may close before it has taken everything
    const auto answer = client.ReadToEnd(std::chrono::seconds(10));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->substr(0, 12), "HTTP/1.1 431");
  }

  using namespace std::string_literals;
  struct Garbled {
    std::string what, request;
    int status;
  };
  const std::string json = "Content-Type: application/json\r\n";
  const auto post = [&](const std::string& body) {
    return "POST /tasks HTTP/1.1\r\nHost: h\r\n" + json + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::vector<Garbled> rows = {
      {"NUL in the path", "GET /tasks/\0x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"s, 400},
      {"invalid UTF-8 in the path", "GET /tasks/\xff\xfe HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 422},
      {"NUL in a header", "GET /tasks HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\nConnection: close\r\n\r\n"s, 400},
      {"invalid UTF-8 in the Accept header",
       "GET /tasks HTTP/1.1\r\nHost: h\r\nAccept: \xff/\xfe\r\nConnection: close\r\n\r\n", 406},
      {"invalid UTF-8 in a JSON string", post("{\"cmd\":[\"/bin/true\"],\"requestorId\":\"\xff\",\"description\":\"d\"}"),
       400},
      {"NUL in the JSON", post("{\"cmd\":[\"/bin/true\"],\0\"description\":\"d\"}"s), 400},
  };
  for (const Garbled& row : rows) {
    SCOPED_TRACE(row.what);
    RawConnection client(socket_);
    ASSERT_TRUE(client.Send(row.request));
    const auto answer = client.ReadToEnd(std::chrono::seconds(10));
    ASSERT_TRUE(answer.has_value());
    ASSERT_GE(answer->size(), 12u);
    EXPECT_EQ(std::stoi(answer->substr(9, 3)), row.status) << *answer;
  }
  EXPECT_EQ(call("GET", "/tasks").body, "[]\n");
  stop(*service);
}

// A client that half-closes after its request still gets the answer; one that never reads its
// answers holds up nobody.
TEST_F(ApiE2E, HalfClosedAndNonReadingClientsHoldUpNobody) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  {
    RawConnection client(socket_);
    ASSERT_TRUE(client.Send("GET /tasks HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
    const auto answer = client.ReadToEnd(std::chrono::seconds(10));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->substr(0, 12), "HTTP/1.1 200");
  }
  {
    RawConnection deaf(socket_);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    std::string pipelined;
    for (int i = 0; i < 200; ++i) pipelined += "GET /swagger.json HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(deaf.Send(pipelined));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(call("GET", "/tasks").status, 200);
  }
  stop(*service);
}

// SIGHUP while a request is being read: the request is answered (with the connection
// closing), then the service completes its shutdown.
TEST_F(ApiE2E, ShutdownLetsTheRequestInFlightFinish) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  RawConnection client(socket_);
  const std::string body = R"({"cmd":["/bin/true"],"description":"late","requestorId":"in-flight"})";
  ASSERT_TRUE(client.Send("POST /tasks HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
  service->Signal(SIGHUP);
  ASSERT_TRUE(service->WaitForError("REST API Server: Shutting down...", kDeadline)) << service->errText();
  ASSERT_TRUE(client.Send(body.substr(10)));
  const auto answer = client.ReadToEnd(std::chrono::seconds(10));
  const ProcessResult result = service->Wait(kDeadline);
  ASSERT_TRUE(answer.has_value()) << result.err;
  EXPECT_EQ(answer->substr(0, 12), "HTTP/1.1 201") << *answer << result.err;
  EXPECT_NE(answer->find("\r\nConnection: close\r\n"), std::string::npos) << *answer;
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("REST API Server: Shutdown completed"), std::string::npos) << result.err;
}

// -debug: plain HTTP on 127.0.0.1:18081; the socket path is not used.
TEST_F(ApiE2E, DebugModeServesOnLoopbackPort18081) {
  auto child = ChildProcess::Start({kBinary, "-debug", "-data", dir_.str() + "/data", "-socket", socket_, "-config",
                                    dir_.str() + "/kestrane.yml", "-log", "stderr", "-v", "DEBUG"});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_TRUE(child->WaitForError("REST API Server: Started at 127.0.0.1:18081", kDeadline)) << child->errText();
  // The line is written before the port is bound: connect until the port answers.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(18081);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  for (const auto until = std::chrono::steady_clock::now() + kDeadline; fd < 0;) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd);
    fd = -1;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "nothing listens on 127.0.0.1:18081";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string request = "GET /tasks HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 200");
  struct stat st {};
  EXPECT_NE(::lstat(socket_.c_str(), &st), 0) << "debug mode made the socket";
  stop(*child);
}

}  // namespace
}  // namespace kestrane::testing
