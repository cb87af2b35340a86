// Environment handling as systemd does it for a service: validity of names and assignments,
// the environment-file syntax, merging lists where the last assignment of a name wins, and
// "$" expansion of a command's argument vector. Used by unithost and the tests. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::systemd {

// Letters, digits and "_", not starting with a digit, not empty.
bool IsValidEnvName(std::string_view name);
// "NAME=value" with a valid name and a value of valid UTF-8 without control characters
// other than tab and line feed.
bool IsValidEnvAssignment(std::string_view assignment);

// Reads an environment file: one NAME=VALUE per line; blank lines, lines without "=" and
// lines starting with "#" or ";" are skipped. Blanks around names and unquoted values are
// dropped; a value may be (or contain) single-quoted text (taken verbatim, may span lines)
// and double-quoted text (backslash keeps a following `"`, `\`, "`" or "$", drops a line
// feed, and is kept with any other character); outside quotes a backslash keeps the next
// character and a backslash at the end of a line joins the next line. Assignments that are
// not valid are dropped. Returns the assignments in file order.
std::vector<std::string> ParseEnvironmentFile(std::string_view content);

// Sets each assignment of `updates` in `env`, replacing an earlier one of the same name.
void MergeEnvironment(std::vector<std::string>& env, const std::vector<std::string>& updates);

// The value of `name` in `env` (a view into it), or nothing when it is not set.
std::optional<std::string_view> FindEnv(const std::vector<std::string>& env, std::string_view name);

// Expands one argument vector against `env`:
// - a word starting with "$" whose second character is neither "{" nor "$" is replaced by
//   the words of that variable's value (split at blanks, quotes group and are removed);
//   an unset or empty variable removes the word;
// - elsewhere "${NAME}" becomes the exact value (empty when unset), "$$" becomes "$", and
//   any other "$" stays as it is.
std::vector<std::string> ExpandArgv(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace kestrane::systemd
