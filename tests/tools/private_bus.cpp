/*
 * Runs tools to their end and keeps a private bus alive for a test. PrivateBus::Start launches the
 * script with its input held open and takes the first line it prints as the bus address. Stop ends
 * the script with SIGTERM, waits for it and lets go of the child, which is how the destructor
 * knows whether anything is left to stop. A start that yields no address goes through Stop too, to
 * collect the script's error text.
 */
#include "tools/private_bus.h"

#include <signal.h>

#include <cerrno>

namespace kestrane::testing {

ProcessResult RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  auto result = RunProcess(argv, {.extraEnv = extraEnv});
  if (!result) return ProcessResult{.err = result.error().message};
  return std::move(*result);
}

// Signal 0 delivers nothing and just checks the PID. EPERM means the process exists under another
// user, so ESRCH alone counts as gone.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) < 0 && errno == ESRCH; }

std::string StandInToolsDir() { return KESTRANE_TOOLS_DIR; }
std::string UnitspawnPath() { return StandInToolsDir() + "/unitspawn"; }
std::string LimitexecPath() { return StandInToolsDir() + "/limitexec"; }

std::vector<std::string> AsIfSystemdWereInit(const std::vector<std::string>& argv) {
  // Private propagation keeps the tmpfs on /run out of the machine's own mounts. "as-if-init"
  // fills $0, so "$@" is exactly `argv`, and exec lets the command's own status reach the caller.
  std::vector<std::string> out{"/usr/bin/unshare",
                               "--mount",
                               "--propagation",
                               "private",
                               "--",
                               "/bin/sh",
                               "-c",
                               "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && exec \"$@\"",
                               "as-if-init"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<std::unique_ptr<PrivateBus>> PrivateBus::Start(const std::string& version) {
  auto script = ChildProcess::Start({"/bin/bash", std::string(KESTRANE_SOURCE_DIR) + "/scripts/private-bus", "--tools",
                                     StandInToolsDir(), "--version", version, "--until-stdin-closes"},
                                    {.holdInput = true});
  if (!script) return Fail("cannot run scripts/private-bus: {}", script.error().message);
  std::unique_ptr<PrivateBus> bus(new PrivateBus(std::move(*script)));
  auto address = bus->script_->ReadLine(std::chrono::seconds(30));
  if (!address || address->empty()) {
    const ProcessResult ended = bus->Stop();
    return Fail("scripts/private-bus printed no address: {}", ended.err);
  }
  bus->address_ = *address;
  return bus;
}

PrivateBus::~PrivateBus() {
  if (script_) Stop();
}

ProcessResult PrivateBus::Stop() {
  // Needs a script still held, so it can run once per bus.
  script_->Signal(SIGTERM);
  ProcessResult result = script_->Wait(std::chrono::seconds(60));
  script_.reset();
  return result;
}

}  // namespace kestrane::testing
