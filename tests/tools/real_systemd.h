// Test fixture piece: the installed systemd booted as PID 1 of its own namespaces through
// scripts/real-systemd, shared by the tests of one binary and stopped when the binary exits
// (the script also stops it when the binary dies: it watches a pipe held by this process).
// Where the host cannot boot it (not root, no namespaces, not installed) it reports itself
// unavailable so the test can skip or use `unithost --version 252`; with
// KESTRANE_REQUIRE_REAL_SYSTEMD=1 in the environment that counts as a failure. One test thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <optional>

#include "common/child_process.h"

namespace kestrane::testing {

// The path of scripts/real-systemd.
std::string RealSystemdScript();

class RealSystemd {
 public:
  // The instance of this test binary, booted on the first call (30 s at most).
  static RealSystemd& Shared();
  // Boots an instance of its own, for tests of the boot itself.
  static std::unique_ptr<RealSystemd> Boot();
  ~RealSystemd();

  // Booted and its bus answered.
  bool available() const { return pid_ > 0; }
  // The host refused (not root, no namespaces, not installed) and the caller may fall back.
  bool refused() const { return refused_; }
  // Why it is not available: the script's message.
  const std::string& problem() const { return problem_; }

  // systemd's PID as the machine sees it, and the address of its system bus.
  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }
  // The environment a client on the machine needs: DBUS_SYSTEM_BUS_ADDRESS.
  std::vector<std::string> Env() const { return {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}; }
  // `argv` run inside its namespaces, as systemctl and systemd-run need (they talk only to
  // the init they see); run it with this process's environment.
  std::vector<std::string> Inside(const std::vector<std::string>& argv) const;

  // Powers it off and waits until the namespace, its cgroup and state are gone; returns how
  // the script ended.
  ProcessResult Stop();

 private:
  RealSystemd() = default;

  std::optional<ChildProcess> script_;
  pid_t pid_ = 0;
  std::string address_;
  bool refused_ = false;
  std::string problem_;
};

// Skips the current test (or fails it, when the host refuses and KESTRANE_REQUIRE_REAL_SYSTEMD
// is set, or the boot failed) unless `sd` is available.
#define KESTRANE_REQUIRE_REAL_SYSTEMD(sd)                                             \
  do {                                                                                \
    if (!(sd).available()) {                                                          \
      if (!(sd).refused()) FAIL() << "real systemd did not boot: " << (sd).problem(); \
      GTEST_SKIP() << "real systemd is unavailable here: " << (sd).problem();         \
    }                                                                                 \
  } while (false)

}  // namespace kestrane::testing
