// The starter's side of systemd's Manager API: start a transient service and wait for its
// start job, stop a unit and wait for the job, reset a failed unit, read the Version property.
// Works against systemd itself and against unithost. One connection, used by one thread.
#pragma once

#include <string>

#include "common/error.h"
#include "systemd/handles.h"
#include "systemd/names.h"
#include "unitspawn/command_line.h"

namespace kestrane::unitspawn {

// Outcomes that callers treat differently, told apart by the error's bus name: the manager's
// answer for a unit that is not loaded, and a job that ended other than "done" (not a D-Bus
// error name: the marker this client sets).
inline constexpr const char* kNoSuchUnit = systemd::kErrorNoSuchUnit;
inline constexpr char kJobFailed[] = "JobFailed";

class ManagerClient {
 public:
  // Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS or the standard socket).
  [[nodiscard]] static Result<ManagerClient> Connect();

  // StartTransientUnit(name, "fail", properties, []) and the wait for its JobRemoved. Error
  // texts: the bus error's message, or, with bus name kJobFailed, the job's result.
  [[nodiscard]] Status StartService(const RunRequest& request);
  // StopUnit(name, "replace") and the wait for its job; bus name kNoSuchUnit when not loaded.
  [[nodiscard]] Status StopUnit(const std::string& name);
  // ResetFailedUnit(name); bus name kNoSuchUnit when not loaded.
  [[nodiscard]] Status ResetFailedUnit(const std::string& name);
  [[nodiscard]] Result<std::string> Version();

 private:
  explicit ManagerClient(systemd::BusPtr bus) : bus_(std::move(bus)) {}
  // Runs a job method built by `call` and waits for the job's JobRemoved; returns its result.
  [[nodiscard]] Result<std::string> runJob(systemd::MessagePtr call);

  systemd::BusPtr bus_;
};

}  // namespace kestrane::unitspawn
