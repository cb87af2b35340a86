// The command-line parser of kestranectl: options declared as a table ({name, short name,
// value name, help}), long forms "--name VALUE" and "--name=VALUE", short forms "-x VALUE",
// flags without a value, "--" ending the options, and the option part of the usage texts.
// Pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrane::ctl {

struct OptionDefinition {
  std::string_view name;       // the long form without its dashes
  char shortName = 0;          // 0: none
  std::string_view valueName;  // empty: a flag without a value
  std::string_view help;
};

struct ParsedArguments {
  std::map<std::string, std::vector<std::string>, std::less<>> options;  // by long name, values in order
  std::vector<std::string> positionals;

  bool has(std::string_view name) const { return options.contains(name); }
  // The last value given for `name`.
  std::optional<std::string> value(std::string_view name) const;
  // Every value given for `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
};

struct ParseRules {
  // Everything from the first positional argument on is positional (a command and its own
  // options, as for submit).
  bool stopAtFirstPositional = false;
};

// Parses `arguments` against the options of every table in `tables`. A flag given a value
// ("--json=x"), an option without its value and an unknown option are errors whose text names
// the option.
[[nodiscard]] Result<ParsedArguments> ParseArguments(std::span<const std::string> arguments,
                                                     std::span<const std::span<const OptionDefinition>> tables,
                                                     ParseRules rules = {});

// One line per option: "  -s, --status STATUS   help", the help column aligned.
std::string DescribeOptions(std::span<const OptionDefinition> options);

}  // namespace kestrane::ctl
