// Finding programs and naming environment variables the one way Kestrane does it: the
// default search path, the PATH search, and the rule for an environment variable's name.
// Used by the service (task environments), unitspawn and unithost. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::common {

// The search path a service gets when nothing sets PATH (systemd's default).
inline constexpr char kDefaultSearchPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Where `word` may be found: `word` itself when it holds a "/", else "<dir>/<word>" for each
// non-empty directory of `searchPath` (colon-separated), in order.
std::vector<std::string> ExecutableCandidates(std::string_view word, std::string_view searchPath);

// The first candidate that is a regular file this process may execute.
std::optional<std::string> FindExecutable(std::string_view word, std::string_view searchPath);

// True for an executable regular file.
bool IsExecutableFile(const std::string& path);

// Letters, digits and "_", not starting with a digit, not empty.
bool IsValidEnvName(std::string_view name);

}  // namespace kestrane::common
