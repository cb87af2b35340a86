// Test helper: a D-Bus client of the stand-in manager that reads a unit's properties
// (GetAll with an empty interface name), records the PropertiesChanged signals of unit
// objects after Subscribe, and waits for a unit's SubState with a bounded deadline.
// One test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "systemd/handles.h"

namespace kestrane::testing {

// A command word with every "$" doubled, as the service sends every word after the first, so
// that systemd's own expansion gives the word back.
std::string Doubled(std::string_view word);
// "/bin/sh", "-c" and the doubled script.
std::vector<std::string> Sh(std::string_view script);

using PropertyValue = std::variant<std::string, std::int32_t, std::uint32_t, std::uint64_t, bool>;
using Properties = std::map<std::string, PropertyValue>;

// One PropertiesChanged signal of a unit object.
struct ChangeSignal {
  std::string unit;
  std::string interface;
  Properties changed;  // properties of basic types only
};

class BusClient {
 public:
  // Connects to `address`, watches PropertiesChanged of unit objects and calls Subscribe.
  static Result<std::unique_ptr<BusClient>> Connect(const std::string& address);

  Result<Properties> GetAll(const std::string& unit);
  // Reads properties until SubState is one of `states`, waiting on PropertiesChanged
  // signals (at most `deadline`); returns the properties read then.
  Result<Properties> WaitForSubState(const std::string& unit, const std::set<std::string>& states,
                                     std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Signals recorded for `unit`, in arrival order, after handling what has arrived so far
  // (everything sent before the last reply this client received).
  std::vector<ChangeSignal> SignalsFor(const std::string& unit);
  sd_bus* bus() { return bus_.get(); }

 private:
  BusClient() = default;
  static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);

  systemd::BusPtr bus_;
  systemd::SlotPtr match_;
  std::vector<ChangeSignal> signals_;
};

// Reads a property of the given type, failing the test when absent or of another type.
template <typename T>
T Get(const Properties& properties, const std::string& name);

std::string GetString(const Properties& p, const std::string& name);

}  // namespace kestrane::testing
