// The executor's hold on systemd: runs unitspawn (start, stop, unload, version), reads a unit's
// properties over the published bus, and ends the process when the bus is lost. Used by the
// launcher, the completion check, the stop, start-up recovery and the loops. Any thread; the
// version and the fatal hook are set before the threads that read them start.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "scheduler/platform.h"

namespace kestrane::scheduler {

class UnitControl {
 public:
  // The runner must outlive this object.
  explicit UnitControl(ToolRunner& tools);
  UnitControl(const UnitControl&) = delete;
  UnitControl& operator=(const UnitControl&) = delete;

  // Runs unitspawn with `args`; its error carries the tool's own text when it gave one.
  [[nodiscard]] Status systemdRun(const std::vector<std::string>& args);
  [[nodiscard]] Status cleanupUnit(const std::string& unitName);
  // systemd's major version by unitspawn, logged; 0 (and the failure logged) when unknown.
  int fetchSystemdVersion();
  // The unit's properties over the published bus; fails when one of `wanted` is missing. A
  // closed connection ends the process (setFatal) besides failing.
  [[nodiscard]] Result<UnitProperties> fetchUnitProperties(const std::string& unitName,
                                                           const std::vector<std::string>& wanted);
  // The end of the process on a lost bus: "kestrane exits to restart due to dbus error: ...".
  void busLost(const Error& error);

  int systemdVersion() const { return systemdVersion_; }
  void setSystemdVersion(int version) { systemdVersion_ = version; }
  // The bus property reads go to; nothing before it is published.
  UnitBus* bus() const { return systemd_.load(std::memory_order_acquire); }
  void publishBus(UnitBus* bus) { systemd_.store(bus, std::memory_order_release); }
  // Test seam: what replaces the end of the process when the bus is lost.
  void setFatal(std::function<void(const std::string&)> fatal) { fatal_ = std::move(fatal); }

 private:
  ToolRunner& tools_;
  std::function<void(const std::string&)> fatal_;
  int systemdVersion_ = 0;
  std::atomic<UnitBus*> systemd_{nullptr};
};

}  // namespace kestrane::scheduler
