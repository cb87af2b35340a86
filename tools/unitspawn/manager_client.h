// The starter's side of systemd's Manager API: start a transient service and wait for its
// start job, stop a unit and wait for the job, reset a failed unit, read the Version property.
// Works against systemd itself and against unithost. One connection, used by one thread.
#pragma once

#include <string>

#include "common/error.h"
#include "systemd/handles.h"
#include "unitspawn/command_line.h"

namespace kestrane::unitspawn {

// Error types of the results below, for callers that treat some outcomes differently.
inline constexpr char kNoSuchUnit[] = "NoSuchUnit";
inline constexpr char kJobFailed[] = "JobFailed";

class ManagerClient {
 public:
  // Connects to the system bus ($DBUS_SYSTEM_BUS_ADDRESS or the standard socket).
  static Result<ManagerClient> Connect();

  // StartTransientUnit(name, "fail", properties, []) and the wait for its JobRemoved. Error
  // texts: the bus error's message, or, with type kJobFailed, the job's result.
  Status StartService(const RunRequest& request);
  // StopUnit(name, "replace") and the wait for its job; type kNoSuchUnit when not loaded.
  Status StopUnit(const std::string& name);
  // ResetFailedUnit(name); type kNoSuchUnit when not loaded.
  Status ResetFailedUnit(const std::string& name);
  Result<std::string> Version();

 private:
  explicit ManagerClient(systemd::BusPtr bus) : bus_(std::move(bus)) {}
  // Runs a job method built by `call` and waits for the job's JobRemoved; returns its result.
  Result<std::string> runJob(systemd::MessagePtr call);

  systemd::BusPtr bus_;
};

}  // namespace kestrane::unitspawn
