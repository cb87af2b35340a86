// The reading of HTTP/1.1 requests from raw bytes: the request line and header fields of one
// request (with the framing of its body decided from them), and the decoding of a chunked body.
// Every fault of the client's bytes is a value (a refusal with the status to answer), never an
// exception, and every size is bounded by the caller's limits. Used by the connection state of
// the API server and by the tests; pure functions and plain objects, one thread per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "restapi/http_message.h"

namespace kestrane::api {

struct RequestLimits {
  // Request line and header fields together; also the trailer fields of a chunked body.
  std::size_t maxHeaderBytes = std::size_t{1} << 20;
  // Header fields of one request.
  std::size_t maxHeaderFields = 256;
  // Body bytes of one request, declared or decoded.
  std::uint64_t maxBodyBytes = std::uint64_t{64} << 20;
};

// A request the server does not serve: the status of its plain answer (400, 413, 431, 501).
struct Refusal {
  int status = 400;
};

// How the body of a request ends.
enum class BodyFraming {
  None,     // no body
  Length,   // exactly contentLength bytes
  Chunked,  // chunked transfer coding
};

struct RequestHead {
  restapi::Request request;      // method, target and header fields; the body is read afterwards
  int minorVersion = 1;          // HTTP/1.0 gives 0; every later 1.x is served as 1.1
  bool keepAlive = true;         // after every Connection field: 1.1 unless "close", 1.0 only on "keep-alive"
  bool expectsContinue = false;  // an HTTP/1.1 client waits for "100 Continue" before its body
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;
};

// Reads a request head: `head` holds the request line and the header fields, each ending in
// CRLF, without the empty line that ends them. Framing follows HTTP/1.1 message syntax:
//   - Transfer-Encoding: chunked only, once, last: another coding is 501, a repeated chunked or
//     an empty list 400; with Content-Length, or in an HTTP/1.0 request, 400;
//   - Content-Length: a decimal, or a list of the same decimal; otherwise 400; above the body
//     limit 413;
//   - Connection: the tokens of all its fields together;
//   - Host: exactly once in an HTTP/1.1 request, at most once in HTTP/1.0; otherwise 400;
//   - HTTP/1.x for every x (served as 1.1 from x = 1 on); another major version 400;
//   - more fields than the limit 431; a malformed line 400.
std::variant<RequestHead, Refusal> ParseRequestHead(std::string_view head, const RequestLimits& limits);

// Decodes a chunked body as its bytes arrive, appending the data to a string; chunk extensions
// and trailer fields are read and dropped.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(const RequestLimits& limits) : limits_(limits) {}

  enum class Outcome { NeedMore, Done, Refused };
  struct Step {
    Outcome outcome = Outcome::NeedMore;
    std::size_t used = 0;  // bytes of the input that belong to the body (all of them unless Done)
    Refusal refusal{};     // when Refused: 400 for malformed, 413 over the body limit, 431 trailers
  };

  // Reads from `input` (the bytes after what earlier calls used) into `body`.
  Step Decode(std::string_view input, std::string& body);

 private:
  enum class State { Size, Data, DataEnd, Trailer };
  // Reads one line ending in CRLF from `input` at `pos` (without the CRLF); false when it has not
  // arrived whole. A partial line is searched only once: searched_ remembers how far.
  bool line(std::string_view input, std::size_t& pos, std::string_view& out);

  RequestLimits limits_;
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;  // data bytes left in the current chunk
  std::size_t trailerBytes_ = 0;
  std::size_t searched_ = 0;  // bytes of the current partial line known to hold no line end
};

}  // namespace kestrane::api
