// unitspawn: starts, stops and unloads systemd transient service units and reports
// systemd's version, over systemd's Manager D-Bus API.
//
//   unitspawn version
//   unitspawn cleanup NAME     stop (if running) and unload; success also when NAME is gone
//   unitspawn stop NAME        stop and wait until stopped
//   unitspawn [--remain-after-exit] [--quiet] [--unit NAME] [--description TEXT] [--uid USER]
//             [--setenv NAME=VALUE]... [-p Property=Value]... COMMAND [ARG...]
//
// Exit status 0 on success; 1 with one line on standard error otherwise. The run form
// returns once the unit's start job is done, that is once its main process was forked.
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/executable.h"
#include "unitspawn/command_line.h"
#include "unitspawn/manager_client.h"

namespace kestrane::unitspawn {
namespace {

int failWith(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  return 1;
}

std::string randomUnitName() {
  unsigned long long value = 0;
  if (::getrandom(&value, sizeof value, 0) != sizeof value) value = static_cast<unsigned long long>(::getpid());
  return fmt::format("run-r{:016x}.service", value);
}

int run(RunRequest request, ManagerClient& client) {
  const char* path = std::getenv("PATH");
  auto executable = FindExecutable(request.command.front(), path ? path : common::kDefaultSearchPath);
  if (!executable) return failWith(executable.error().message);
  request.command.front() = *executable;
  if (request.unitName.empty()) request.unitName = randomUnitName();
  if (request.description.empty()) {
    for (const std::string& word : request.command)
      request.description += (request.description.empty() ? "" : " ") + word;
  }
  if (auto started = client.StartService(request); !started) {
    if (started.error().busName == kJobFailed) {
      return failWith(fmt::format("Job for {} failed with result '{}'.", request.unitName, started.error().message));
    }
    return failWith("Failed to start transient service unit: " + started.error().message);
  }
  if (!request.quiet) fmt::print(stderr, "Running as unit: {}\n", request.unitName);
  return 0;
}

int stop(const std::string& name, ManagerClient& client) {
  auto stopped = client.StopUnit(name);
  if (stopped) return 0;
  if (stopped.error().busName == kJobFailed)
    return failWith(fmt::format("Job for {} failed with result '{}'.", name, stopped.error().message));
  return failWith(fmt::format("Failed to stop {}: {}", name, stopped.error().message));
}

// Stop, then reset the failed state, which unloads the unit; "not loaded" at either step
// means the unit is already gone.
int cleanup(const std::string& name, ManagerClient& client) {
  if (auto stopped = client.StopUnit(name); !stopped && stopped.error().busName != kNoSuchUnit) {
    if (stopped.error().busName == kJobFailed) {
      return failWith(fmt::format("Job for {} failed with result '{}'.", name, stopped.error().message));
    }
    return failWith(fmt::format("Failed to stop {}: {}", name, stopped.error().message));
  }
  if (auto reset = client.ResetFailedUnit(name); !reset && reset.error().busName != kNoSuchUnit) {
    return failWith(fmt::format("Failed to reset failed state of unit {}: {}", name, reset.error().message));
  }
  return 0;
}

int version(ManagerClient& client) {
  auto text = client.Version();
  if (!text) return failWith("Failed to get the systemd version: " + text.error().message);
  std::size_t digits = 0;
  while (digits < text->size() && (*text)[digits] >= '0' && (*text)[digits] <= '9') digits++;
  if (digits == 0) return failWith(fmt::format("Cannot read a version number from '{}'.", *text));
  fmt::print("{}\n", text->substr(0, digits));
  return 0;
}

}  // namespace
}  // namespace kestrane::unitspawn

int main(int argc, char** argv) {
  using namespace kestrane::unitspawn;
  auto request = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!request) return failWith(request.error().message);
  auto client = ManagerClient::Connect();
  if (!client) return failWith(client.error().message);
  return std::visit(
      [&](auto& r) -> int {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, RunRequest>) {
          return run(std::move(r), *client);
        } else if constexpr (std::is_same_v<T, VersionRequest>) {
          return version(*client);
        } else if constexpr (std::is_same_v<T, CleanupRequest>) {
          return cleanup(r.unitName, *client);
        } else {
          return stop(r.unitName, *client);
        }
      },
      *request);
}
