#include "scheduler/scheduler.h"

#include "config/config.h"
#include "scheduler/executor.h"
#include "scheduler/systemd_bus.h"
#include "scheduler/tool_runner.h"

namespace kestrane::scheduler {

namespace {

// How long Shutdown waits for work in flight before the store closes anyway.
constexpr common::Duration kShutdownBound = std::chrono::seconds(20);

struct Service {
  Service(const config::Config& config, storage::Storage& store, const files::RuntimeFiles& files)
      : tools(config.Tools.Dir + "/unitspawn"), executor(config, store, files, tools, clock) {}

  ToolProcessRunner tools;
  SystemClock clock;
  Executor executor;
};

// The process-wide executor, built by Start on the main thread before the threads that use it
// exist. Never destroyed: its threads run until the process exits.
Service* service = nullptr;

Executor& executor() { return service->executor; }

}  // namespace

void TriggerLoop() {
  if (service != nullptr) service->executor.TriggerLoop();
}

StopOutcome StopProcess(const models::Process& process) { return executor().stopper().StopProcess(process); }

Liveness IsAlive(const models::Process& process) { return executor().stopper().IsAlive(process); }

const metrics::SchedulerMetrics& Metrics() { return executor().metrics(); }

std::size_t CompletionQueueDepth() { return executor().completion().pendingChecks(); }

Status CheckBus() {
  if (executor().units().bus() == nullptr) return Fail(ErrorKind::kBus, "not connected to systemd");
  return {};
}

Status Start(const config::Config& config, storage::Storage& store, const files::RuntimeFiles& files) {
  service = new Service(config, store, files);
  return executor().Start([]() -> Result<std::unique_ptr<EventBus>> {
    auto bus = SystemdBus::Connect();
    if (!bus) return Fail("Cannot connect to systemd dbus: {}", bus.error());
    if (auto subscribed = (*bus)->Subscribe(); !subscribed) {
      if (subscribed.error().kind == ErrorKind::kBusClosed) {
        return Fail("kestrane exits to restart due to dbus error: {}", subscribed.error());
      }
      return Fail("Cannot subscribe to systemd dbus events: {}", subscribed.error());
    }
    return std::unique_ptr<EventBus>(std::move(*bus));
  });
}

void Shutdown() { (void)executor().Shutdown(kShutdownBound); }

}  // namespace kestrane::scheduler
