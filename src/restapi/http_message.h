// One HTTP request as the server has read it and one response as the dispatch builds it: the
// plain values that pass between the API server (the socket side) and the request dispatch (a
// pure function from request to response). Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct Response {
  int status = 200;
  std::vector<Header> headers;  // the server adds framing headers (Content-Length, Date, Connection)
  std::string body;
};

}  // namespace kestrane::restapi
