/*
 * Builds the executor together with the tool runner and clock it works with, and forwards the
 * service's calls to it. Start hands the executor connectToSystemd as the way to get a subscribed
 * bus, so constructing the service opens no connection here. CheckBus turns the executor's
 * connected state into a Status.
 */
#include "scheduler/scheduler.h"

#include "config/config.h"
#include "scheduler/executor.h"
#include "scheduler/systemd_bus.h"
#include "scheduler/tool_runner.h"

namespace kestrane::scheduler {

namespace {

// How long Shutdown waits for work in flight before the store closes anyway.
constexpr common::Duration kShutdownBound = std::chrono::seconds(20);

// Returns a bus only once it is both connected and subscribed. A connection that closes during the
// subscription gets its own text, apart from a subscription that fails for another reason.
Result<std::unique_ptr<EventBus>> connectToSystemd() {
  auto bus = SystemdBus::Connect();
  if (!bus) return Fail("Cannot connect to systemd dbus: {}", bus.error());
  if (auto subscribed = (*bus)->Subscribe(); !subscribed) {
    if (subscribed.error().kind == ErrorKind::kBusClosed) {
      return Fail("kestrane exits to restart due to dbus error: {}", subscribed.error());
    }
    return Fail("Cannot subscribe to systemd dbus events: {}", subscribed.error());
  }
  return std::unique_ptr<EventBus>(std::move(*bus));
}

}  // namespace

// The real seams and the executor built on them, in the order they are needed.
struct Service::Parts {
  // Members are initialised in the order they are declared, so `tools` and `clock` exist before
  // `executor` is built from them, and they are destroyed after it. Moving `executor` above them
  // would break both.
  Parts(const config::Config& config, storage::Storage& store, const files::RuntimeFiles& files)
      : tools(config.Tools.Dir + "/unitspawn"), executor(config, store, files, tools, clock) {}

  ToolProcessRunner tools;
  SystemClock clock;
  Executor executor;
};

Service::Service(const config::Config& config, storage::Storage& store, const files::RuntimeFiles& files)
    : parts_(std::make_unique<Parts>(config, store, files)) {}

Service::~Service() = default;

Status Service::Start() { return parts_->executor.Start(connectToSystemd); }

// The executor's answer is dropped: after the bound the caller goes on to close the store either
// way.
void Service::Shutdown() { (void)parts_->executor.Shutdown(kShutdownBound); }

void Service::TriggerLoop() { parts_->executor.TriggerLoop(); }

StopOutcome Service::StopProcess(const models::Process& process) { return parts_->executor.StopProcess(process); }

Liveness Service::IsAlive(const models::Process& process) { return parts_->executor.IsAlive(process); }

const metrics::SchedulerMetrics& Service::Metrics() const { return parts_->executor.Metrics(); }

std::size_t Service::CompletionQueueDepth() const { return parts_->executor.PendingChecks(); }

Status Service::CheckBus() const {
  if (!parts_->executor.Connected()) return Fail(ErrorKind::kBus, "not connected to systemd");
  return {};
}

}  // namespace kestrane::scheduler
