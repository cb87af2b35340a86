/*
 * Builds systemd Manager method calls with sd-bus and turns the replies into results or errors.
 * Starting and stopping share one path: the message is assembled first, then runJob sends it,
 * reads the job's path from the reply and processes the bus until a JobRemoved signal names that
 * path. Resetting a unit and reading the version finish with their reply and wait for no job.
 * Building code carries sd-bus's negative errno in r, and once it is negative the remaining
 * appends are skipped.
 */
#include "unitspawn/manager_client.h"

#include <cstring>
#include <map>
#include <type_traits>

#include "systemd/names.h"

namespace kestrane::unitspawn {
namespace {

using namespace systemd;

// Keeps the D-Bus error name beside the message, because callers compare that name with
// kNoSuchUnit.
Error busError(const BusError& error, int r) { return Error{error.message(r), ErrorKind::kBus, error.name()}; }

int appendProperty(sd_bus_message* m, const BusProperty& property) {
  return std::visit(
      [&](const auto& value) -> int {
        using T = std::decay_t<decltype(value)>;
        const char* name = property.name.c_str();
        if constexpr (std::is_same_v<T, std::string>) {
          return sd_bus_message_append(m, "(sv)", name, "s", value.c_str());
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return sd_bus_message_append(m, "(sv)", name, "t", value);
        } else if constexpr (std::is_same_v<T, bool>) {
          // sd-bus reads a D-Bus boolean from the variable arguments as an int, hence the cast.
          return sd_bus_message_append(m, "(sv)", name, "b", static_cast<int>(value));
        } else {
          int r = sd_bus_message_open_container(m, 'r', "sv");
          if (r >= 0) r = sd_bus_message_append(m, "s", name);
          if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sb)");
          if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sb)");
          for (const auto& [path, mayBeMissing] : value) {
            if (r >= 0) r = sd_bus_message_append(m, "(sb)", path.c_str(), static_cast<int>(mayBeMissing));
          }
          // Closes the array, the variant and the struct, in that order. An empty list still
          // yields a valid empty array.
          for (int i = 0; i < 3 && r >= 0; i++) r = sd_bus_message_close_container(m);
          return r;
        }
      },
      property.value);
}

int appendStrv(sd_bus_message* m, const std::vector<std::string>& words) {
  int r = sd_bus_message_open_container(m, 'a', "s");
  for (const std::string& w : words) {
    if (r >= 0) r = sd_bus_message_append(m, "s", w.c_str());
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// The property array in systemd-run's order: Description, the -p entries, then
// RemainAfterExit, User, Environment and ExecStart.
int appendProperties(sd_bus_message* m, const RunRequest& request) {
  int r = sd_bus_message_open_container(m, 'a', "(sv)");
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "Description", "s", request.description.c_str());
  for (const BusProperty& p : request.properties) {
    if (r >= 0) r = appendProperty(m, p);
  }
  if (r >= 0 && request.remainAfterExit) r = sd_bus_message_append(m, "(sv)", "RemainAfterExit", "b", 1);
  if (r >= 0 && !request.user.empty()) r = sd_bus_message_append(m, "(sv)", "User", "s", request.user.c_str());
  if (r >= 0 && !request.environment.empty()) {
    r = sd_bus_message_open_container(m, 'r', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "Environment");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
    if (r >= 0) r = appendStrv(m, request.environment);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", "ExecStart");
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sasb)");
  if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sasb");
  if (r >= 0) r = sd_bus_message_append(m, "s", request.command.front().c_str());
  // The whole command is sent as argv, so its first word appears twice: as the path to execute and
  // as argv[0].
  if (r >= 0) r = appendStrv(m, request.command);
  if (r >= 0) r = sd_bus_message_append(m, "b", 0);
  // Five closes match what is still open: the sasb struct, its array, the variant, the sv struct
  // and the outer property array.
  for (int i = 0; i < 5 && r >= 0; i++) r = sd_bus_message_close_container(m);
  return r;
}

// JobRemoved results by job path, collected while waiting.
using JobResults = std::map<std::string, std::string>;

// Runs inside sd_bus_process. The strings belong to the message, so they are copied into the map;
// signals for other jobs are stored too, since the handler does not know which path is awaited.
// Returning 0 lets further handlers see the message.
int onJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
  std::uint32_t id = 0;
  const char* path = nullptr;
  const char* unit = nullptr;
  const char* result = nullptr;
  if (sd_bus_message_read(m, "uoss", &id, &path, &unit, &result) >= 0)
    (*static_cast<JobResults*>(userdata))[path] = result;
  return 0;
}

}  // namespace

Result<ManagerClient> ManagerClient::Connect() {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_system(&bus);
  if (r < 0) return Fail("Failed to connect to bus: {}", std::strerror(-r));
  return ManagerClient(BusPtr(bus));
}

Result<std::string> ManagerClient::runJob(MessagePtr call) {
  // The match goes in before the call, so the job's end cannot slip past.
  JobResults results;
  sd_bus_slot* rawSlot = nullptr;
  int r = sd_bus_match_signal(bus_.get(), &rawSlot, kBusName, kManagerPath, kManagerInterface, "JobRemoved",
                              onJobRemoved, &results);
  if (r < 0) return Fail("Failed to watch jobs: {}", std::strerror(-r));
  // Declared after results, so it is destroyed first on each return below: the match is gone
  // before the map its handler writes to.
  SlotPtr slot(rawSlot);

  BusError error;
  sd_bus_message* rawReply = nullptr;
  // A JobRemoved that arrives while this call waits for its reply is queued by sd-bus and
  // dispatched by the loop below.
  r = sd_bus_call(bus_.get(), call.get(), 0, error.get(), &rawReply);
  if (r < 0) return Fail(busError(error, r));
  MessagePtr reply(rawReply);
  const char* job = nullptr;
  if ((r = sd_bus_message_read(reply.get(), "o", &job)) < 0) return Fail("Bad reply: {}", std::strerror(-r));
  // Copied, since job points into the reply message.
  const std::string jobPath = job;

  while (!results.contains(jobPath)) {
    // A positive return means something was processed and more may be queued, so the map is
    // checked again before sleeping. At zero, the wait blocks without a time limit; an
    // interrupting signal only causes another round.
    r = sd_bus_process(bus_.get(), nullptr);
    if (r < 0) return Fail("Failed to wait for job {}: {}", jobPath, std::strerror(-r));
    if (r > 0) continue;
    if ((r = sd_bus_wait(bus_.get(), UINT64_MAX)) < 0 && r != -EINTR) {
      return Fail("Failed to wait for job {}: {}", jobPath, std::strerror(-r));
    }
  }
  return results[jobPath];
}

Status ManagerClient::StartService(const RunRequest& request) {
  sd_bus_message* raw = nullptr;
  int r =
      sd_bus_message_new_method_call(bus_.get(), &raw, kBusName, kManagerPath, kManagerInterface, "StartTransientUnit");
  if (r < 0) return Fail("{}", std::strerror(-r));
  MessagePtr call(raw);
  r = sd_bus_message_append(call.get(), "ss", request.unitName.c_str(), "fail");
  if (r >= 0) r = appendProperties(call.get(), request);
  // The method's last argument, an array of auxiliary units, is sent with zero entries.
  if (r >= 0) r = sd_bus_message_append(call.get(), "a(sa(sv))", 0);
  if (r < 0) return Fail("{}", std::strerror(-r));
  auto result = runJob(std::move(call));
  if (!result) return Fail(result.error());
  // A job can end without a bus error and still not succeed, for example with the result failed.
  // That result becomes the message, and the kJobFailed marker lets callers word it differently.
  if (*result != "done") return Fail(Error{*result, ErrorKind::kBus, kJobFailed});
  return {};
}

Status ManagerClient::StopUnit(const std::string& name) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &raw, kBusName, kManagerPath, kManagerInterface, "StopUnit");
  if (r < 0) return Fail("{}", std::strerror(-r));
  MessagePtr call(raw);
  if ((r = sd_bus_message_append(call.get(), "ss", name.c_str(), "replace")) < 0) return Fail("{}", std::strerror(-r));
  auto result = runJob(std::move(call));
  if (!result) return Fail(result.error());
  if (*result != "done") return Fail(Error{*result, ErrorKind::kBus, kJobFailed});
  return {};
}

Status ManagerClient::ResetFailedUnit(const std::string& name) {
  BusError error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus_.get(), kBusName, kManagerPath, kManagerInterface, "ResetFailedUnit",
                                   error.get(), &reply, "s", name.c_str());
  // Done before the check because it is needed on success and does nothing on a null pointer.
  sd_bus_message_unref(reply);
  if (r < 0) return Fail(busError(error, r));
  return {};
}

Result<std::string> ManagerClient::Version() {
  BusError error;
  char* version = nullptr;
  const int r = sd_bus_get_property_string(bus_.get(), kBusName, kManagerPath, kManagerInterface, "Version",
                                           error.get(), &version);
  if (r < 0) return Fail(busError(error, r));
  // sd-bus allocates this string for the caller, so it is copied and then freed.
  std::string out = version;
  free(version);
  return out;
}

}  // namespace kestrane::unitspawn
