// The REST API of the real kestrane binary over its UNIX socket as a transport: the socket's
// permissions, hostile clients, debug mode and the orderly shutdown. Execution and probing are
// disabled, so no bus is needed. The answers themselves are api_answers_e2e_test's.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/api_e2e_fixture.h"

namespace kestrane::testing {
namespace {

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

// Clients that send their request slowly are cut at the read time-out (10 s from the accept,
// however the bytes trickle in) while everybody else is served.
TEST_F(ApiE2E, SlowClientsAreCutAtTheReadTimeoutAndHoldUpNobody) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  RawConnection slowHeaders(socket_);
  RawConnection slowBody(socket_);
  ASSERT_TRUE(slowHeaders.ok() && slowBody.ok());
  const auto accepted = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      slowBody.Send("POST /tasks HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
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
    ASSERT_TRUE(
        client.Send("POST /tasks HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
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
      {"invalid UTF-8 in a JSON string",
       post("{\"cmd\":[\"/bin/true\"],\"requestorId\":\"\xff\",\"description\":\"d\"}"), 400},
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
