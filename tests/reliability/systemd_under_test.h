// The systemd the reliability tests run the service against, with the faults they inject:
// real systemd booted in its own namespaces where the host allows it, else the stand-in
// unithost on a private bus (with KESTRANE_REQUIRE_REAL_SYSTEMD=1 an unavailable real systemd
// is a test failure). Kills its bus daemon or systemd itself and brings them back as the
// machine's service manager would. One test thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tools/private_bus.h"
#include "tools/real_systemd.h"

namespace kestrane::testing {

class SystemdUnderTest {
 public:
  enum class Kind { kReal, kStandIn };

  // The test binary's shared real systemd (never faulted), or a stand-in of its own.
  static std::unique_ptr<SystemdUnderTest> Shared();
  // An instance of its own of `kind`; nothing (and the test skipped or failed, see
  // KESTRANE_REQUIRE_REAL_SYSTEMD) when real systemd is unavailable here.
  static std::unique_ptr<SystemdUnderTest> Own(Kind kind);
  ~SystemdUnderTest();

  bool real() const { return kind_ == Kind::kReal; }
  const std::string& address() const { return address_; }

  // SIGKILL to the bus daemon (real: the dbus-daemon inside systemd's namespaces; stand-in:
  // the private bus's, whose script then stops unithost and its units). False when not found.
  bool KillBusDaemon();
  // SIGKILL to systemd (real: PID 1 of its namespaces, which takes its units and its bus with
  // it; stand-in: unithost, whose script then stops the bus; its unit processes are killed).
  bool KillSystemd();
  // How many units whose names match `pattern` systemd has loaded; nothing when it does not
  // answer.
  std::optional<int> LoadedUnits(const std::string& pattern) const;
  // LoadedUnits once it reads 0, or after `deadline` (a completion unloads its unit just after
  // recording the final status).
  std::optional<int> LoadedUnitsOnceNone(const std::string& pattern, std::chrono::milliseconds deadline) const;

  // Brings bus and systemd back after a kill and waits until systemd answers on the bus; the
  // address may change (a new boot or private bus).
  bool Restore();

 private:
  SystemdUnderTest() = default;
  // Gives `sd` a private bus with the stand-in; null (and a test failure) when it cannot start.
  static std::unique_ptr<SystemdUnderTest> WithStandIn(std::unique_ptr<SystemdUnderTest> sd);

  Kind kind_ = Kind::kStandIn;
  RealSystemd* real_ = nullptr;  // the shared instance, or ownReal_
  std::unique_ptr<RealSystemd> ownReal_;
  std::unique_ptr<PrivateBus> standIn_;
  std::string address_;
  bool systemdKilled_ = false;
};

}  // namespace kestrane::testing
