// The service's command line: the six options, their parsing (one or two leading dashes, the
// value after '=' or as the next argument, parsing stops at the first non-option or after
// "--") and the usage text. Used by main at start-up only.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::args {

struct Options {
  std::string logLevel = "INFO";
  std::string logPath = "/var/log/orvex/kestrane.log";
  std::string dataDir = "/var/lib/orvex/kestrane";
  std::string socketPath = "/run/orvex-kestrane/api.sock";
  std::string configPath = "/usr/local/lumo/admin/conf/kestrane.yml";
  bool debugMode = false;

  // Names of the options present on the command line.
  std::set<std::string> present;

  // True when -verbosity or -v was given, whatever its value.
  bool isLogLevelSet() const { return present.contains("verbosity") || present.contains("v"); }
};

struct ParseResult {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  // For Outcome::Error: the parser's one-line message, e.g. "flag provided but not defined: -x".
  std::string error;
};

// Parses the arguments that follow the program name.
ParseResult Parse(const std::vector<std::string>& arguments);

// "Usage: <program> [OPTIONS]\n\nOptions:\n" followed by one entry per option, alphabetically.
std::string Usage(std::string_view program);

}  // namespace kestrane::args
