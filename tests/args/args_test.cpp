/*
 * Runs the command-line parser on argument lists given without the program name, and compares the
 * usage text in full. Parse returns an outcome (Run, Error or Help) together with the options and
 * an error text, so most tests check the outcome before they look at an option. The default paths
 * and level are spelled out both in the first test and in the usage text, so a changed default has
 * to be changed in both.
 */
#include "args.h"

#include <gtest/gtest.h>

namespace kestrane::args {
namespace {

using Outcome = ParseResult::Outcome;

// The level reads "INFO" here and yet does not count as set, so a caller has to ask
// isLogLevelSet() to tell a default from a choice.
TEST(ParseArgs, DefaultsWithoutOptions) {
  auto result = Parse({});
  ASSERT_EQ(result.outcome, Outcome::Run);
  const Options& o = result.options;
  EXPECT_EQ(o.logLevel, "INFO");
  EXPECT_EQ(o.logPath, "/var/log/orvex/kestrane.log");
  EXPECT_EQ(o.dataDir, "/var/lib/orvex/kestrane");
  EXPECT_EQ(o.socketPath, "/run/orvex-kestrane/api.sock");
  EXPECT_EQ(o.configPath, "/usr/local/lumo/admin/conf/kestrane.yml");
  EXPECT_FALSE(o.debugMode);
  EXPECT_FALSE(o.isLogLevelSet());
}

// One or two dashes are equal, and a value may follow "=" or be the next argument. "-log=" gives
// an empty value, not an error, and "-" is accepted as a value. -v and -verbosity fill the same
// field, so the later one wins; the level is kept as typed, "warning" staying in lower case.
TEST(ParseArgs, AcceptsEveryOptionSpelling) {
  struct Case {
    std::vector<std::string> args;
    // A pointer to member lets one table check different string options.
    std::string Options::*field;
    const char* value;
  } cases[] = {
      {{"-log", "stderr"}, &Options::logPath, "stderr"},
      {{"--log", "stderr"}, &Options::logPath, "stderr"},
      {{"-log=stderr"}, &Options::logPath, "stderr"},
      {{"--data=/d"}, &Options::dataDir, "/d"},
      {{"-socket", "/s.sock"}, &Options::socketPath, "/s.sock"},
      {{"-config", "-"}, &Options::configPath, "-"},
      {{"-log="}, &Options::logPath, ""},
      {{"-v", "DEBUG"}, &Options::logLevel, "DEBUG"},
      {{"-verbosity", "ERROR", "-v", "DEBUG"}, &Options::logLevel, "DEBUG"},
      {{"-v", "DEBUG", "--verbosity=warning"}, &Options::logLevel, "warning"},
  };
  for (const auto& c : cases) {
    auto result = Parse(c.args);
    ASSERT_EQ(result.outcome, Outcome::Run) << c.args[0] << " " << result.error;
    EXPECT_EQ(result.options.*(c.field), c.value) << c.args[0];
  }
}

// In the last row "false" is left over as the first non-option: it ends the parsing, and debug
// stays true.
TEST(ParseArgs, BooleanForms) {
  struct Case {
    std::vector<std::string> args;
    bool debug;
  } cases[] = {
      {{"-debug"}, true},   {{"--debug"}, true},   {{"-debug=true"}, true},     {{"-debug=false"}, false},
      {{"-debug=1"}, true}, {{"-debug=F"}, false}, {{"-debug", "false"}, true},  // a boolean never takes the next
                                                                                 // argument
  };
  for (const auto& c : cases) {
    auto result = Parse(c.args);
    ASSERT_EQ(result.outcome, Outcome::Run) << result.error;
    EXPECT_EQ(result.options.debugMode, c.debug) << c.args[0];
  }
}

TEST(ParseArgs, StopsAtFirstNonOptionOrDoubleDash) {
  // "run" ends the options. The unknown -x after it would otherwise make the outcome Error, so Run
  // shows that the rest is not examined.
  auto plain = Parse({"-log", "stderr", "run", "-debug", "-x"});
  ASSERT_EQ(plain.outcome, Outcome::Run);
  EXPECT_FALSE(plain.options.debugMode);
  auto dashes = Parse({"--", "-debug"});
  ASSERT_EQ(dashes.outcome, Outcome::Run);
  EXPECT_FALSE(dashes.options.debugMode);
  // A lone dash where an option could stand counts as a non-option, unlike the "-" given as the
  // value of -config.
  auto lone = Parse({"-", "-debug"});
  ASSERT_EQ(lone.outcome, Outcome::Run);
  EXPECT_FALSE(lone.options.debugMode);
}

// Presence decides, not the value: "-v INFO" repeats the default and still counts as set.
TEST(ParseArgs, LevelCountsAsSetWheneverPresent) {
  EXPECT_TRUE(Parse({"-v", "INFO"}).options.isLogLevelSet());
  EXPECT_TRUE(Parse({"--verbosity=debug"}).options.isLogLevelSet());
  EXPECT_FALSE(Parse({"-log", "stderr"}).options.isLogLevelSet());
}

// Messages about a well-formed option name it with one dash and without its value, so "--nope=1"
// is reported as -nope. Syntax errors quote the argument as given. Help leaves the error empty and
// is also recognized after other options.
TEST(ParseArgs, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    const char* error;
  } cases[] = {
      {{"-x"}, Outcome::Error, "flag provided but not defined: -x"},
      {{"--nope=1"}, Outcome::Error, "flag provided but not defined: -nope"},
      {{"-log"}, Outcome::Error, "flag needs an argument: -log"},
      {{"-debug=maybe"}, Outcome::Error, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---log"}, Outcome::Error, "bad flag syntax: ---log"},
      {{"-=x"}, Outcome::Error, "bad flag syntax: -=x"},
      {{"-h"}, Outcome::Help, ""},
      {{"--help"}, Outcome::Help, ""},
      {{"-log", "stderr", "-help"}, Outcome::Help, ""},
  };
  for (const auto& c : cases) {
    auto result = Parse(c.args);
    EXPECT_EQ(result.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(result.error, c.error) << c.args[0];
  }
}

// Compared byte for byte, including the four spaces and tab before each description. -debug shows
// neither a type word nor a default.
TEST(Usage, ListsOptionsAlphabeticallyWithDefaults) {
  EXPECT_EQ(Usage("./kestrane"),
            "Usage: ./kestrane [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -config string\n"
            "    \tconfig file path (default \"/usr/local/lumo/admin/conf/kestrane.yml\")\n"
            "  -data string\n"
            "    \tdata directory path (default \"/var/lib/orvex/kestrane\")\n"
            "  -debug\n"
            "    \trun in debug mode\n"
            "  -log string\n"
            "    \tlog path or \"stderr\" (default \"/var/log/orvex/kestrane.log\")\n"
            "  -socket string\n"
            "    \tunix domain socket file path (default \"/run/orvex-kestrane/api.sock\")\n"
            "  -v string\n"
            "    \tlogging level (DEBUG, INFO, WARNING, or ERROR) (default \"INFO\")\n"
            "  -verbosity string\n"
            "    \tlogging level (DEBUG, INFO, WARNING, or ERROR) (default \"INFO\")\n");
}

}  // namespace
}  // namespace kestrane::args
