#include "scheduler/process_scan.h"

#include <limits>
#include <string>
#include <system_error>

#include "common/file_content.h"
#include "common/text.h"

namespace kestrane::scheduler {

namespace {

bool holdsArguments(std::string_view line, std::string_view flag, std::string_view value, std::string_view alsoNamed) {
  std::string_view previous;
  bool flagged = false;
  bool named = false;
  for (std::size_t at = 0; at < line.size();) {
    std::size_t end = line.find('\0', at);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view word = line.substr(at, end - at);
    flagged = flagged || (previous == flag && word == value);
    named = named || word.find(alsoNamed) != std::string_view::npos;
    previous = word;
    at = end + 1;
  }
  return flagged && named;
}

}  // namespace

std::vector<pid_t> ProcessesWithArguments(const std::filesystem::path& table, std::string_view flag,
                                          std::string_view value, std::string_view alsoNamed) {
  std::vector<pid_t> found;
  // No call here may throw: the scan runs in the service's start-up, and an exception would end
  // the service. The error_code forms are used throughout, and the command line is read without
  // a stream, whose read of a process that ended meanwhile (ESRCH) throws.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(table, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto id = common::ParseInt64(name);
    if (!id || id->clamped || id->value > std::numeric_limits<pid_t>::max()) continue;
    auto line = common::ReadWholeFile((it->path() / "cmdline").string());
    if (!line) continue;  // ended meanwhile
    if (holdsArguments(*line, flag, value, alsoNamed)) found.push_back(static_cast<pid_t>(id->value));
  }
  return found;
}

}  // namespace kestrane::scheduler
