// Test fixture piece: a private D-Bus daemon with unithost on it, started through
// scripts/private-bus and stopped (both daemons gone, every unit process reaped) on Stop or
// destruction; plus the paths of the built stand-in tools. One test thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/error.h"

namespace kestrane::testing {

// Runs `argv` with `extraEnv` (60 s at most); a failure to start shows as exit code -1 with
// the error's text in `err`.
ProcessResult RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});

// True when no process with this PID exists any more (not even a zombie).
bool ProcessGone(pid_t pid);

// The directory holding unithost, unitspawn and limitexec.
std::string StandInToolsDir();
std::string UnitspawnPath();
std::string LimitexecPath();

// `argv` run in a mount namespace of its own with a private /run holding /run/systemd/system,
// so that systemctl and systemd-run take the manager at $DBUS_SYSTEM_BUS_ADDRESS for the init
// (they talk only to a systemd booted as init). Needs root.
std::vector<std::string> AsIfSystemdWereInit(const std::vector<std::string>& argv);

class PrivateBus {
 public:
  // Starts the bus with unithost reporting `version`; waits (30 s at most) until unithost
  // owns its name.
  static Result<std::unique_ptr<PrivateBus>> Start(const std::string& version = "252");
  ~PrivateBus();

  const std::string& address() const { return address_; }
  // The environment a client of this bus needs: DBUS_SYSTEM_BUS_ADDRESS.
  std::vector<std::string> Env() const { return {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}; }
  // Stops both daemons; returns how the script ended.
  ProcessResult Stop();

 private:
  explicit PrivateBus(ChildProcess script) : script_(std::move(script)) {}

  std::optional<ChildProcess> script_;
  std::string address_;
};

}  // namespace kestrane::testing
