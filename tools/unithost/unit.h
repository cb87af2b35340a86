// The record of one unit held by the stand-in manager: what StartTransientUnit set, and the
// state of its main process as the Unit and Service interfaces report it. Owned by Manager;
// touched only on the manager's event-loop thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "systemd/handles.h"
#include "systemd/time_span.h"

namespace kestrane::unithost {

class Manager;

// The service sub-states the stand-in goes through; each maps to one ActiveState.
enum class SubState { Dead, Running, Exited, StopSigterm, StopSigkill, Failed };

std::string_view SubStateName(SubState state);
std::string_view ActiveStateName(SubState state);

// Where a standard stream goes. Journal means unithost's own standard error, Inherit (for
// standard error) the same place as standard output.
enum class StreamKind { Inherit, Journal, Null, File, Append, Truncate };

struct StreamSetting {
  StreamKind kind;
  std::string path;  // for File, Append, Truncate
};

struct ExecCommand {
  std::string path;
  std::vector<std::string> argv;
  bool ignoreFailure = false;
};

struct EnvironmentFile {
  std::string path;
  bool ignoreMissing = false;
};

// The transient unit's settings, defaulted as systemd defaults a service.
struct UnitSettings {
  std::string description;
  bool remainAfterExit = false;
  std::string user;
  std::vector<std::string> environment;
  std::vector<EnvironmentFile> environmentFiles;
  std::vector<ExecCommand> execStart;
  std::uint64_t runtimeMaxUsec = systemd::kInfinityUsec;
  std::uint64_t timeoutStopUsec = 90'000'000;
  std::string stdinFile;  // empty: /dev/null
  StreamSetting stdoutSetting{StreamKind::Journal, {}};
  StreamSetting stderrSetting{StreamKind::Inherit, {}};
};

struct Unit {
  Manager* owner = nullptr;  // for timer callbacks
  std::string name;
  std::string objectPath;
  bool loaded = true;  // false for the not-found answer about a name with no unit
  UnitSettings settings;

  SubState state = SubState::Dead;
  std::string result = "success";
  std::int32_t execMainCode = 0;  // 0 not exited, 1 exited, 2 killed, 3 dumped core
  std::int32_t execMainStatus = 0;
  std::uint32_t execMainPid = 0;
  std::uint32_t mainPid = 0;  // 0 once the main process has been reaped
  std::uint64_t execMainStartRealtime = 0, execMainStartMonotonic = 0;
  std::uint64_t execMainExitRealtime = 0, execMainExitMonotonic = 0;
  std::uint64_t stateChangeRealtime = 0, stateChangeMonotonic = 0;

  pid_t processGroup = 0;  // the main process's session and group: the unit's processes
  systemd::EventSourcePtr runtimeTimer;
  systemd::EventSourcePtr stopTimer;
  std::vector<std::uint32_t> pendingStopJobs;

  // Sets Result unless an earlier failure already set it: the first failure sticks.
  void setResultIfSuccess(std::string failure) {
    if (result == "success") result = std::move(failure);
  }
};

}  // namespace kestrane::unithost
