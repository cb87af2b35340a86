// How the real kestrane binary reads HTTP/1.1 off its socket: a table of byte sequences that
// clients, proxies and attackers send (framing edge cases, pipelining, limits), each sent on
// one connection to a fresh service, with the answers expected in their order, whether the
// connection then closes, and how many tasks the service created. After each row the service
// must still answer. Plus pipelining under SIGHUP: every task created is one a client was
// told of. Execution and probing are disabled, so no bus is needed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "e2e/api_e2e_fixture.h"

namespace kestrane::testing {
namespace {

using namespace std::chrono_literals;

// The status codes of the answers in `raw`, in order (interim ones included), with each body
// skipped by its Content-Length. The first `headAnswers` answer HEAD requests: their length is
// not followed by a body.
std::vector<int> statuses(const std::string& raw, std::size_t headAnswers = 0) {
  std::vector<int> out;
  std::size_t pos = 0;
  while (pos + 12 <= raw.size() && raw.compare(pos, 5, "HTTP/") == 0) {
    const std::size_t end = raw.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    const int status = std::stoi(raw.substr(pos + 9, 3));
    out.push_back(status);
    std::size_t length = 0;
    const std::string head = raw.substr(pos, end - pos);
    const std::size_t cl = head.find("\r\nContent-Length: ");
    if (cl != std::string::npos && out.size() > headAnswers && status >= 200) length = std::stoul(head.substr(cl + 18));
    pos = end + 4 + length;
  }
  return out;
}

const std::string kTask = R"({"cmd":["/bin/true"],"description":"framing","requestorId":"framing-e2e"})";

std::string create(const std::string& version = "HTTP/1.1", const std::string& extra = "") {
  return "POST /tasks " + version + "\r\nHost: h\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(kTask.size()) + "\r\n\r\n" + kTask;
}

std::string chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

std::string createWithCoding(const std::string& coding, const std::string& body) {
  return "POST /tasks HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nTransfer-Encoding: " + coding +
         "\r\n\r\n" + body;
}

// The last request of a row whose connection must still be open: it closes it.
const std::string kClosingGet = "GET /tasks HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

struct Row {
  const char* name;
  std::string bytes;
  std::vector<int> answers;  // statuses in order, "100 Continue" included
  int tasksCreated;
  std::size_t headAnswers = 0;  // answers to HEAD requests at the start
};

std::vector<Row> rows() {
  const std::string huge(65534, 'a');
  std::vector<Row> table = {
      // Fields that overflowed the parser's own field size.
      {"field value of 64 KiB",
       "GET /tasks/1 HTTP/1.1\r\nHost: h\r\nX-A: " + huge + "\r\nConnection: close\r\n\r\n",
       {404},
       0},
      {"field name of 64 KiB",
       "GET /tasks/1 HTTP/1.1\r\nHost: h\r\n" + huge + ": a\r\nConnection: close\r\n\r\n",
       {404},
       0},
      {"trailer field of 64 KiB",
       createWithCoding("chunked", chunked(kTask).substr(0, chunked(kTask).size() - 2) + "X-T: " + huge + "\r\n\r\n") +
           kClosingGet,
       {201, 200},
       1},
      // Transfer codings other than chunked, or chunked not once and last: the body must never
      // run as a request of its own.
      {"gzip coding smuggling a request", createWithCoding("gzip", create()), {501}, 0},
      {"xchunked coding smuggling a request", createWithCoding("xchunked", create()), {501}, 0},
      {"empty coding smuggling a request", createWithCoding("", create()), {400}, 0},
      {"chunked then identity smuggling a request", createWithCoding("chunked, identity", create()), {501}, 0},
      {"chunked twice", createWithCoding("chunked, chunked", chunked(kTask)), {400}, 0},
      {"gzip then chunked", createWithCoding("gzip, chunked", chunked(kTask)), {501}, 0},
      {"Transfer-Encoding with Content-Length",
       "POST /tasks HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(chunked(kTask).size()) + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(kTask),
       {400},
       0},
      // Other framing rules.
      {"HTTP/1.0 with an expectation gets no 1xx", create("HTTP/1.0", "Expect: 100-continue\r\n"), {201}, 1},
      {"Connection lines combine",
       "GET /tasks HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       {200},
       0},
      {"empty line after a body", create() + "\r\n" + kClosingGet, {201, 200}, 1},
      {"empty lines before the first request", "\r\n\r\n" + kClosingGet, {200}, 0},
      {"HTTP/1.1 without Host", "GET /tasks HTTP/1.1\r\nConnection: close\r\n\r\n", {400}, 0},
      {"two Host lines", "GET /tasks HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", {400}, 0},
      {"HTTP/1.2 served as 1.1", "GET /tasks HTTP/1.2\r\nHost: h\r\n\r\n" + kClosingGet, {200, 200}, 0},
      // What already held, kept.
      {"pipelined requests answered in order",
       create() + "GET /tasks/1 HTTP/1.1\r\nHost: h\r\n\r\n" + create() +
           "GET /tasks/nope HTTP/1.1\r\nHost: h\r\n\r\n" + kClosingGet,
       {201, 200, 201, 422, 200},
       2},
      {"chunked create with extensions",
       createWithCoding("chunked", "5;x=y\r\n" + kTask.substr(0, 5) + "\r\n" + chunked(kTask.substr(5))) + kClosingGet,
       {201, 200},
       1},
      {"expectation from an HTTP/1.1 client",
       create("HTTP/1.1", "Expect: 100-continue\r\nConnection: close\r\n"),
       {100, 201},
       1},
      {"HTTP/1.0 closes unless kept alive", "GET /tasks HTTP/1.0\r\n\r\nGET /tasks HTTP/1.0\r\n\r\n", {200}, 0},
      {"HEAD answered without a body", "HEAD /tasks HTTP/1.1\r\nHost: h\r\n\r\n" + kClosingGet, {405, 200}, 0, 1},
      {"declared body over the limit",
       "POST /tasks HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\n",
       {413},
       0},
      {"head over the limit",
       "GET /tasks HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(1100000, 'a') + "\r\n\r\n",
       {431},
       0},
      {"malformed request line after an answer",
       kClosingGet.substr(0, kClosingGet.find("Connection")) + "\r\nGET\r\n\r\n",
       {200, 400},
       0},
  };
  return table;
}

class HttpFramingE2E : public ApiE2E, public ::testing::WithParamInterface<Row> {
 protected:
  std::size_t tasks() {
    const HttpAnswer list = call("GET", "/tasks");
    EXPECT_EQ(list.status, 200);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = list.body.find("\"framing-e2e\"", at)) != std::string::npos; ++at) ++count;
    return count;
  }
};

TEST_P(HttpFramingE2E, AnswersInOrderAndCreatesOnlyWhatWasSent) {
  const Row& row = GetParam();
  auto service = start();
  ASSERT_TRUE(service.has_value());
  {
    RawConnection wire(socket_);
    ASSERT_TRUE(wire.Send(row.bytes));
    const auto raw = wire.ReadToEnd(15s);
    ASSERT_TRUE(raw.has_value()) << "the connection is still open after the answers: " << wire.partial();
    EXPECT_EQ(statuses(*raw, row.headAnswers), row.answers) << *raw;
  }
  EXPECT_EQ(tasks(), static_cast<std::size_t>(row.tasksCreated));
  stop(*service);
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpFramingE2E, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// A hang-up in the middle of a pipeline: the service answers what it runs, closes, and shuts
// down; every task it created is one whose 201 the client read.
TEST_F(ApiE2E, HangUpMidPipelineCreatesOnlyTasksItAnswered) {
  auto service = start();
  ASSERT_TRUE(service.has_value());
  RawConnection wire(socket_);
  std::string pipeline;
  for (int i = 0; i < 50; ++i) pipeline += create();
  ASSERT_TRUE(wire.Send(pipeline));
  service->Signal(SIGHUP);
  const auto raw = wire.ReadToEnd(20s);
  const ProcessResult result = service->Wait(kDeadline);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  ASSERT_TRUE(raw.has_value());
  const std::vector<int> answers = statuses(*raw);
  for (int status : answers) EXPECT_EQ(status, 201);
  EXPECT_NE(raw->rfind("\r\nConnection: close\r\n"), std::string::npos) << "the last answer did not say it closes";

  auto again = start();
  ASSERT_TRUE(again.has_value());
  const HttpAnswer list = call("GET", "/tasks");
  std::size_t rowsCreated = 0;
  for (std::size_t at = 0; (at = list.body.find("\"framing-e2e\"", at)) != std::string::npos; ++at) ++rowsCreated;
  EXPECT_EQ(rowsCreated, answers.size());
  stop(*again);
}

}  // namespace
}  // namespace kestrane::testing
