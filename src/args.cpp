/*
 * Turns the argument list into Options by way of one table, whose rows pair an option's name with
 * a pointer to the Options member it fills. Parse looks each name up there and stores through that
 * pointer, while Usage walks the same rows, so a new row reaches both. Bad input comes back in the
 * ParseResult as a message.
 */
#include "args.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace kestrane::args {
namespace {

// Each row sets exactly one of text and flag. Parse treats a non-null flag as a boolean option and
// otherwise stores through text without another check.
struct OptionDefinition {
  const char* name;
  const char* help;
  std::string Options::*text;  // null for the boolean option
  bool Options::*flag;
};

constexpr const char* kLevelHelp = "logging level (DEBUG, INFO, WARNING, or ERROR)";

// Kept in alphabetical order of the names: the usage text lists them so.
const std::array<OptionDefinition, 7> kOptions = {{
    {"config", "config file path", &Options::configPath, nullptr},
    {"data", "data directory path", &Options::dataDir, nullptr},
    {"debug", "run in debug mode", nullptr, &Options::debugMode},
    {"log", "log path or \"stderr\"", &Options::logPath, nullptr},
    {"socket", "unix domain socket file path", &Options::socketPath, nullptr},
    {"v", kLevelHelp, &Options::logLevel, nullptr},
    {"verbosity", kLevelHelp, &Options::logLevel, nullptr},
}};

const OptionDefinition* find(std::string_view name) {
  auto it = std::find_if(kOptions.begin(), kOptions.end(), [&](const OptionDefinition& o) { return name == o.name; });
  return it == kOptions.end() ? nullptr : &*it;
}

// The return value tells whether the text was understood, and the boolean itself goes to out.
// Other spellings, such as "yes" or "tRUE", return false and leave out unchanged.
bool parseBool(std::string_view text, bool& out) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) return out = true, true;
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return out = false, true;
  return false;
}

}  // namespace

// An option given twice keeps its last value; -v and -verbosity fill the same member, so the later
// of the two wins.
ParseResult Parse(const std::vector<std::string>& arguments) {
  ParseResult result;
  auto fail = [&](std::string message) {
    result.outcome = ParseResult::Outcome::Error;
    result.error = std::move(message);
    return result;
  };
  for (std::size_t i = 0; i < arguments.size();) {
    const std::string& word = arguments[i];
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = word[1] == '-' ? 2 : 1;
    if (dashes == 2 && word.size() == 2) break;  // "--" ends the options
    std::string_view name = std::string_view(word).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    i++;

    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits: "-log=a=b" gives the value "a=b". "-log=" counts as having a
    // value, the empty one.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionDefinition* option = find(name);
    if (option == nullptr) {
      // Checked only after the table, and it returns at once, so arguments after -help are not
      // examined.
      if (name == "help" || name == "h") {
        result.outcome = ParseResult::Outcome::Help;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // A boolean takes its value only after '='. In "-debug false" the option turns on, and "false"
    // then ends the parsing as a non-option.
    if (option->flag != nullptr) {
      bool on = true;
      if (hasValue && !parseBool(value, on)) {
        return fail("invalid boolean value " + common::Quote(value) + " for -" + std::string(name) + ": parse error");
      }
      result.options.*(option->flag) = on;
    } else {
      if (!hasValue) {
        if (i >= arguments.size()) return fail("flag needs an argument: -" + std::string(name));
        // The next argument is taken whatever it looks like: "-log -debug" makes "-debug" the log
        // path.
        value = arguments[i++];
      }
      result.options.*(option->text) = std::string(value);
    }
    // Stored as typed, so -v and -verbosity are separate entries.
    result.options.present.insert(std::string(name));
  }
  return result;
}

std::string Usage(std::string_view program) {
  // The defaults shown come from a fresh Options, so they follow the initial values in the header.
  const Options defaults;
  std::string out = "Usage: " + std::string(program) + " [OPTIONS]\n\nOptions:\n";
  for (const auto& option : kOptions) {
    out += "  -";
    out += option.name;
    if (option.text != nullptr) out += " string";
    out += "\n    \t";
    out += option.help;
    if (option.text != nullptr && !(defaults.*(option.text)).empty()) {
      out += " (default " + common::Quote(defaults.*(option.text)) + ")";
    } else if (option.flag != nullptr && defaults.*(option.flag)) {
      out += " (default true)";
    }
    out += '\n';
  }
  return out;
}

}  // namespace kestrane::args
