// The executor's seams to the operating system: the unitspawn runner, systemd's property
// reads over D-Bus, and the clock with the loops' pauses. Abstract so the executor can be
// tested against recording fakes; the real ones are ToolProcessRunner, SystemdBus and
// SystemClock. Every implementation may be called from any thread.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "common/time.h"
#include "scheduler/unit_state.h"

namespace kestrane::scheduler {

// How one run of unitspawn ended.
struct ToolRun {
  // Nothing for exit status 0; else "exit status N", or why the tool did not run or finish.
  std::optional<Error> error;
  // The tool ran and exited with a non-zero status (so `err` is its own text).
  bool exitedNonZero = false;
  std::string out;  // captured only when asked for
  std::string err;
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs unitspawn with `args`: no standard input, standard error captured, standard output
  // captured when `captureStdout`, else discarded.
  virtual ToolRun Run(const std::vector<std::string>& args, bool captureStdout) = 0;
  // Waits, `bound` at most, until no run that starts `unitName` with its output to
  // `stdoutPath` is left from an earlier run of the service (a tool outlives a service killed
  // while it waited for it); false when one still runs then. Nothing to wait for by default.
  virtual bool WaitForOrphanedStarts(const std::string& unitName, const std::string& stdoutPath,
                                     common::Duration bound) {
    (void)unitName;
    (void)stdoutPath;
    (void)bound;
    return true;
  }
};

class UnitBus {
 public:
  virtual ~UnitBus() = default;
  // Properties.GetAll of the unit's object with an empty interface name. A connection that is
  // gone for good fails with ErrorKind::kBusClosed.
  virtual Result<UnitProperties> GetAll(const std::string& unitName) = 0;
  // The names of every unit systemd has loaded (Manager.ListUnits).
  virtual Result<std::vector<std::string>> ListUnitNames() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual common::SysTime Now() = 0;
  // Pauses a loop for `d`; returns false at once when `stop` is requested.
  virtual bool Sleep(common::Duration d, std::stop_token stop) = 0;
};

// The wall clock; Sleep waits on a condition that a stop request ends.
class SystemClock : public Clock {
 public:
  common::SysTime Now() override;
  bool Sleep(common::Duration d, std::stop_token stop) override;
};

}  // namespace kestrane::scheduler
