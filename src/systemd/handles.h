// Owning handles for the sd-bus / sd-event objects (bus, message, slot, track, event loop,
// event source) and a scoped sd_bus_error, used by the service's D-Bus client and the stand-in
// tools. Plain RAII types; each handle belongs to the thread that uses it (an sd_bus is not
// thread-safe).
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>

#include "common/unique_fd.h"

namespace kestrane::systemd {

using kestrane::UniqueFd;

namespace detail {
template <auto Unref>
struct Unreffer {
  template <typename T>
  void operator()(T* p) const {
    Unref(p);
  }
};
}  // namespace detail

using BusPtr = std::unique_ptr<sd_bus, detail::Unreffer<sd_bus_flush_close_unref>>;
using MessagePtr = std::unique_ptr<sd_bus_message, detail::Unreffer<sd_bus_message_unref>>;
using SlotPtr = std::unique_ptr<sd_bus_slot, detail::Unreffer<sd_bus_slot_unref>>;
using TrackPtr = std::unique_ptr<sd_bus_track, detail::Unreffer<sd_bus_track_unref>>;
using EventPtr = std::unique_ptr<sd_event, detail::Unreffer<sd_event_unref>>;
// Disables the source before dropping it, so a callback never runs for a destroyed owner.
using EventSourcePtr = std::unique_ptr<sd_event_source, detail::Unreffer<sd_event_source_disable_unref>>;

// An sd_bus_error freed on destruction.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }

  sd_bus_error* get() { return &error_; }
  bool isSet() const { return sd_bus_error_is_set(&error_); }
  bool has(const char* name) const { return sd_bus_error_has_name(&error_, name); }
  const char* name() const { return error_.name ? error_.name : ""; }
  // The error's message, or the text of `r` when the error carries none.
  const char* message(int r) const;

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

}  // namespace kestrane::systemd
