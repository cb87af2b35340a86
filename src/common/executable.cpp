/*
 * Resolves a program word to a path by listing candidates in search order and taking the first
 * that passes the file test. Building the list touches no file.
 */
#include "common/executable.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kestrane::common {

std::vector<std::string> ExecutableCandidates(std::string_view word, std::string_view searchPath) {
  if (word.find('/') != std::string_view::npos) return {std::string(word)};
  std::vector<std::string> out;
  while (!searchPath.empty()) {
    const auto colon = searchPath.find(':');
    // Without a further colon this takes the whole rest. Empty entries are skipped, not read as
    // the current directory: "/a::/b" gives two candidates.
    const std::string_view dir = searchPath.substr(0, colon);
    if (!dir.empty()) out.push_back(std::string(dir) + "/" + std::string(word));
    searchPath = colon == std::string_view::npos ? std::string_view() : searchPath.substr(colon + 1);
  }
  return out;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // Directories can carry execute permission too, hence the regular-file test. stat follows
  // symbolic links, so a link to a program counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> FindExecutable(std::string_view word, std::string_view searchPath) {
  for (const std::string& candidate : ExecutableCandidates(word, searchPath)) {
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

bool IsValidEnvName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kestrane::common
