/*
 * Checks how the YAML configuration becomes settings, at two levels. Decode turns text into a
 * Config plus a list of values that did not fit, or a syntax error; Load reads the file, calls for
 * the same decoding, merges the tags into the default rules and reports through the log. The Load
 * tests use a fixture that sends the logger to a temporary file and compares whole messages, so
 * level, wording and order all count. Throughout, a setting that is absent or does not fit keeps
 * its default.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "config/rule_view.h"
#include "logger/logger.h"
#include "test_util.h"

namespace kestrane::config {
namespace {

using namespace std::chrono_literals;
using common::Duration;

using kestrane::testing::RuleView;
using kestrane::testing::view;

// For tests where the order of the rules does not matter; tests that check the order compare
// view() directly.
std::vector<RuleView> sorted(std::vector<RuleView> rules) {
  std::sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
  return rules;
}

// The last value of each entry tells whether the rule has a wildcard pattern. The list is sorted,
// so whatever is compared with it must go through sorted() too.
const std::vector<RuleView> kDefaultRules = sorted({
    {"event_handler", 5, false},
    {"long_task", -1, false},
    {"daily_maintenance", -1, false},
    {"__TOTAL__", 100, false},
});

// Runs Load against files in a temporary directory and collects the log lines, each as
// "LEVEL message" with the date and time taken out.
class ConfigLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = dir_.str() + "/log";
    // O_APPEND matters because tests empty the log with ftruncate: the next line then starts at
    // the new end. Without it, writing would go on at the old offset and leave a gap of NUL bytes.
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    logger::SetDestination(logFd_);
    // The lowest threshold, so that a test expecting no lines also notices debug output.
    logger::SetLevel("DEBUG");
  }
  void TearDown() override {
    // The logger moves back to stderr before the descriptor is closed; otherwise a later line
    // could go to a closed descriptor or to another file that got the same number.
    logger::SetDestination(STDERR_FILENO);
    logger::SetLevel("INFO");
    ::close(logFd_);
  }

  std::string write(const std::string& yaml) {
    std::string path = dir_.str() + "/kestrane.yml";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the path is returned. Opening truncates, which lets one path serve several loads.
    std::ofstream(path) << yaml;
    return path;
  }

  // Replaces `conf` but leaves the log alone: messages of several loads in one test add up unless
  // the test truncates the file.
  void load(const std::string& yaml) { conf = Load(write(yaml)); }

  // Rebuilds messages from physical lines: a line with a date after its first blank starts a
  // message, and any other line belongs to the one before. Decoding errors list their values on
  // such extra lines.
  std::vector<std::string> logLines() const {
    std::ifstream in(logPath_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // The offsets count from this blank. In "INFO 2024/03/10 11:21:07 text" it is at 4, the
      // first slash at 9, the first colon at 18 and the text at 25, which is blank + 21. The
      // length test comes first so that the indexing stays within the line.
      std::size_t blank = line.find(' ');
      // "2024/03/10 11:21:07 " follows the level word on the first line of a message.
      bool first =
          blank != std::string::npos && line.size() > blank + 20 && line[blank + 5] == '/' && line[blank + 14] == ':';
      if (first) {
        lines.push_back(line.substr(0, blank + 1) + line.substr(blank + 21));
      } else {
        EXPECT_FALSE(lines.empty()) << "continuation without a first line: " << line;
        // The check above does not end the function, so the guard is needed to keep back() off an
        // empty vector.
        if (!lines.empty()) lines.back() += "\n" + line;
      }
    }
    return lines;
  }

  kestrane::testing::TempDir dir_;
  std::string logPath_;
  int logFd_ = -1;
  Config conf;  // what the last load gave
};

TEST(ConfigDefaults, HoldEveryBuiltInValue) {
  Config c = Defaults();
  EXPECT_EQ(c.Concurrency.Limits.Total, 100);
  EXPECT_FALSE(c.Concurrency.Tags.has_value());
  EXPECT_EQ(sorted(view(c.Concurrency.Rules)), kDefaultRules);
  EXPECT_EQ(c.Timeouts.GC.Successful, 24h);
  EXPECT_EQ(c.Timeouts.GC.Failed, 168h);
  EXPECT_EQ(c.Timeouts.GC.Incomplete, 168h);
  EXPECT_EQ(c.Timeouts.GC.CleanupPeriod, 1h);
  EXPECT_EQ(c.Timeouts.Process.Stop, 15s);
  EXPECT_EQ(c.Timeouts.Process.Execution, 20min);
  EXPECT_EQ(c.Timeouts.Process.ProbePeriod, 1min);
  EXPECT_FALSE(c.Disable.API || c.Disable.Execution || c.Disable.Probing || c.Disable.GC);
  EXPECT_EQ(c.Log.Level, "");
  EXPECT_EQ(c.Tools.Dir, "/usr/local/lumo/admin/bin");
  EXPECT_NE(Defaults().Concurrency.Rules[0], c.Concurrency.Rules[0]) << "each call makes fresh rules";
}

// No file is a normal state and logs at INFO, while a file that exists but cannot be read logs an
// ERROR. Comparing the whole vector also proves that nothing else is logged.
TEST_F(ConfigLoadTest, MissingFileKeepsDefaultsWithOneInfoLine) {
  std::string path = dir_.str() + "/absent.yml";
  conf = Load(path);
  EXPECT_EQ(logLines(), std::vector<std::string>{"INFO Config yaml is missing, defaults are used: open " + path +
                                                 ": no such file or directory"});
  EXPECT_EQ(sorted(view(conf.Concurrency.Rules)), kDefaultRules);
  EXPECT_EQ(conf.Timeouts.GC.Successful, 24h);
  EXPECT_EQ(conf.Timeouts.GC.Failed, 168h);
  EXPECT_EQ(conf.Timeouts.GC.Incomplete, 168h);
  EXPECT_EQ(conf.Timeouts.GC.CleanupPeriod, 1h);
  EXPECT_EQ(conf.Timeouts.Process.Stop, 15s);
}

TEST_F(ConfigLoadTest, UnreadableFileKeepsDefaultsWithAnErrorLine) {
  conf = Load(dir_.str());  // a directory opens but cannot be read
  EXPECT_EQ(logLines(), std::vector<std::string>{"ERROR Config yaml reading failed, defaults are used: read " +
                                                 dir_.str() + ": is a directory"});
  EXPECT_EQ(sorted(view(conf.Concurrency.Rules)), kDefaultRules);
}

// A document without content counts as one without settings. That differs from a document that is
// a bare word, which Decode reports as not being a mapping.
TEST_F(ConfigLoadTest, EmptyFileSaysNothing) {
  for (const char* yaml : {"", "# nothing here\n", "---\n"}) {
    load(yaml);
    EXPECT_EQ(sorted(view(conf.Concurrency.Rules)), kDefaultRules) << yaml;
    EXPECT_EQ(conf.Timeouts.Process.Stop, 15s);
  }
  EXPECT_TRUE(logLines().empty());
}

// The order is part of the result: the four defaults keep their places whether or not the file
// changes their limits, and new tags follow. Hence view() is used here without sorting.
TEST_F(ConfigLoadTest, TagsAndTotalBecomeTheEffectiveRules) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<RuleView> rules;  // in list order
  } cases[] = {
      {"total only",
       "concurrency:\n  limits:\n    total: 20\n",
       {{"__TOTAL__", 20, false},
        {"daily_maintenance", -1, false},
        {"event_handler", 5, false},
        {"long_task", -1, false}}},
      {"a default tag replaced in place and a wildcard appended",
       "concurrency:\n  tags: {event_handler: 10, site_*: 2}\n",
       {{"__TOTAL__", 100, false},
        {"daily_maintenance", -1, false},
        {"event_handler", 10, false},
        {"long_task", -1, false},
        {"site_*", 2, true}}},
      {"block style tags",
       "concurrency:\n  tags:\n    backup_*: 2\n    long_task: 4\n    import: 0\n",
       {{"__TOTAL__", 100, false},
        {"daily_maintenance", -1, false},
        {"event_handler", 5, false},
        {"long_task", 4, false},
        {"backup_*", 2, true},
        {"import", 0, false}}},
      {"__TOTAL__ in tags yields to total",
       "concurrency:\n  limits: {total: 50}\n  tags:\n    __TOTAL__: 5\n",
       {{"__TOTAL__", 50, false},
        {"daily_maintenance", -1, false},
        {"event_handler", 5, false},
        {"long_task", -1, false}}},
  };
  for (const auto& c : cases) {
    load(c.yaml);
    EXPECT_EQ(view(conf.Concurrency.Rules), c.rules) << c.name;
  }
  // Nothing truncates the log between the cases, so this one check covers all four loads.
  EXPECT_TRUE(logLines().empty());
  // `conf` now holds the last case, where the file gave "__TOTAL__" a 5 and the total was 50.
  ASSERT_TRUE(conf.Concurrency.Tags.has_value());
  EXPECT_EQ(*conf.Concurrency.Tags, (TagLimits{{"__TOTAL__", 50}})) << "the file's map carries the total";
}

// Tags are compared, not pointers, because Defaults() and the load each make their own rule
// objects.
TEST_F(ConfigLoadTest, DefaultRulePositionsSurviveOverride) {
  ConcurrencyRules defaults = Defaults().Concurrency.Rules;
  load("concurrency:\n  tags: {event_handler: 10}\n");
  ASSERT_EQ(conf.Concurrency.Rules.size(), defaults.size());
  for (std::size_t i = 0; i < defaults.size(); i++) {
    EXPECT_EQ(conf.Concurrency.Rules[i]->Tag, defaults[i]->Tag) << i;
  }
}

// The retentions are tested in the order successful, failed, incomplete, and the first that is too
// short ends the check. With failed and incomplete both at 10m, only failed is named; 200h exceeds
// all three defaults but names only successful. A period equal to the retention (24h) is accepted.
TEST_F(ConfigLoadTest, CleanupPeriodLongerThanARetentionWarnsOnceForTheFirst) {
  struct Case {
    const char* yaml;
    std::vector<std::string> lines;
  } cases[] = {
      {"timeouts:\n  gc:\n    successful: 30m\n",
       {"WARNING Config timeouts.gc.cleanupPeriod (1h0m0s) should be no larger than timeouts.gc.successful (30m0s)"}},
      {"timeouts:\n  gc:\n    failed: 10m\n    incomplete: 10m\n",
       {"WARNING Config timeouts.gc.cleanupPeriod (1h0m0s) should be no larger than timeouts.gc.failed (10m0s)"}},
      {"timeouts:\n  gc:\n    incomplete: 59m59s\n",
       {"WARNING Config timeouts.gc.cleanupPeriod (1h0m0s) should be no larger than timeouts.gc.incomplete "
        "(59m59s)"}},
      {"timeouts:\n  gc:\n    cleanupPeriod: 200h\n",
       {"WARNING Config timeouts.gc.cleanupPeriod (200h0m0s) should be no larger than timeouts.gc.successful "
        "(24h0m0s)"}},
      {"timeouts:\n  gc:\n    cleanupPeriod: 24h\n", {}},
  };
  for (const auto& c : cases) {
    // Each case compares the complete log, so lines of the case before must go.
    ASSERT_EQ(::ftruncate(logFd_, 0), 0);
    load(c.yaml);
    EXPECT_EQ(logLines(), c.lines) << c.yaml;
  }
  EXPECT_EQ(conf.Timeouts.GC.CleanupPeriod, 24h) << "values stay as written";
  load("timeouts:\n  gc:\n    successful: 30m\n");
  EXPECT_EQ(conf.Timeouts.GC.Successful, 30min);
}

// Warnings come in the order API, execution, probing, GC, however the file lists them, and after
// the one about the cleanup period. The second load sets everything at once to show that whole
// sequence.
TEST_F(ConfigLoadTest, DisabledPartsWarnInFixedOrder) {
  load("disable:\n  gc: true\n  execution: true\n");
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "WARNING Config has disabled execution engine (disable.execution)",
                            "WARNING Config has disabled DB objects and runtime files garbage collection (disable.gc)",
                        }));
  EXPECT_TRUE(conf.Disable.Execution && conf.Disable.GC);
  EXPECT_FALSE(conf.Disable.API || conf.Disable.Probing);

  ASSERT_EQ(::ftruncate(logFd_, 0), 0);
  load(
      "disable: {probing: true, gc: true, api: true, execution: true}\n"
      "timeouts: {gc: {successful: 1m}}\n");
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "WARNING Config timeouts.gc.cleanupPeriod (1h0m0s) should be no larger than "
                            "timeouts.gc.successful (1m0s)",
                            "WARNING Config has disabled API (disable.api)",
                            "WARNING Config has disabled execution engine (disable.execution)",
                            "WARNING Config has disabled process probing (disable.probing)",
                            "WARNING Config has disabled DB objects and runtime files garbage collection (disable.gc)",
                        }));
}

// One value that does not fit costs only its own setting. The error is logged first, and the
// warnings after it are based on the values that did apply, here disable.api. The line number
// counts within the file.
TEST_F(ConfigLoadTest, BareNumberForStopKeepsItsDefaultAndTheRestApplies) {
  load(
      "timeouts:\n"
      "  process:\n"
      "    stop: 15\n"
      "    execution: 5m\n"
      "disable:\n"
      "  api: true\n"
      "log:\n"
      "  level: debug\n");
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{
                "ERROR Config yaml decoding failed, defaults are used: values that do not fit their settings:\n"
                "  line 3: timeouts.process.stop: !!int `15` is not a valid duration",
                "WARNING Config has disabled API (disable.api)",
            }));
  EXPECT_EQ(conf.Timeouts.Process.Stop, 15s);
  EXPECT_EQ(conf.Timeouts.Process.Execution, 5min);
  EXPECT_TRUE(conf.Disable.API);
  EXPECT_EQ(conf.Log.Level, "debug");
}

// The tag list is never closed, so the text is not YAML at all. Unlike a value that does not fit,
// this discards the whole file, including the `api: true` that stands before the mistake.
TEST_F(ConfigLoadTest, InvalidYamlChangesNothing) {
  load("disable:\n  api: true\nconcurrency:\n  tags: [a, b\n");
  std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the beginning is compared, which leaves the position and the details of the syntax error
  // open.
  EXPECT_EQ(lines[0].rfind("ERROR Config yaml decoding failed, defaults are used: invalid YAML: line ", 0), 0u)
      << lines[0];
  EXPECT_FALSE(conf.Disable.API);
  EXPECT_EQ(sorted(view(conf.Concurrency.Rules)), kDefaultRules);
}

// Keys are case-sensitive: cleanupperiod is not cleanupPeriod. The silent log is a second proof,
// since 900h as cleanup period or 1s as retention would have caused a warning. Known keys next to
// unknown ones still apply.
TEST_F(ConfigLoadTest, UnknownKeysAreIgnoredSilently) {
  load(
      "timeouts:\n"
      "  gc:\n"
      "    cleanupperiod: 900h\n"
      "    Successful: 1s\n"
      "  process: {probeperiod: 1s}\n"
      "colour: blue\n"
      "disable: {everything: true}\n"
      "tools: {dir: /opt/stand-ins, extra: [1, 2]}\n");
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(conf.Timeouts.GC.CleanupPeriod, 1h);
  EXPECT_EQ(conf.Timeouts.GC.Successful, 24h);
  EXPECT_EQ(conf.Timeouts.Process.ProbePeriod, 1min);
  EXPECT_EQ(conf.Tools.Dir, "/opt/stand-ins");
}

// Decode alone: what each kind of field accepts, and what it refuses with which text.
TEST(ConfigDecode, EveryKeyIsRead) {
  Decoded d = Decode(
      "concurrency:\n"
      "  limits: {total: -1}\n"
      "  tags: {a: 1}\n"
      "timeouts:\n"
      "  gc: {successful: 1h30m, failed: 2.5s, incomplete: 500ms, cleanupPeriod: 90s}\n"
      "  process: {stop: \"-1s\", execution: 1.5µs, probePeriod: 3us}\n"
      "disable: {api: true, execution: True, probing: FALSE, gc: false}\n"
      "log: {level: WARNING}\n"
      "tools: {dir: /srv/tools}\n");
  ASSERT_FALSE(d.error().has_value()) << d.error()->message;
  const Config& c = d.config;
  EXPECT_EQ(c.Concurrency.Limits.Total, -1);
  EXPECT_EQ(c.Concurrency.Tags, (TagLimits{{"a", 1}}));
  // The file's tags stay apart in Concurrency.Tags at this stage.
  EXPECT_EQ(sorted(view(c.Concurrency.Rules)), kDefaultRules) << "Load merges the tags, not Decode";
  EXPECT_EQ(c.Timeouts.GC.Successful, 90min);
  EXPECT_EQ(c.Timeouts.GC.Failed, 2500ms);
  EXPECT_EQ(c.Timeouts.GC.Incomplete, 500ms);
  EXPECT_EQ(c.Timeouts.GC.CleanupPeriod, 90s);
  EXPECT_EQ(c.Timeouts.Process.Stop, -1s);
  EXPECT_EQ(c.Timeouts.Process.Execution, 1500ns);
  EXPECT_EQ(c.Timeouts.Process.ProbePeriod, 3us);
  EXPECT_TRUE(c.Disable.API);
  EXPECT_TRUE(c.Disable.Execution);
  EXPECT_FALSE(c.Disable.Probing);
  EXPECT_FALSE(c.Disable.GC);
  EXPECT_EQ(c.Log.Level, "WARNING");
  EXPECT_EQ(c.Tools.Dir, "/srv/tools");
}

// Each message gives the line, the setting's path, the YAML type, the value and the type expected.
// The type decides first: a plain 15 is an integer and is refused at once, while "15" is a string,
// gets as far as the duration parser and fails for its missing unit. "0" needs no unit, and a null
// keeps the default without complaint.
TEST(ConfigDecode, ValuesThatDoNotFitKeepTheirDefault) {
  struct Case {
    const char* yaml;
    const char* problem;  // empty: the value fits
  } cases[] = {
      {"timeouts: {process: {stop: 15}}", "line 1: timeouts.process.stop: !!int `15` is not a valid duration"},
      {"timeouts: {process: {stop: 0}}", "line 1: timeouts.process.stop: !!int `0` is not a valid duration"},
      {"timeouts: {process: {stop: 1.5}}", "line 1: timeouts.process.stop: !!float `1.5` is not a valid duration"},
      {"timeouts: {process: {stop: \"15\"}}",
       "line 1: timeouts.process.stop: !!str `15` is not a valid duration: missing unit in duration "
       "\"15\""},
      {"timeouts: {process: {stop: 7d}}",
       "line 1: timeouts.process.stop: !!str `7d` is not a valid duration: unknown unit \"d\" in "
       "duration \"7d\""},
      {"timeouts: {process: {stop: [1s]}}", "line 1: timeouts.process.stop: !!seq is not a valid duration"},
      {"timeouts: {process: {stop: true}}", "line 1: timeouts.process.stop: !!bool `true` is not a valid duration"},
      {"timeouts: {process: {stop: 20s}}", ""},
      {"timeouts: {process: {stop: \"0\"}}", ""},
      {"timeouts: {process: {stop: ~}}", ""},
      {"concurrency: {limits: {total: lots}}", "line 1: concurrency.limits.total: !!str `lots` is not a valid integer"},
      {"concurrency: {limits: {total: 2.0}}", "line 1: concurrency.limits.total: !!float `2.0` is not a valid integer"},
      {"concurrency: {limits: {total: \"20\"}}", "line 1: concurrency.limits.total: !!str `20` is not a valid integer"},
      {"concurrency: {limits: {total: 0x10}}",
       "line 1: concurrency.limits.total: !!int `0x10` is not a valid integer: integers are decimal"},
      {"concurrency: {limits: {total: 99999999999999999999}}",
       "line 1: concurrency.limits.total: !!int `99999999999999999999` is not a valid integer: out of range"},
      {"concurrency: {limits: {total: +7}}", ""},
      {"disable: {api: yes}", "line 1: disable.api: !!str `yes` is not a valid bool"},
      {"disable: {api: \"true\"}", "line 1: disable.api: !!str `true` is not a valid bool"},
      {"disable: {api: 1}", "line 1: disable.api: !!int `1` is not a valid bool"},
      {"log: {level: [debug]}", "line 1: log.level: !!seq is not a valid string"},
      {"log: {level: 3}", ""},
      {"timeouts: 5m", "line 1: timeouts: !!str `5m` is not a valid mapping"},
      {"concurrency: {tags: [a, b]}", "line 1: concurrency.tags: !!seq is not a valid mapping of tag to limit"},
      {"just text", "line 1: !!str `just text` is not a valid mapping"},
      {"- a\n- b\n", "line 1: !!seq is not a valid mapping"},
  };
  const Config defaults = Defaults();
  for (const auto& c : cases) {
    Decoded d = Decode(c.yaml);
    EXPECT_FALSE(d.syntaxError.has_value()) << c.yaml;
    // When the value fits, the checks for untouched defaults are skipped, since the case may have
    // changed one of them.
    if (*c.problem == '\0') {
      EXPECT_TRUE(d.unfit.empty()) << c.yaml << ": " << (d.unfit.empty() ? "" : d.unfit[0]);
      continue;
    }
    // Exactly one problem per text, and below it none of the settings these cases touch has moved
    // from its default.
    EXPECT_EQ(d.unfit, std::vector<std::string>{c.problem}) << c.yaml;
    EXPECT_EQ(d.config.Timeouts.Process.Stop, defaults.Timeouts.Process.Stop) << c.yaml;
    EXPECT_EQ(d.config.Concurrency.Limits.Total, defaults.Concurrency.Limits.Total) << c.yaml;
    EXPECT_EQ(d.config.Log.Level, defaults.Log.Level) << c.yaml;
    EXPECT_FALSE(d.config.Concurrency.Tags.has_value()) << c.yaml;
    EXPECT_FALSE(d.config.Disable.API) << c.yaml;
  }

  // The second line is reported rather than applied, and the message names both lines so that the
  // pair can be found.
  Decoded repeated = Decode("disable:\n  api: true\n  api: false\n");
  EXPECT_EQ(repeated.unfit, std::vector<std::string>{"line 3: disable.api: mapping key already defined at line 2"});
  EXPECT_TRUE(repeated.config.Disable.API) << "a repeated key keeps the first";
}

// Decoding goes on after a problem, so one pass reports them all. Values are judged singly even on
// a shared line: failed: 7d is refused while successful: 12h applies. A tag without a limit is a
// problem, although null is accepted for ordinary settings.
TEST(ConfigDecode, ErrorListsEveryUnfitValueInFileOrder) {
  Decoded d = Decode(
      "concurrency:\n"
      "  limits:\n"
      "    total: many\n"
      "  tags:\n"
      "    backup_*: 2\n"
      "    import: two\n"
      "    empty:\n"
      "timeouts:\n"
      "  gc: {failed: 7d, successful: 12h}\n"
      "disable: {gc: on}\n"
      "log: {level: error}\n");
  ASSERT_TRUE(d.error().has_value());
  EXPECT_EQ(d.error()->message,
            "values that do not fit their settings:\n"
            "  line 3: concurrency.limits.total: !!str `many` is not a valid integer\n"
            "  line 6: concurrency.tags.import: !!str `two` is not a valid integer\n"
            "  line 7: concurrency.tags.empty: !!null is not a valid integer\n"
            "  line 9: timeouts.gc.failed: !!str `7d` is not a valid duration: unknown unit \"d\" in "
            "duration \"7d\"\n"
            "  line 10: disable.gc: !!str `on` is not a valid bool");
  EXPECT_EQ(d.config.Concurrency.Limits.Total, 100);
  EXPECT_EQ(d.config.Concurrency.Tags, (TagLimits{{"backup_*", 2}})) << "only the tags that did not fit are left out";
  EXPECT_EQ(d.config.Timeouts.GC.Failed, 168h);
  EXPECT_EQ(d.config.Timeouts.GC.Successful, 12h);
  EXPECT_FALSE(d.config.Disable.GC);
  EXPECT_EQ(d.config.Log.Level, "error");
}

// The last line is indented by one blank, which fits neither `disable` at zero nor `api` at two.
// The valid lines above it are not applied either, and error() passes the syntax message on
// without the heading used for values that do not fit.
TEST(ConfigDecode, SyntaxErrorAppliesNothing) {
  Decoded d = Decode("log: {level: debug}\ndisable:\n  api: true\n gc: true\n");
  ASSERT_TRUE(d.syntaxError.has_value());
  ASSERT_TRUE(d.error().has_value());
  EXPECT_EQ(d.error()->message, *d.syntaxError);
  EXPECT_EQ(d.syntaxError->rfind("invalid YAML: line 4, column ", 0), 0u) << *d.syntaxError;
  EXPECT_EQ(d.config.Log.Level, "");
  EXPECT_FALSE(d.config.Disable.API);
}

// Problems are logged one to a line, so text from the file must not break or swamp that layout. A
// value with a line break is shown quoted and escaped, 100 x's are cut to 40 with dots behind
// them, and a tag with a line break is escaped inside the path.
TEST(ConfigDecode, ShownValuesStayOnOneShortLine) {
  Decoded d =
      Decode("log: {level: debug}\ntimeouts: {gc: {failed: \"a\\nb\"}, process: {stop: " + std::string(100, 'x') +
             "}}\nconcurrency: {tags: {\"x\\ny\": z}}\n");
  // Fatal, because the checks below index all three entries. They stand in file order: failed,
  // stop, then the tag.
  ASSERT_EQ(d.unfit.size(), 3u);
  EXPECT_EQ(d.unfit[2], "line 3: concurrency.tags.\"x\\ny\": !!str `z` is not a valid integer");
  EXPECT_EQ(d.unfit[0].find('\n'), std::string::npos) << d.unfit[0];
  EXPECT_NE(d.unfit[0].find("!!str \"a\\nb\" is not a valid duration"), std::string::npos) << d.unfit[0];
  EXPECT_NE(d.unfit[1].find("!!str `" + std::string(40, 'x') + "`... is not a valid duration"), std::string::npos)
      << d.unfit[1];
}

}  // namespace
}  // namespace kestrane::config
