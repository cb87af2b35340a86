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

// How the end of an answer's body is told to the client.
enum class AnswerFraming {
  kLength,      // Content-Length: the body is whole in the response
  kChunked,     // HTTP/1.1, a body produced in pieces: "Transfer-Encoding: chunked"
  kUntilClose,  // HTTP/1.0, a body produced in pieces: the body ends where the connection does
};

// Whether an answer of this status carries a body at all (not 1xx, 204, 304).
bool BodyAllowed(int status);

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
// With `framing` other than kLength (a body with a source of pieces, never for HEAD), no
// Content-Length: "Transfer-Encoding: chunked" and the body as its first chunk, or (HTTP/1.0,
// `mode` Close) the body as it is. The response's body source is not touched.
WireResponse SerializeResponse(restapi::Response response, std::string_view method, ConnectionMode mode,
                               std::string_view date, AnswerFraming framing = AnswerFraming::kLength);

// The bytes of a further piece of a body produced in pieces: as it is (kUntilClose), or as one
// chunk ("<hex size>\r\n<piece>\r\n", nothing for an empty piece) followed, when `last`, by the
// last chunk "0\r\n\r\n".
WireResponse FramePiece(std::string piece, AnswerFraming framing, bool last);

// The server's own answer to a request that never reaches the handler, e.g. 431: a plain text
// body "431 Request Header Fields Too Large" (followed by ": <detail>" when one is given), and
// the connection is closed.
restapi::Response PlainError(int status, std::string_view detail = {});

}  // namespace kestrane::api
