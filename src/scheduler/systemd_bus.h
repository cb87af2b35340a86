// The real D-Bus client of systemd: one connection owned by the event thread for the
// subscription and its PropertiesChanged signals, and a few more, each guarded by its mutex, for
// property reads from the completion workers, launch and API threads (an sd_bus must never be
// used by two threads at once; with one connection, every read waited for the answer of the one
// before it while systemd was busy starting units). The bus is $DBUS_SYSTEM_BUS_ADDRESS, else the standard system bus.
#pragma once

#include <systemd/sd-bus.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "common/thread_annotations.h"
#include "scheduler/executor.h"
#include "scheduler/primitives.h"
#include "systemd/handles.h"

namespace kestrane::scheduler {

class SystemdBus : public EventBus {
 public:
  static constexpr std::size_t kQueueSize = 256;

  // Opens the event connection and the fetch connections; the error text is the client's.
  static Result<std::unique_ptr<SystemdBus>> Connect();

  // Watches PropertiesChanged of unit objects and calls Manager.Subscribe.
  [[nodiscard]] Status Subscribe();
  Result<UnitProperties> GetAll(const std::string& unitName) override;
  Result<std::vector<std::string>> ListUnitNames() override;
  Status Listen(const std::function<void(const std::string&, const std::optional<PropertyValue>&)>& onUpdate,
                const std::function<void(const Error&)>& onMissed, std::stop_token stop) override;

 private:
  struct Update {
    std::string unit;
    std::optional<PropertyValue> subState;
  };
  SystemdBus() = default;
  static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);

  systemd::BusPtr events_;  // the event thread's (Subscribe runs before that thread starts)
  systemd::SlotPtr match_;
  struct FetchConnection {
    Mutex mutex;
    systemd::BusPtr bus GUARDED_BY(mutex);
  };
  static constexpr std::size_t kFetchConnections = 4;
  // Runs `read(sd_bus*)` on a connection held for it: a free one if any, else the next in turn.
  template <typename Read>
  auto withFetchConnection(Read&& read);

  std::array<FetchConnection, kFetchConnections> fetch_;
  std::atomic<std::size_t> nextFetch_{0};
  BoundedQueue<Update> updates_{kQueueSize};
  BoundedQueue<Error> errors_{kQueueSize};
};

}  // namespace kestrane::scheduler
