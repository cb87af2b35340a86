/*
 * Gives tests a small synchronous view of a manager on D-Bus. Connecting installs a signal match
 * and then subscribes; after that the signal callback fills one growing list, which the waiting
 * and listing calls read. Nothing runs in the background: the callback fires while sd_bus_process
 * is being called, so a signal that arrives during a method call stays queued in sd-bus until one
 * of those two calls pumps the bus. Property dictionaries from replies and from signals go through
 * the same decoder into typed values, which the lookup helpers hand to the tests.
 */
#include "tools/bus_client.h"

#include <gtest/gtest.h>

#include <cstring>

#include "systemd/names.h"
#include "systemd/unit_name.h"

namespace kestrane::testing {

// For example, "a$b" becomes "a$$b" and "$$" becomes "$$$$".
std::string Doubled(std::string_view word) {
  std::string out;
  for (char c : word) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

std::vector<std::string> Sh(std::string_view script) { return {"/bin/sh", "-c", Doubled(script)}; }
namespace {

using namespace systemd;
using Clock = std::chrono::steady_clock;

// Reads an a{sv} dictionary, keeping the entries of basic types.
int readDictionary(sd_bus_message* m, Properties& out) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // Returns 1 for an entry entered, 0 at the end of the array and a negative errno on failure, so
  // the check after the loop tells the last two apart.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
    const char* contents = nullptr;
    if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
    // Peeking leaves the read position in place, so the variant can still be read whole in the
    // branch chosen here.
    const std::string type = contents;
    if (type == "s") {
      const char* s = nullptr;
      r = sd_bus_message_read(m, "v", "s", &s);
      // The string read points into the message, so the map keeps its own copy.
      if (r >= 0) out[name] = std::string(s);
    } else if (type == "i") {
      std::int32_t v = 0;
      r = sd_bus_message_read(m, "v", "i", &v);
      if (r >= 0) out[name] = v;
    } else if (type == "u") {
      std::uint32_t v = 0;
      r = sd_bus_message_read(m, "v", "u", &v);
      if (r >= 0) out[name] = v;
    } else if (type == "t") {
      std::uint64_t v = 0;
      r = sd_bus_message_read(m, "v", "t", &v);
      if (r >= 0) out[name] = v;
    } else if (type == "b") {
      // sd-bus stores a "b" as a full int; passing the address of a bool would let it write past
      // the variable.
      int v = 0;
      r = sd_bus_message_read(m, "v", "b", &v);
      if (r >= 0) out[name] = v != 0;
    } else {
      // The value must still be stepped over, because leaving an entry that has unread content
      // fails.
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

Result<std::unique_ptr<BusClient>> BusClient::Connect(const std::string& address) {
  std::unique_ptr<BusClient> client(new BusClient());
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return Fail("sd_bus_new: {}", std::strerror(-r));
  client->bus_.reset(bus);
  // Marking the connection as a bus client makes sd-bus send the Hello call that a message bus
  // expects first.
  if ((r = sd_bus_set_address(bus, address.c_str())) < 0 || (r = sd_bus_set_bus_client(bus, 1)) < 0 ||
      (r = sd_bus_start(bus)) < 0) {
    return Fail("connect to {}: {}", address, std::strerror(-r));
  }
  sd_bus_slot* slot = nullptr;
  // The path is left open because unit paths vary; the callback filters them. It receives the raw
  // client pointer, which stays valid because the object lives on the heap while its unique_ptr is
  // moved. Matching before Subscribe means no signal prompted by Subscribe is missed.
  r = sd_bus_match_signal(bus, &slot, kBusName, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                          onPropertiesChanged, client.get());
  if (r < 0) return Fail("match: {}", std::strerror(-r));
  client->match_.reset(slot);
  BusError error;
  r = sd_bus_call_method(bus, kBusName, kManagerPath, kManagerInterface, "Subscribe", error.get(), nullptr, "");
  if (r < 0) return Fail("Subscribe: {}", error.message(r));
  return client;
}

int BusClient::onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BusClient*>(userdata);
  char* unit = nullptr;
  // Zero means the path lacks the unit prefix, negative an error; both drop the signal. On success
  // the decoded name is allocated for the caller, hence the free below.
  if (sd_bus_path_decode(sd_bus_message_get_path(m), kUnitPathPrefix, &unit) <= 0) return 0;
  ChangeSignal signal;
  signal.unit = unit;
  free(unit);
  const char* interface = nullptr;
  if (sd_bus_message_read(m, "s", &interface) < 0) return 0;
  signal.interface = interface;
  if (readDictionary(m, signal.changed) < 0) return 0;
  self->signals_.push_back(std::move(signal));
  return 0;
}

Result<Properties> BusClient::GetAll(const std::string& unit) {
  BusError error;
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_call_method(bus_.get(), kBusName, UnitObjectPath(unit).c_str(),
                                   "org.freedesktop.DBus.Properties", "GetAll", error.get(), &raw, "s", "");
  if (r < 0) return Fail("GetAll {}: {}", unit, error.message(r));
  MessagePtr reply(raw);
  Properties properties;
  if (const int e = readDictionary(reply.get(), properties); e < 0)
    return Fail("GetAll {}: {}", unit, std::strerror(-e));
  return properties;
}

Result<Properties> BusClient::WaitForSubState(const std::string& unit, const std::set<std::string>& states,
                                              std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    // Reading after every signal (not trusting its payload) closes the race with a change
    // that happened before the first signal was watched.
    auto properties = GetAll(unit);
    if (!properties) return properties;
    if (states.contains(GetString(*properties, "SubState"))) return properties;
    // A signal for another unit also ends the inner loop, which merely costs one more GetAll.
    const std::size_t seen = signals_.size();
    while (signals_.size() == seen) {
      const int r = sd_bus_process(bus_.get(), nullptr);
      if (r < 0) return Fail("bus: {}", std::strerror(-r));
      // Queued messages are handled before the clock is looked at; the deadline counts once the
      // queue is empty.
      if (r > 0) continue;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
      // This check must precede the cast below, where a negative remainder would turn into a huge
      // unsigned wait.
      if (left <= 0) return Fail("{} did not reach SubState {} in time", unit, *states.begin());
      sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(left));
    }
  }
}

std::vector<ChangeSignal> BusClient::SignalsFor(const std::string& unit) {
  // The list is not emptied, so a second call returns the earlier signals again.
  while (sd_bus_process(bus_.get(), nullptr) > 0) {
  }
  std::vector<ChangeSignal> out;
  for (const ChangeSignal& s : signals_) {
    if (s.unit == unit) out.push_back(s);
  }
  return out;
}

template <typename T>
T Get(const Properties& properties, const std::string& name) {
  const auto it = properties.find(name);
  if (it == properties.end() || !std::holds_alternative<T>(it->second)) {
    // Records a failure without ending the test, so callers go on with a zero or empty value.
    ADD_FAILURE() << "property " << name << " missing or of another type";
    return T{};
  }
  return std::get<T>(it->second);
}

// The template body lives in this file, so other files can link only against the types
// instantiated here. They match the alternatives of PropertyValue; a new one needs a line here and
// a branch in readDictionary.
template std::int32_t Get<std::int32_t>(const Properties&, const std::string&);
template std::uint32_t Get<std::uint32_t>(const Properties&, const std::string&);
template std::uint64_t Get<std::uint64_t>(const Properties&, const std::string&);
template bool Get<bool>(const Properties&, const std::string&);
template std::string Get<std::string>(const Properties&, const std::string&);

std::string GetString(const Properties& p, const std::string& name) { return Get<std::string>(p, name); }

}  // namespace kestrane::testing
