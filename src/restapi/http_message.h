// One HTTP request as the server has read it and one response as the dispatch builds it: the
// plain values that pass between the API server (the socket side) and the request dispatch (a
// pure function from request to response). Plain values; any thread, except a body source, which
// one thread at a time asks for its pieces.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/peer.h"

namespace kestrane::restapi {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;           // as sent, e.g. "GET"
  std::string target;           // the request target as sent: path and optional query, not decoded
  std::vector<Header> headers;  // in the order received; names as sent
  std::string body;
  // Who sent it: the process at the other end of the connection, read when it was accepted.
  std::optional<common::Peer> peer = std::nullopt;

  // The value of the first header with this name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The rest of a body that is written as it is produced (a whole list read in pages): the server
// asks for one piece at a time, off its I/O threads (a piece may read the store), and only once
// the piece before it has been written, so a client that reads slowly holds one piece.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends the next piece to `out`. True while more pieces follow, false with the last one;
  // an error when the body cannot be completed (the source has logged why): the client must
  // then not take what it got for a whole answer.
  virtual Result<bool> Next(std::string& out) = 0;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // the server adds framing headers (Content-Length, Date, Connection)
  std::string body;
  // When set, the body goes on with this source's pieces after `body`: it is sent chunked to an
  // HTTP/1.1 client and close-delimited to an HTTP/1.0 one, since its length is not known yet.
  std::shared_ptr<BodySource> bodySource{};
};

// The answer to `request`: a HEAD answer carries the headers of the GET answer and never a body.
[[nodiscard]] Response WithoutBodyForHead(const Request& request, Response response);

}  // namespace kestrane::restapi
