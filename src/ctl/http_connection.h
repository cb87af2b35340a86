// HttpConnection: one kept-alive HTTP/1.1 connection of kestranectl to the service's UNIX
// socket. Sends a request and reads its whole answer within a time-out; reconnects once when
// the service closed an idle connection. Boost.Beast stays inside http_connection.cpp.
// Used by ApiClient; one thread per object.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kestrane::ctl {

struct HttpRequest {
  std::string method = "GET";
  std::string target;  // path and query, already escaped
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};  // sent with Content-Type: application/json when set
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lowerName) const;
};

class HttpConnection {
 public:
  explicit HttpConnection(std::string socketPath);
  ~HttpConnection();
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;

  const std::string& socketPath() const { return socketPath_; }

  // Sends `request` and reads the answer, giving up after `timeout`. A failure to connect
  // carries the errno of connect(2) in Error::errnum (kind kSystem); a time-out or a broken
  // answer has errnum 0.
  [[nodiscard]] Result<HttpResponse> Send(const HttpRequest& request, std::chrono::milliseconds timeout);

 private:
  struct Stream;

  std::string socketPath_;
  std::unique_ptr<Stream> stream_;  // the open connection, if any
};

}  // namespace kestrane::ctl
