/*
 * Boots the real systemd through a script and keeps that script as the handle on it. Boot reads
 * one line with a PID and a bus address; pid_ is set when both parse, and that alone makes the
 * instance available. Otherwise Boot stops the script and turns its exit status and error text
 * into refused_ and problem_. Inside depends on pid_, which Stop sets back to 0.
 */
#include "tools/real_systemd.h"

#include <signal.h>

#include <cstdlib>
#include <sstream>

namespace kestrane::testing {
namespace {

// scripts/real-systemd's exit statuses for a host that cannot boot it.
bool HostRefused(int exitCode) { return exitCode == 3 || exitCode == 4 || exitCode == 5; }

bool Required() {
  const char* v = std::getenv("KESTRANE_REQUIRE_REAL_SYSTEMD");
  return v != nullptr && std::string(v) == "1";
}

}  // namespace

std::string RealSystemdScript() { return std::string(KESTRANE_SOURCE_DIR) + "/scripts/real-systemd"; }

RealSystemd& RealSystemd::Shared() {
  // A failed boot is kept as well: later callers see the same problem() and no second attempt is
  // made.
  static const std::unique_ptr<RealSystemd> shared = Boot();
  return *shared;
}

std::unique_ptr<RealSystemd> RealSystemd::Boot() {
  std::unique_ptr<RealSystemd> sd(new RealSystemd);
  auto script =
      ChildProcess::Start({"/bin/bash", RealSystemdScript(), "start", "--until-stdin-closes"}, {.holdInput = true});
  if (!script) {
    sd->problem_ = "cannot run scripts/real-systemd: " + script.error().message;
    return sd;
  }
  sd->script_.emplace(std::move(*script));
  const auto line = sd->script_->ReadLine(std::chrono::seconds(40));
  std::istringstream fields(line.value_or(""));
  pid_t pid = 0;
  std::string address;
  if (fields >> pid >> address && pid > 0 && address.starts_with("unix:path=")) {
    sd->pid_ = pid;
    sd->address_ = address;
    return sd;
  }
  const ProcessResult ended = sd->Stop();
  // Status 3 gives refused, so tests may skip; status 1, or 3 with the variable set to "1", leaves
  // it false and counts as a failed boot.
  sd->refused_ = HostRefused(ended.exitCode) && !Required();
  sd->problem_ = ended.err.empty() ? "scripts/real-systemd printed no address" : ended.err;
  while (!sd->problem_.empty() && sd->problem_.back() == '\n') sd->problem_.pop_back();
  return sd;
}

RealSystemd::~RealSystemd() {
  if (script_) Stop();
}

std::vector<std::string> RealSystemd::Inside(const std::vector<std::string>& argv) const {
  // Enters the mount, PID and cgroup namespaces of pid_, which must be above 0. The bus address is
  // dropped from the environment so that a client finds the bus of the init it sees there.
  std::vector<std::string> out{"/usr/bin/nsenter", "-t", std::to_string(pid_),     "-m", "-p", "-C", "--",
                               "/usr/bin/env",     "-u", "DBUS_SYSTEM_BUS_ADDRESS"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

ProcessResult RealSystemd::Stop() {
  if (!script_) return ProcessResult{};
  script_->Signal(SIGTERM);
  ProcessResult result = script_->Wait(std::chrono::seconds(60));
  script_.reset();
  pid_ = 0;
  return result;
}

}  // namespace kestrane::testing
