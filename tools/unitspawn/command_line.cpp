/*
 * Turns argument words into one request variant, or an error whose text can be printed. A first
 * word of version, cleanup or stop picks a fixed form; everything else goes to the run parser,
 * which consumes options until the command begins and has each -p value turned into typed bus
 * properties. Executable lookup is a separate step that parsing does not perform, so a parsed
 * command still holds its words as typed.
 */
#include "unitspawn/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/executable.h"
#include "systemd/time_span.h"
#include "systemd/unit_name.h"

namespace kestrane::unitspawn {
namespace {

// The destination is encoded in the property name, not in the value: StandardOutput with
// append:/tmp/log becomes StandardOutputFileToAppend with /tmp/log. A value without a known prefix
// goes through unchanged.
Result<std::vector<BusProperty>> parseStream(std::string_view name, std::string_view value) {
  const std::string prefix(name);
  if (value.starts_with("file:")) return std::vector<BusProperty>{{prefix + "File", std::string(value.substr(5))}};
  if (value.starts_with("append:"))
    return std::vector<BusProperty>{{prefix + "FileToAppend", std::string(value.substr(7))}};
  if (value.starts_with("truncate:"))
    return std::vector<BusProperty>{{prefix + "FileToTruncate", std::string(value.substr(9))}};
  return std::vector<BusProperty>{{prefix, std::string(value)}};
}

// "--name=value", "--name value", "-p value" and "-pvalue": returns the value, advancing `i`
// past a separate value word.
Result<std::string> optionValue(const std::vector<std::string>& args, std::size_t& i, std::string_view arg,
                                std::string_view name) {
  // Text after the option name is the value, less one equals sign: --unit=web and -uweb both give
  // web, and --unit= gives an empty string. Only a word equal to the name takes the next argument,
  // and moving i then stops the caller's loop from reading that argument as an option.
  if (arg.size() > name.size()) return std::string(arg.substr(name.size() + (arg[name.size()] == '=' ? 1 : 0)));
  if (i + 1 >= args.size()) return Fail("unitspawn: option '{}' requires an argument", name);
  return args[++i];
}

// A bare NAME takes its value from this process's environment, or becomes NAME= when it is unset
// there.
void setEnv(std::vector<std::string>& env, std::string assignment) {
  if (assignment.find('=') == std::string::npos) {
    const char* value = std::getenv(assignment.c_str());
    assignment += "=";
    if (value) assignment += value;
  }
  // The key keeps its equals sign, so that setting A cannot replace an entry for AB.
  const std::string_view name = std::string_view(assignment).substr(0, assignment.find('=') + 1);
  for (std::string& existing : env) {
    if (existing.starts_with(name)) {
      existing = assignment;
      return;
    }
  }
  env.push_back(std::move(assignment));
}

Result<Request> parseRun(const std::vector<std::string>& args) {
  RunRequest run;
  std::size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg == "--") {
      i++;
      break;
    }
    if (arg.empty() || arg[0] != '-' || arg == "-") break;  // the command starts here
    // Long options take "=value" or a separate word; flags take neither.
    const auto matches = [&](std::string_view name) {
      // A long name needs an equals sign after it, so --unitx does not match --unit; a short name
      // matches as a bare prefix, so -pX=1 matches -p.
      return arg == name || (name.starts_with("--") && arg.starts_with(std::string(name) + "=")) ||
             (!name.starts_with("--") && arg.starts_with(name));
    };
    if (arg == "--remain-after-exit" || arg == "-r") {
      run.remainAfterExit = true;
    } else if (arg == "--quiet" || arg == "-q") {
      run.quiet = true;
    } else if (matches("--unit") || matches("-u")) {
      auto value = optionValue(args, i, arg, arg.starts_with("--") ? "--unit" : "-u");
      if (!value) return Fail(value.error());
      run.unitName = systemd::MangleServiceName(*value);
    } else if (matches("--description")) {
      auto value = optionValue(args, i, arg, "--description");
      if (!value) return Fail(value.error());
      run.description = *value;
    } else if (matches("--uid")) {
      auto value = optionValue(args, i, arg, "--uid");
      if (!value) return Fail(value.error());
      run.user = *value;
    } else if (matches("--setenv") || matches("-E")) {
      auto value = optionValue(args, i, arg, arg.starts_with("--") ? "--setenv" : "-E");
      if (!value) return Fail(value.error());
      setEnv(run.environment, *value);
    } else if (matches("--property") || matches("-p")) {
      auto value = optionValue(args, i, arg, arg.starts_with("--") ? "--property" : "-p");
      if (!value) return Fail(value.error());
      auto properties = ParseAssignment(*value);
      if (!properties) return Fail(properties.error());
      run.properties.insert(run.properties.end(), properties->begin(), properties->end());
    } else {
      return Fail("unitspawn: unrecognized option '{}'", arg);
    }
  }
  // Here i is at the first command word, past any --; with options only it equals args.size(),
  // which leaves the command empty and fails below. Later code relies on at least one word when it
  // calls front().
  run.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (run.command.empty()) return Fail("Command line to execute required.");
  return run;
}

}  // namespace

Result<std::vector<BusProperty>> ParseAssignment(const std::string& assignment) {
  // Splits at the first equals sign, so the value may contain more of them.
  const auto eq = assignment.find('=');
  if (eq == std::string::npos) return Fail("Not an assignment: {}", assignment);
  const std::string name = assignment.substr(0, eq);
  const std::string value = assignment.substr(eq + 1);
  if (name == "RuntimeMaxSec" || name == "TimeoutStopSec") {
    auto usec = systemd::ParseTimeSpanUsec(value);
    if (!usec) return Fail("Failed to parse {}: {}", assignment, usec.error());
    return std::vector<BusProperty>{{name == "RuntimeMaxSec" ? "RuntimeMaxUSec" : "TimeoutStopUSec", *usec}};
  }
  if (name == "StandardInput" || name == "StandardOutput" || name == "StandardError") return parseStream(name, value);
  if (name == "EnvironmentFile") {
    BusProperty::EnvironmentFiles files;
    // -/etc/app.env gives the path /etc/app.env with true; an empty value still sends the
    // property, with an empty array.
    if (!value.empty()) files.emplace_back(value.starts_with('-') ? value.substr(1) : value, value.starts_with('-'));
    return std::vector<BusProperty>{{"EnvironmentFiles", std::move(files)}};
  }
  return Fail("Unknown assignment: {}", assignment);
}

Result<std::string> FindExecutable(const std::string& word, const std::string& searchPath) {
  std::string resolved = word;
  if (word.find('/') != std::string::npos && !word.starts_with('/')) {
    // Normalises by text alone: with /srv as current directory, ./bin/../tool gives /srv/tool.
    resolved = (std::filesystem::current_path() / word).lexically_normal().string();
  }
  if (auto found = common::FindExecutable(resolved, searchPath)) return *found;
  return Fail("Failed to find executable {}: No such file or directory", word);
}

Result<Request> ParseCommandLine(const std::vector<std::string>& args) {
  // These words are recognised only in first place, so a program named stop can still be run as --
  // stop.
  if (!args.empty() && (args[0] == "version" || args[0] == "cleanup" || args[0] == "stop")) {
    if (args[0] == "version") {
      if (args.size() != 1) return Fail("Usage: unitspawn version");
      return VersionRequest{};
    }
    if (args.size() != 2 || args[1].empty()) return Fail("Usage: unitspawn {} NAME", args[0]);
    const std::string name = systemd::MangleServiceName(args[1]);
    if (args[0] == "cleanup") return CleanupRequest{name};
    return StopRequest{name};
  }
  return parseRun(args);
}

}  // namespace kestrane::unitspawn
