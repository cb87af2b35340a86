// limitexec: runs a command with a time-out, a stop time-out and stream files, for systemd
// versions whose units lack RuntimeMaxSec=, TimeoutStopSec= or file: streams.
//
//   limitexec [--timeout S] [--stop-timeout S] [--stdin P] [--stdout P] [--stderr P] -- COMMAND [ARG...]
//
// Exits with the command's status, 124 when the time-out struck; see supervisor.h.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "limitexec/limit_options.h"
#include "limitexec/supervisor.h"

int main(int argc, char** argv) {
  using namespace kestrane::limitexec;
  auto options = ParseLimitOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    fmt::print(stderr, "{}\n", options.error().message);
    return kExitSetupFailed;
  }
  return Supervise(*options);
}
