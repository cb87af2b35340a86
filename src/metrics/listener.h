// The metrics listener: an optional TCP endpoint ("host:port", configuration key
// metrics.listen) that serves GET /metrics alone, so that a Prometheus server, which cannot
// reach a UNIX socket, scrapes the service directly. Started by main after the store is open,
// stopped by main at shutdown; the server runs on a thread of its own in between.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/server.h"
#include "common/error.h"

namespace kestrane::metrics {

class MetricsListener {
 public:
  // Binds to `hostPort` ("127.0.0.1:9464"; port 0 picks a free one) and serves `metrics` for
  // GET /metrics, 404 for every other path. Fails when the text is no host:port or the bind fails.
  [[nodiscard]] static Result<std::unique_ptr<MetricsListener>> Start(std::string_view hostPort, api::Handler metrics);
  // Stop, if not done yet.
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // "host:port" as bound.
  const std::string& Address() const { return address_; }

  // Stops serving (scrapes in progress get a second to finish) and joins the thread.
  void Stop();

 private:
  MetricsListener() = default;

  std::string address_;
  std::shared_ptr<api::Server> server_;
  std::thread thread_;
};

// Splits "host:port"; nothing when there is no colon or the port is not 0 to 65535.
[[nodiscard]] Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hostPort);

}  // namespace kestrane::metrics
