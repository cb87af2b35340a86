#include "api/wire.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrane::api {
namespace {

constexpr const char* kDate = "Wed, 16 Dec 2026 17:23:43 GMT";

restapi::Response response(int status, std::vector<restapi::Header> headers, std::string body) {
  restapi::Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(WireTest, SerializedResponsesCarryTheServersFraming) {
  struct Case {
    const char* name;
    restapi::Response response;
    const char* method;
    ConnectionMode mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"json answer", response(200, {{"Content-Type", "application/json"}}, "{}\n"), "GET", ConnectionMode::KeepAlive11,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\nDate: " + std::string(kDate) +
           "\r\n\r\n{}\n"},
      {"empty body still has a length", response(201, {}, ""), "POST", ConnectionMode::Close,
       "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nDate: " + std::string(kDate) + "\r\nConnection: close\r\n\r\n"},
      {"204 drops type and body", response(204, {{"Content-Type", "application/json"}}, "x"), "DELETE",
       ConnectionMode::KeepAlive11, "HTTP/1.1 204 No Content\r\nDate: " + std::string(kDate) + "\r\n\r\n"},
      {"HEAD keeps the length of the body it omits", response(200, {{"Content-Type", "text/plain"}}, "abcd"), "HEAD",
       ConnectionMode::KeepAlive11,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nDate: " + std::string(kDate) + "\r\n\r\n"},
      {"HEAD with no body and no length", response(200, {{"Content-Type", "text/plain"}}, ""), "HEAD",
       ConnectionMode::KeepAlive11,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(kDate) + "\r\n\r\n"},
      {"HEAD keeps the handler's length", response(200, {{"Content-Length", "12"}}, ""), "HEAD",
       ConnectionMode::KeepAlive10,
       "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nDate: " + std::string(kDate) + "\r\nConnection: keep-alive\r\n\r\n"},
      {"handler framing replaced, its date kept",
       response(404, {{"content-length", "99"}, {"Connection", "x"}, {"Transfer-Encoding", "chunked"}, {"Date", "d"}},
                "ab"),
       "GET", ConnectionMode::KeepAlive11, "HTTP/1.1 404 Not Found\r\nDate: d\r\nContent-Length: 2\r\n\r\nab"},
      {"line breaks cannot split a header", response(422, {{"X-A", "1\r\nSet-Cookie: evil"}}, ""), "GET",
       ConnectionMode::KeepAlive11,
       "HTTP/1.1 422 Unprocessable Entity\r\nX-A: 1  Set-Cookie: evil\r\nContent-Length: 0\r\nDate: " +
           std::string(kDate) + "\r\n\r\n"},
      {"code without a phrase", response(599, {}, ""), "GET", ConnectionMode::KeepAlive11,
       "HTTP/1.1 599 status code 599\r\nContent-Length: 0\r\nDate: " + std::string(kDate) + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireResponse wire = SerializeResponse(c.response, c.method, c.mode, kDate);
    EXPECT_EQ(wire.head + wire.body, c.expected);
    EXPECT_EQ(wire.size(), c.expected.size());
  }
}

TEST(WireTest, HttpDateIsImfFixdateInGmt) {
  using namespace std::chrono;
  EXPECT_EQ(FormatHTTPDate(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(system_clock::time_point(seconds(1797441823))), "Wed, 16 Dec 2026 17:23:43 GMT");
}

}  // namespace
}  // namespace kestrane::api
