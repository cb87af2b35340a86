// The bytes the API server writes: a response's status line and headers with the framing the
// server adds (Content-Length, Date, Connection), the HTTP date, and the plain answers the server
// gives itself when a request cannot reach the handler (too large, malformed). Pure functions;
// any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "restapi/http_message.h"

namespace kestrane::api {

// How the connection goes on after a response.
enum class ConnectionMode {
  KeepAlive11,  // HTTP/1.1 kept alive: no Connection header
  KeepAlive10,  // HTTP/1.0 kept alive on request: "Connection: keep-alive"
  Close,        // "Connection: close", the server closes after writing
};

// "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate, always GMT).
std::string FormatHTTPDate(std::chrono::system_clock::time_point when);

// "OK", "Not Found", ...; "status code 599" for a code without a reason phrase.
std::string_view ReasonPhrase(int status);

// A response as written: the status line and headers, then the body (empty when none is sent).
// The body is kept apart so that a large one is written as it is, never copied.
struct WireResponse {
  std::string head;
  std::string body;

  std::size_t size() const { return head.size() + body.size(); }
};

// Serialises `response` to a request of method `method` as HTTP/1.1. The handler's headers are
// kept (line breaks inside them become blanks) except the framing ones, which the server sets:
// Content-Length is the body's size, or absent for 1xx, 204 and 304 (whose body and Content-Type
// are dropped) and for an empty answer to HEAD (a handler's own Content-Length is kept for HEAD);
// Date is `date` unless the handler gave one. A HEAD answer never carries a body.
WireResponse SerializeResponse(restapi::Response response, std::string_view method, ConnectionMode mode,
                               std::string_view date);

// The server's own answer to a request that never reaches the handler, e.g. 431: a plain text
// body "431 Request Header Fields Too Large" (followed by ": <detail>" when one is given), and
// the connection is closed.
restapi::Response PlainError(int status, std::string_view detail = {});

}  // namespace kestrane::api
