/*
 * Serves one metrics handler on a TCP port of its own. Start splits the configured text, binds,
 * wraps the handler in a path filter and moves the bound listener into a thread that runs the
 * server. Stop shuts that server down first, since the join that follows waits for Serve to
 * return.
 */
#include "metrics/listener.h"

#include <charconv>

#include <fmt/format.h>

#include "restapi/router.h"

namespace kestrane::metrics {

Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view hostPort) {
  // The last colon divides the text: "a:b:80" gives host "a:b" and port 80, and ":80" gives an
  // empty host.
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return Fail("{} is not host:port", hostPort);
  const std::string_view port = hostPort.substr(colon + 1);
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character that is no digit, so the end check refuses "80x";
  // "70000" does not fit 16 bits and is reported through ec.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return Fail("{} is not host:port (bad port {})", hostPort, port);
  }
  return std::pair{std::string(hostPort.substr(0, colon)), number};
}

Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(std::string_view hostPort, api::Handler metrics) {
  auto split = SplitHostPort(hostPort);
  if (!split) return std::unexpected(split.error());
  auto listener = api::ListenTcp(split->first, split->second);
  if (!listener) return std::unexpected(listener.error());

  std::unique_ptr<MetricsListener> out(new MetricsListener());
  // Read here because the listener is moved into the thread below.
  out->address_ = listener->address();
  api::Handler onlyMetrics = [metrics = std::move(metrics)](const restapi::Request& request) {
    if (restapi::CleanPath(restapi::EscapedPath(request.target)) == "/metrics") return metrics(request);
    restapi::Response notFound;
    notFound.status = 404;
    notFound.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    notFound.body = "this listener serves /metrics only\n";
    return notFound;
  };
  out->server_ = std::make_shared<api::Server>(std::move(onlyMetrics));
  out->thread_ = std::thread([server = out->server_, listener = std::move(*listener)]() mutable {
    // Serving ends with Stop; an accept failure leaves the scrapes unanswered, which Prometheus
    // reports as the target being down.
    (void)server->Serve(std::move(listener));
  });
  return out;
}

MetricsListener::~MetricsListener() { Stop(); }

void MetricsListener::Stop() {
  // A joined thread is no longer joinable, so the destructor's call after an explicit Stop returns
  // here.
  if (!thread_.joinable()) return;
  (void)server_->Shutdown(std::chrono::seconds(1));
  thread_.join();
}

}  // namespace kestrane::metrics
