/*
 * Keeps signals and property reads on separate connections. Subscribe puts a match on the event
 * connection; Listen then drives that connection, and while sd_bus_process runs,
 * onPropertiesChanged only queues what it decoded, so the caller's callbacks run after sd-bus has
 * returned. GetAll and ListUnitNames borrow a fetch connection through withFetchConnection and
 * block there until the reply comes. Signals and GetAll replies share one decoder, readProperties.
 * The order is Connect, Subscribe, Listen.
 */
#include "scheduler/systemd_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace kestrane::scheduler {

namespace {

constexpr char kDestination[] = "org.freedesktop.systemd1";
constexpr char kUnitPathPrefix[] = "/org/freedesktop/systemd1/unit";
constexpr char kUnitPropertiesChangedRule[] =
    "type='signal',sender='org.freedesktop.systemd1',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',path_namespace='/org/freedesktop/systemd1/unit',"
    "arg0='org.freedesktop.systemd1.Unit'";

using systemd::MessagePtr;

// sd-bus returns errno values negated, hence the minus signs.
bool connectionGone(int r) { return r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE || r == -ESHUTDOWN; }

// The error of a failed call: a connection that is gone is a kind of its own, which ends the
// service, with the text its fatal line has always shown.
Error busError(sd_bus* bus, int r, const sd_bus_error* error) {
  // A null `bus` skips the open test, so that a caller may have the failure judged by its code
  // alone. This test comes first, since a lost connection must keep its kind even when `error`
  // also holds a text.
  if (connectionGone(r) || (bus != nullptr && sd_bus_is_open(bus) <= 0)) {
    return Error{"dbus: connection closed by user", ErrorKind::kBusClosed};
  }
  if (error != nullptr && sd_bus_error_is_set(error) && error->message != nullptr) {
    return Error{error->message, ErrorKind::kBus};
  }
  // `r` must be a negative errno here: strerror takes the positive value.
  return Error{std::strerror(-r), ErrorKind::kBus};
}

Result<systemd::BusPtr> open() {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_system(&bus);
  if (r < 0) return Fail(Error{std::strerror(-r), ErrorKind::kBus});
  return systemd::BusPtr(bus);
}

// Reads one variant of a basic type into a value; other types are skipped.
int readVariant(sd_bus_message* m, PropertyValue& value) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return r;
  // A longer signature, such as "as", is a container. Skipping the whole variant leaves `value` as
  // the caller made it and moves the read position to what follows.
  if (contents == nullptr || std::strlen(contents) != 1) return sd_bus_message_skip(m, "v");
  if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, contents)) < 0) return r;
  const char basic = contents[0];
  switch (basic) {
    case 's':
    case 'o':
    case 'g': {
      const char* s = nullptr;
      r = sd_bus_message_read_basic(m, basic, &s);
      // The text read belongs to the message, so it is copied to outlive it.
      value = std::string(s ? s : "");
      break;
    }
    case 'b': {
      // sd-bus writes a D-Bus boolean as an int; reading into a C++ bool would write past it.
      int b = 0;
      r = sd_bus_message_read_basic(m, basic, &b);
      value = b != 0;
      break;
    }
    case 'y': {
      std::uint8_t v = 0;
      r = sd_bus_message_read_basic(m, basic, &v);
      // PropertyValue has no 8-bit or 16-bit alternative, so narrow integers widen to 32 bits with
      // their signedness kept: a byte 200 is stored as std::uint32_t 200.
      value = static_cast<std::uint32_t>(v);
      break;
    }
    case 'n': {
      std::int16_t v = 0;
      r = sd_bus_message_read_basic(m, basic, &v);
      value = static_cast<std::int32_t>(v);
      break;
    }
    case 'q': {
      std::uint16_t v = 0;
      r = sd_bus_message_read_basic(m, basic, &v);
      value = static_cast<std::uint32_t>(v);
      break;
    }
    case 'i': {
      std::int32_t v = 0;
      r = sd_bus_message_read_basic(m, basic, &v);
      value = v;
      break;
    }
    case 'u': {
      std::uint32_t v = 0;
      r = sd_bus_message_read_basic(m, basic, &v);
      value = v;
      break;
    }
    case 'x': {
      std::int64_t v = 0;
      r = sd_bus_message_read_basic(m, basic, &v);
      value = v;
      break;
    }
    case 't': {
      std::uint64_t v = 0;
      r = sd_bus_message_read_basic(m, basic, &v);
      value = v;
      break;
    }
    case 'd': {
      double v = 0;
      r = sd_bus_message_read_basic(m, basic, &v);
      value = v;
      break;
    }
    default:
      value = std::monostate{};
      // The variant has been entered already, so only its contents are skipped; the container can
      // be left only once they are consumed.
      r = sd_bus_message_skip(m, contents);
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Reads an a{sv} dictionary; with `only`, keeps just that key.
int readProperties(sd_bus_message* m, UnitProperties& out, const char* only = nullptr) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return r;
  // Entering gives a positive value for each entry, 0 at the end of the array and a negative one
  // on failure; the check after the loop tells the last two apart.
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* name = nullptr;
    if ((r = sd_bus_message_read_basic(m, 's', &name)) < 0) return r;
    if (only != nullptr && std::strcmp(name, only) != 0) {
      // An unwanted value must still be skipped, or leaving the entry would fail.
      r = sd_bus_message_skip(m, "v");
    } else {
      PropertyValue value;
      r = readVariant(m, value);
      // Should a key come twice, the later value replaces the earlier one.
      out[name] = std::move(value);
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Manager.ListUnits on `fetch`, held by the caller.
Result<std::vector<std::string>> listUnitNames(sd_bus* fetch) {
  systemd::BusError error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(fetch, kDestination, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                             "ListUnits", error.get(), &reply, "");
  // Owned before `r` is looked at, so that every return below releases the reply.
  MessagePtr owned(reply);
  if (r < 0) return Fail(busError(fetch, r, error.get()));
  if ((r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssssouso)")) < 0) {
    return Fail(busError(nullptr, r, nullptr));
  }
  std::vector<std::string> names;
  const char *id = nullptr, *description = nullptr, *load = nullptr, *active = nullptr, *sub = nullptr,
             *following = nullptr, *path = nullptr, *jobType = nullptr, *jobPath = nullptr;
  std::uint32_t job = 0;
  // The structure is read whole although only the id is kept. The pointers lead into the reply, so
  // each id is copied into `names`.
  while ((r = sd_bus_message_read(reply, "(ssssssouso)", &id, &description, &load, &active, &sub, &following, &path,
                                  &job, &jobType, &jobPath)) > 0) {
    names.emplace_back(id);
  }
  if (r < 0) return Fail(busError(nullptr, r, nullptr));
  return names;
}

}  // namespace

Result<std::unique_ptr<SystemdBus>> SystemdBus::Connect() {
  std::unique_ptr<SystemdBus> bus(new SystemdBus());
  auto events = open();
  // An early return destroys `bus`, and with it the connections opened so far.
  if (!events) return std::unexpected(events.error());
  bus->events_ = std::move(*events);
  for (FetchConnection& connection : bus->fetch_) {
    auto fetch = open();
    if (!fetch) return std::unexpected(fetch.error());
    // No other thread can know this object yet; the lock meets the GUARDED_BY rule on `bus`.
    MutexLock lock(connection.mutex);
    connection.bus = std::move(*fetch);
  }
  return bus;
}

// Tries each connection once without waiting, starting one further on each call, and waits only
// when all are taken. With 4 connections and `first` 5 it tries 1, 2, 3 and 0, then waits for 1.
// The lock ends when this returns, so the result of `read` must not point into the connection or
// its messages.
template <typename Read>
auto SystemdBus::withFetchConnection(Read&& read) {
  // Relaxed order is enough: the counter only spreads the callers, and the mutexes guard the
  // connections.
  const std::size_t first = nextFetch_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < fetch_.size(); ++i) {
    FetchConnection& connection = fetch_[(first + i) % fetch_.size()];
    if (!connection.mutex.TryLock()) continue;
    MutexLock lock(connection.mutex, std::adopt_lock);
    return read(connection.bus.get());
  }
  FetchConnection& connection = fetch_[first % fetch_.size()];
  MutexLock lock(connection.mutex);
  return read(connection.bus.get());
}

Status SystemdBus::Subscribe() {
  sd_bus_slot* slot = nullptr;
  // Only the Unit interface's changes of unit objects: every unit also sends its Service
  // interface's changes, which carry no SubState; the broker drops those instead of waking the
  // event thread for each one.
  int r = sd_bus_add_match(events_.get(), &slot, kUnitPropertiesChangedRule, &SystemdBus::onPropertiesChanged, this);
  if (r < 0) return Fail(busError(events_.get(), r, nullptr));
  // The slot holds the match: releasing it would end the delivery of signals.
  match_.reset(slot);
  systemd::BusError error;
  sd_bus_message* reply = nullptr;
  // systemd sends its unit signals only while some client is subscribed, so the match alone is not
  // enough.
  r = sd_bus_call_method(events_.get(), kDestination, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                         "Subscribe", error.get(), &reply, "");
  MessagePtr owned(reply);
  if (r < 0) return Fail(busError(events_.get(), r, error.get()));
  return {};
}

// Runs inside sd_bus_process, on the thread in Listen. A signal that cannot be decoded is dropped,
// and 0 is returned in each case so that sd-bus carries on.
int SystemdBus::onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<SystemdBus*>(userdata);
  char* decoded = nullptr;
  // Undoes the escaping of the object path: ".../unit/a_2eservice" gives "a.service". A path
  // outside the prefix gives 0 and is ignored.
  if (sd_bus_path_decode(sd_bus_message_get_path(m), kUnitPathPrefix, &decoded) <= 0) return 0;
  Update update{decoded, std::nullopt};
  std::free(decoded);
  const char* interface = nullptr;
  if (sd_bus_message_read_basic(m, 's', &interface) < 0 ||
      std::strcmp(interface, "org.freedesktop.systemd1.Unit") != 0) {
    return 0;
  }
  UnitProperties changed;
  if (readProperties(m, changed, "SubState") < 0) return 0;
  // A change without SubState is queued all the same, with `subState` empty, and reaches onUpdate
  // that way.
  if (auto it = changed.find("SubState"); it != changed.end()) update.subState = it->second;
  // Never waits, since the thread that would empty the queue is this one. When it is full the
  // update is lost, and the queued error lets Listen tell the caller through onMissed.
  if (!self->updates_.TryPush(std::move(update))) {
    (void)self->errors_.TryPush(Error{"update channel is full", ErrorKind::kBus});
  }
  return 0;
}

Result<std::vector<std::string>> SystemdBus::ListUnitNames() {
  return withFetchConnection([](sd_bus* fetch) { return listUnitNames(fetch); });
}

Result<UnitProperties> SystemdBus::GetAll(const std::string& unitName) {
  char* path = nullptr;
  // Unit names hold characters that object paths do not allow, so "a.service" becomes
  // "a_2eservice" under the prefix.
  if (int r = sd_bus_path_encode(kUnitPathPrefix, unitName.c_str(), &path); r < 0)
    return Fail(busError(nullptr, r, nullptr));
  std::unique_ptr<char, decltype(&std::free)> ownedPath(path, &std::free);
  // The raw `path` may be captured because the lambda runs before withFetchConnection returns,
  // while `ownedPath` still lives.
  return withFetchConnection([path](sd_bus* fetch) -> Result<UnitProperties> {
    systemd::BusError error;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(fetch, kDestination, path, "org.freedesktop.DBus.Properties", "GetAll", error.get(),
                               &reply, "s", "");
    MessagePtr owned(reply);
    if (r < 0) return Fail(busError(fetch, r, error.get()));
    UnitProperties properties;
    if ((r = readProperties(reply, properties)) < 0) return Fail(busError(fetch, r, nullptr));
    return properties;
  });
}

Status SystemdBus::Listen(const std::function<void(const std::string&, const std::optional<PropertyValue>&)>& onUpdate,
                          const std::function<void(const Error&)>& onMissed, std::stop_token stop) {
  // Declared before the stop callback, so that the descriptor outlives it: a stop requested
  // while Listen returns must not write to a closed (or reused) descriptor.
  const UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wake = wakeFd.get();
  if (wake < 0) return Fail(SystemError("eventfd", errno));
  // Wakes the poll below. If the stop was requested before, the callback runs right here and the
  // loop is never entered.
  std::stop_callback onStop(stop, [wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  Status result;
  while (!stop.stop_requested()) {
    int r = sd_bus_process(events_.get(), nullptr);
    while (auto error = errors_.TryPop()) onMissed(*error);
    while (auto update = updates_.TryPop()) onUpdate(update->unit, update->subState);
    // Looked at only after both queues are drained, so that updates decoded before a failure still
    // reach the caller.
    if (r < 0) {
      result = Fail(busError(events_.get(), r, nullptr));
      break;
    }
    // Something was processed and more may already be buffered in sd-bus, where poll would not see
    // it; only 0 means that it is time to wait.
    if (r > 0) continue;
    const int fd = sd_bus_get_fd(events_.get());
    const int events = sd_bus_get_events(events_.get());
    if (fd < 0 || events < 0) {
      result = Fail(busError(events_.get(), fd < 0 ? fd : events, nullptr));
      break;
    }
    std::uint64_t usec = 0;
    int timeout = -1;
    // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, with UINT64_MAX for none;
    // poll then keeps -1 and waits without limit.
    if (sd_bus_get_timeout(events_.get(), &usec) > 0 && usec != UINT64_MAX) {
      struct timespec now {};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
      // Rounded up, since rounding down would wake too early and spin: 1500 microseconds left give
      // 2 ms. The cap of a minute keeps the value within an int; waking early merely goes round
      // the loop again.
      timeout = usec <= nowUsec ? 0 : static_cast<int>(std::min<std::uint64_t>((usec - nowUsec + 999) / 1000, 60'000));
    }
    pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      result = Fail(SystemError("poll", errno));
      break;
    }
  }
  return result;
}

}  // namespace kestrane::scheduler
