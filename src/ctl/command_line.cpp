/*
 * Parses arguments in one pass from left to right, looking each option up in the caller's tables,
 * and lays out the same tables as help text. Values gather under the option's long name whichever
 * form was typed, and the first error ends the parse without a partial result.
 */
#include "ctl/command_line.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestrane::ctl {

std::optional<std::string> ParsedArguments::value(std::string_view name) const {
  auto it = options.find(name);
  // A flag is stored with no values, so it gives nullopt here just like an absent option; has()
  // tells the two apart.
  if (it == options.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> ParsedArguments::values(std::string_view name) const {
  auto it = options.find(name);
  return it == options.end() ? std::vector<std::string>{} : it->second;
}

namespace {

const OptionDefinition* findOption(std::span<const std::span<const OptionDefinition>> tables, std::string_view name,
                                   char shortName) {
  for (std::span<const OptionDefinition> table : tables) {
    for (const OptionDefinition& option : table) {
      // A nonzero shortName decides the match alone and name is ignored. The first match wins, so
      // an option in an earlier table hides its namesake in a later one.
      if (shortName != 0 ? option.shortName == shortName : option.name == name) return &option;
    }
  }
  return nullptr;
}

}  // namespace

Result<ParsedArguments> ParseArguments(std::span<const std::string> arguments,
                                       std::span<const std::span<const OptionDefinition>> tables, ParseRules rules) {
  ParsedArguments parsed;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument == "-" || !argument.starts_with('-')) {
      parsed.positionals.push_back(argument);
      if (rules.stopAtFirstPositional) optionsEnded = true;
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    const bool isLong = argument.starts_with("--");
    std::string_view body = std::string_view(argument).substr(isLong ? 2 : 1);
    std::optional<std::string> inlineValue;
    // Only the first "=" splits, so "--env=A=B" gives env the value "A=B". Short forms do not
    // split there: "-n=5" gives "=5".
    if (const std::size_t eq = body.find('='); isLong && eq != std::string_view::npos) {
      inlineValue = std::string(body.substr(eq + 1));
      body = body.substr(0, eq);
    } else if (!isLong && body.size() > 1) {
      inlineValue = std::string(body.substr(1));  // "-n5"
      body = body.substr(0, 1);
    }
    const OptionDefinition* option = findOption(tables, body, isLong ? 0 : body[0]);
    if (option == nullptr) return Fail("unknown option {}", argument);
    // The lookup creates the entry even when no value follows, which is what makes has() true for
    // a flag.
    std::vector<std::string>& values = parsed.options[std::string(option->name)];
    if (option->valueName.empty()) {
      if (inlineValue) return Fail("option --{} takes no value", option->name);
      continue;
    }
    if (inlineValue) {
      values.push_back(*inlineValue);
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken whatever it looks like, so "-n --json" makes "--json" the value
      // of limit.
      values.push_back(arguments[++i]);
    } else {
      return Fail("option --{} needs a value ({})", option->name, option->valueName);
    }
  }
  return parsed;
}

std::string DescribeOptions(std::span<const OptionDefinition> options) {
  std::vector<std::string> forms;
  std::size_t width = 0;
  // The first pass finds the widest form, since padding needs it before any line is written. "-s,
  // --status STATUS" has 19 characters, so "-t, --tag TAG" with 13 gets 6 spaces more.
  for (const OptionDefinition& option : options) {
    std::string form = option.shortName != 0 ? fmt::format("-{}, --{}", option.shortName, option.name)
                                             : fmt::format("    --{}", option.name);
    if (!option.valueName.empty()) form += fmt::format(" {}", option.valueName);
    width = std::max(width, form.size());
    forms.push_back(std::move(form));
  }
  std::string out;
  for (std::size_t i = 0; i < options.size(); ++i) {
    out += fmt::format("  {:<{}}  {}\n", forms[i], width, options[i].help);
  }
  return out;
}

}  // namespace kestrane::ctl
