/*
 * Checks the bytes the server sends for a response that has its whole body in memory.
 * SerializeResponse takes the response, the request method, the connection mode and a date, and
 * the tests join the head and body it returns to compare them with the exact text expected. The
 * status table is checked against ReasonPhrase and the status line built from it, then against the
 * codes named in the two API documents, so a newly documented status fails here until the table
 * has it. FormatHTTPDate is checked on its own with fixed times.
 */
#include "api/wire.h"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "restapi/extension_document.h"
#include "restapi/swagger_document.h"

namespace kestrane::api {
namespace {

// Handed to the serializer as its date, so the expected texts do not depend on the clock.
constexpr const char* kDate = "Wed, 16 Dec 2026 17:23:43 GMT";

restapi::Response response(int status, std::vector<restapi::Header> headers, std::string body) {
  restapi::Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// The handler's headers come first, then Content-Length, Date and Connection. KeepAlive11 adds no
// Connection header, while Close and KeepAlive10 each write theirs.
TEST(WireTest, SerializedResponsesCarryTheServersFraming) {
  struct Case {
    const char* name;
    restapi::Response response;
    const char* method;
    ConnectionMode mode;
    std::string expected;
  };
  // The handler's own length survives for HEAD with an empty body (12 stays 12), but a GET's is
  // recounted: 99 becomes 2 for "ab". The lower-case "content-length" is replaced too, so names
  // match in any case. CR and LF each turn into one space, hence the two spaces before
  // "Set-Cookie".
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

// Every status the service sends, with the phrase of its status line: the answers of both API
// documents, the server's own refusals (100, 400, 413, 431, 501, 500) and the dispatch's error
// answers (405, 406, 415).
TEST(WireTest, EveryStatusTheServiceSendsHasItsReasonPhrase) {
  // 413 and 416 carry the older RFC 2616 wording; putting the newer phrases in the serializer
  // would fail here.
  const std::map<int, std::string> sent = {
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {206, "Partial Content"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {422, "Unprocessable Entity"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {503, "Service Unavailable"},
  };
  for (const auto& [status, phrase] : sent) {
    SCOPED_TRACE(status);
    EXPECT_EQ(ReasonPhrase(status), phrase);
    const WireResponse wire = SerializeResponse(response(status, {}, ""), "GET", ConnectionMode::KeepAlive11, kDate);
    // Just the start is compared, since what follows depends on the status: a 204, for one, has no
    // Content-Length.
    EXPECT_TRUE(wire.head.starts_with(fmt::format("HTTP/1.1 {} {}\r\n", status, phrase))) << wire.head;
  }

  // A status a document promises must be in the table above.
  std::set<int> documented;
  for (const std::string_view document : {restapi::SwaggerJSON, restapi::ExtensionsJSON}) {
    const nlohmann::json parsed = nlohmann::json::parse(document);
    for (const auto& [path, operations] : parsed["paths"].items()) {
      for (const auto& [method, operation] : operations.items()) {
        // A path item may also hold members that are not operations, such as a list of shared
        // parameters.
        if (!operation.is_object() || !operation.contains("responses")) continue;
        for (const auto& [code, answer] : operation["responses"].items()) {
          // "default" is a legal response key but not a number, and std::stoi would throw on it.
          if (code != "default") documented.insert(std::stoi(code));
        }
      }
    }
  }
  // With no codes collected, the loop below would pass without checking anything.
  ASSERT_FALSE(documented.empty());
  for (const int status : documented) EXPECT_TRUE(sent.contains(status)) << status << " is not in the table";
}

TEST(WireTest, HttpDateIsImfFixdateInGmt) {
  using namespace std::chrono;
  EXPECT_EQ(FormatHTTPDate(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 1797441823 s is 20803 whole days (1797379200 s) plus 62623 s, which is 17 h 23 min 43 s.
  EXPECT_EQ(FormatHTTPDate(system_clock::time_point(seconds(1797441823))), "Wed, 16 Dec 2026 17:23:43 GMT");
}

}  // namespace
}  // namespace kestrane::api
