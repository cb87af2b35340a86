// The starter's command line: the forms "version", "cleanup NAME", "stop NAME" and the run
// form (systemd-run's options --unit, --description, --remain-after-exit, --quiet, --uid,
// --setenv and -p Property=Value, then the command words), turned into what goes on the bus.
// Used by unitspawn's main; pure apart from reading the process environment; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace kestrane::unitspawn {

// One (sv) entry of StartTransientUnit's property array.
struct BusProperty {
  using EnvironmentFiles = std::vector<std::pair<std::string, bool>>;  // a(sb): path, may be missing
  std::string name;
  std::variant<std::string, std::uint64_t, bool, EnvironmentFiles> value;

  bool operator==(const BusProperty&) const = default;
};

struct RunRequest {
  std::string unitName;  // mangled, with its type suffix; empty: pick one
  std::string description;
  bool remainAfterExit = false;
  bool quiet = false;
  std::string user;
  std::vector<std::string> environment;  // NAME=VALUE, a later NAME replacing an earlier one
  std::vector<BusProperty> properties;   // from -p, in command-line order
  std::vector<std::string> command;
};

struct VersionRequest {};
struct CleanupRequest {
  std::string unitName;
};
struct StopRequest {
  std::string unitName;
};

using Request = std::variant<RunRequest, VersionRequest, CleanupRequest, StopRequest>;

// Parses the arguments after the program name. Errors carry the text to print.
[[nodiscard]] Result<Request> ParseCommandLine(const std::vector<std::string>& args);

// Turns one -p assignment into its bus properties: RuntimeMaxSec, TimeoutStopSec (time
// spans), StandardInput/StandardOutput/StandardError (file:, append:, truncate: or a plain
// type), EnvironmentFile ("-" prefix: may be missing; empty: reset).
[[nodiscard]] Result<std::vector<BusProperty>> ParseAssignment(const std::string& assignment);

// The absolute path of a command word: one with "/" made absolute, others looked up in
// `searchPath` (colon-separated directories) as an executable regular file.
[[nodiscard]] Result<std::string> FindExecutable(const std::string& word, const std::string& searchPath);

}  // namespace kestrane::unitspawn
