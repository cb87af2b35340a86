// kestranectl's pure parts: the option parser, time and span forms, tables and colour, and
// the command lines that Run refuses before it talks to any service.
#include <gtest/gtest.h>

#include <sstream>

#include "common/rfc3339.h"
#include "ctl/cli.h"
#include "ctl/command_line.h"
#include "ctl/output.h"
#include "test_util.h"

namespace kestrane::ctl {
namespace {

using namespace std::chrono_literals;

// Each row gives the long name, the short letter, the name of the value and the help text. An
// empty value name makes the option a flag, and a zero letter means it has no short form. The
// parsing and the describing test share this table, so a new or changed row alters the exact text
// expected below.
constexpr OptionDefinition kOptions[] = {
    {"status", 's', "STATUS", "a status"},
    {"follow", 'f', "", "follow"},
    {"json", 0, "", "json"},
};

// One command line with its expected result. When `error` is set, only the message is compared,
// and whatever the row holds in `options` and `positionals` goes unchecked.
struct ParseCase {
  std::vector<std::string> arguments;
  bool stopAtFirstPositional;
  // Keyed by the long name even when the short letter was typed. A flag is present as a key with
  // no values; repeated values keep the order of the command line, so `--status new -s failure`
  // gives {"new", "failure"}.
  std::map<std::string, std::vector<std::string>, std::less<>> options;
  std::vector<std::string> positionals;
  std::string error;  // empty: parses
};

TEST(CommandLine, ParsesTheTable) {
  // With `stopAtFirstPositional`, `ls` ends the options: `-f` and even `--status` without its
  // value become plain words. Without it, `-f` after `ls` is still parsed as an option. A lone `-`
  // is a positional, and `--` is dropped while all words after it are kept as they stand.
  const std::vector<ParseCase> cases = {
      {{"--status", "new", "-s", "failure", "5"}, false, {{"status", {"new", "failure"}}}, {"5"}, ""},
      {{"--status=new", "-sfailure"}, false, {{"status", {"new", "failure"}}}, {}, ""},
      {{"7", "-f", "--json"}, false, {{"follow", {}}, {"json", {}}}, {"7"}, ""},
      {{"--", "-f", "x"}, false, {}, {"-f", "x"}, ""},
      {{"-"}, false, {}, {"-"}, ""},
      {{"--json", "ls", "-f", "--status"}, true, {{"json", {}}}, {"ls", "-f", "--status"}, ""},
      {{"ls", "-f"}, false, {{"follow", {}}}, {"ls"}, ""},
      {{"--nope"}, false, {}, {}, "unknown option --nope"},
      {{"-x"}, false, {}, {}, "unknown option -x"},
      {{"--status"}, false, {}, {}, "option --status needs a value (STATUS)"},
      {{"--json=yes"}, false, {}, {}, "option --json takes no value"},
  };
  // The parser takes a list of option tables, so the single table is wrapped in an array.
  const std::span<const OptionDefinition> tables[] = {kOptions};
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    auto parsed = ParseArguments(c.arguments, tables, {.stopAtFirstPositional = c.stopAtFirstPositional});
    if (!c.error.empty()) {
      // Must hold before `error()` is read. A failed ASSERT leaves the whole test, so the rows
      // after it are not tried.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message, c.error);
      continue;
    }
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->options, c.options);
    EXPECT_EQ(parsed->positionals, c.positionals);
  }
}

TEST(CommandLine, DescribesOptionsInAlignedColumns) {
  // The help column starts two spaces after the longest form, `--status STATUS`, which is 15
  // characters wide. An option without a short letter gets four spaces in place of `-s, `, so the
  // long names line up.
  EXPECT_EQ(DescribeOptions(kOptions),
            "  -s, --status STATUS  a status\n"
            "  -f, --follow         follow\n"
            "      --json           json\n");
}

// Dereferences the parse result unchecked, so pass only text that ParseDateTime accepts.
common::Instant at(std::string_view text) { return *common::ParseDateTime(text); }

TEST(Output, FormatsTimesRelativeOrAbsolute) {
  // The zone is written out as a rule: one hour ahead of UTC, two from the last Sunday of March to
  // the last Sunday of October. The local rows therefore depend neither on the machine's zone nor
  // on its zone database.
  kestrane::testing::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // Ages are measured from this fixed moment instead of the clock, so the expected texts stay
  // true.
  const common::SysTime now = at("2026-12-17T10:00:00Z").utc;
  struct Case {
    std::string_view instant;
    TimeStyle style;
    std::string expected;
  };
  // An instant 400 ms ahead still reads "just now". Zero minutes are left out ("5 h ago"), and
  // from a day on the hours are dropped: 25 hours give "1 day ago". In the local rows 09:57Z
  // becomes 10:57 in December and 11:57 in July, when summer time applies.
  const std::vector<Case> cases = {
      {"2026-12-17T10:00:00.400Z", TimeStyle::kRelative, "just now"},
      {"2026-12-17T09:59:48Z", TimeStyle::kRelative, "12 s ago"},
      {"2026-12-17T09:57:00Z", TimeStyle::kRelative, "3 min ago"},
      {"2026-12-17T08:55:00Z", TimeStyle::kRelative, "1 h 5 min ago"},
      {"2026-12-17T05:00:00Z", TimeStyle::kRelative, "5 h ago"},
      {"2026-12-16T09:00:00Z", TimeStyle::kRelative, "1 day ago"},
      {"2026-12-10T10:00:00Z", TimeStyle::kRelative, "7 days ago"},
      {"2026-12-17T10:02:00Z", TimeStyle::kRelative, "in 2 min"},
      {"2026-12-17T09:57:00+01:00", TimeStyle::kUtc, "2026-12-17 08:57:00Z"},
      {"2026-12-17T09:57:00Z", TimeStyle::kLocal, "2026-12-17 10:57:00"},
      {"2026-07-01T09:57:00Z", TimeStyle::kLocal, "2026-07-01 11:57:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTime(at(c.instant), c.style, now), c.expected) << c.instant;
  }
}

TEST(Output, AlignsColumnsAndCutsTheLastToTheWidth) {
  const std::vector<std::vector<Cell>> rows = {
      {{"1"}, {"success"}, {"a description that is long"}},
      {{"10"}, {"new"}, {"äöü short"}},
  };
  // Without a width nothing is cut. The last column is not padded, so lines end right after their
  // text.
  EXPECT_EQ(FormatTable({"ID", "STATUS", "DESCRIPTION"}, rows, Terminal{}),
            "ID  STATUS   DESCRIPTION\n"
            "1   success  a description that is long\n"
            "10  new      äöü short\n");
  // 13 columns go to the first two; 12 are left, counted in code points.
  EXPECT_EQ(FormatTable({"ID", "STATUS", "DESCRIPTION"}, rows, Terminal{.color = false, .width = 25}),
            "ID  STATUS   DESCRIPTION\n"
            "1   success  a descrip...\n"
            "10  new      äöü short\n");
  // No room at all still leaves the columns aligned.
  EXPECT_EQ(FormatTable({"ID", "DESCRIPTION"}, {{{"1"}, {"abc"}}}, Terminal{.color = false, .width = 2}), "ID\n1\n");
}

TEST(Output, PaintsOnlyWhenColourIsOn) {
  const std::vector<std::vector<Cell>> rows = {{{"1"}, {"failure", Color::kRed}, {"x"}}};
  // Escape codes do not count towards the column width: "failure" takes 7 columns plus a gap of 2,
  // matching the 6 of "STATUS" plus 3 spaces. The reset comes before the padding, so the gap is
  // not painted.
  EXPECT_EQ(FormatTable({"ID", "STATUS", "D"}, rows, Terminal{.color = true, .width = std::nullopt}),
            "ID  STATUS   D\n1   \x1b[31mfailure\x1b[0m  x\n");
  // The cell still carries its red; the terminal setting alone decides whether it is written.
  EXPECT_EQ(FormatTable({"ID", "STATUS", "D"}, rows, Terminal{.color = false, .width = std::nullopt}),
            "ID  STATUS   D\n1   failure  x\n");
  EXPECT_EQ(StatusColor("success"), Color::kGreen);
  EXPECT_EQ(StatusColor("timeout"), Color::kRed);
  EXPECT_EQ(StatusColor("new"), Color::kNone);
}

// Command lines refused before any connection (the service's socket does not even exist), and one
// that passes every check up to the connection.
TEST(Run, RefusesWrongCommandLinesWithUsageStatus) {
  // `out` and `err` are looked up as parts of the streams, so an empty one matches anything and
  // asserts nothing.
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;          // a part of standard output
    std::string err;          // a part of standard error
    std::string absent = "";  // a text standard error must not contain
  };
  // The malformed bytes differ in kind: `\xe9` ends the text in mid-sequence, `\xc0\xaf` is an
  // overlong form, `\xed\xa0\x80` encodes a surrogate, and `\xff` never occurs in UTF-8. When
  // editing them, remember that a hex escape swallows every hex digit that follows, so the next
  // character must not be 0-9 or a-f. Words of the command are counted from the program, which is
  // word 1.
  const std::vector<Case> cases = {
      {{}, kExitUsage, "", "Usage: kestranectl"},
      {{"--help"}, kExitOk, "Commands:\n  list", ""},
      {{"list", "--help"}, kExitOk, "Usage: kestranectl list [--status S]", ""},
      {{"--socket", "/x", "submit", "-h"}, kExitOk, "--timeout DURATION", ""},
      {{"--version"}, kExitOk, "kestranectl ", ""},
      {{"frobnicate"}, kExitUsage, "", "unknown command \"frobnicate\""},
      {{"list", "--bogus"}, kExitUsage, "", "unknown option --bogus"},
      {{"list", "extra"}, kExitUsage, "", "list takes no arguments"},
      {{"list", "--status", "done"},
       kExitUsage,
       "",
       "--status must be one of [new claimed processing success failure retriable_failure], not \"done\""},
      {{"list", "--limit", "-1"}, kExitUsage, "", "--limit must be a positive whole number"},
      {{"watch", "--status", "done"}, kExitUsage, "", "--status must be one of [new claimed"},
      {{"watch", "--from", "-3"}, kExitUsage, "", "--from must be a cursor (a whole number of at least 0), not \"-3\""},
      {{"watch", "7"}, kExitUsage, "", "watch takes no arguments"},
      {{"show"}, kExitUsage, "", "expected one task id"},
      {{"show", "abc"}, kExitUsage, "", "task id must be a positive whole number, not \"abc\""},
      {{"show", "1", "2"}, kExitUsage, "", "expected one task id"},
      {{"stop-process", "0"}, kExitUsage, "", "process id must be a positive whole number"},
      {{"logs", "1", "--stderr", "--stdin"}, kExitUsage, "", "--stderr and --stdin exclude each other"},
      {{"submit"}, kExitUsage, "", "submit needs a command to run"},
      {{"submit", "--"}, kExitUsage, "", "submit needs a command to run"},
      {{"submit", "--", ""}, kExitUsage, "", "submit needs a command to run, not an empty word"},
      {{"submit", "", "x"}, kExitUsage, "", "submit needs a command to run, not an empty word"},
      // Text that is not UTF-8 is refused, never sent with its bytes replaced.
      {{"submit", "--", "/bin/echo", "caf\xe9"},
       kExitUsage,
       "",
       "word 2 of the command, \"caf\\xe9\", is not valid UTF-8 (the service takes text as UTF-8 only)"},
      {{"submit", "/bin/echo", "\xc0\xaf"}, kExitUsage, "", "word 2 of the command, \"\\xc0\\xaf\", is not valid"},
      {{"submit", "--description", "caf\xe9", "true"}, kExitUsage, "", "--description \"caf\\xe9\" is not valid UTF-8"},
      {{"submit", "-t", "ok", "-t", "\xff", "true"}, kExitUsage, "", "--tag \"\\xff\" is not valid UTF-8"},
      {{"submit", "-r", "\xed\xa0\x80", "true"}, kExitUsage, "", "--requestor \"\\xed\\xa0\\x80\" is not valid"},
      {{"submit", "--env", "N\xffX=1", "true"}, kExitUsage, "", "the name of --env \"N\\xffX\" is not valid UTF-8"},
      {{"submit", "--env", "SECRET=hunter\xffz", "true"},
       kExitUsage,
       "",
       "the value of --env SECRET is not valid UTF-8",
       "hunter"},
      // Valid UTF-8 and an empty argument after the program pass, up to the missing service.
      {{"submit", "--description", "café ☕", "-t", "ü", "--env", "A=ö", "--", "/bin/echo", "", "日本"},
       kExitUnreachable,
       "",
       "cannot connect to /nonexistent/kestrane.sock"},
      {{"submit", "--timeout", "1.5s", "--", "true"}, kExitUsage, "", "--timeout must be whole seconds"},
      {{"submit", "--env", "=1", "--", "true"}, kExitUsage, "", "--env takes NAME=VALUE, not \"=1\""},
      {{"submit", "--stdin", "/nonexistent/file", "true"}, kExitUsage, "", "cannot read --stdin file"},
      {{"wait"}, kExitUsage, "", "wait needs at least one task id"},
      {{"wait", "1", "--timeout", "soon"}, kExitUsage, "", "--timeout must be a duration"},
      {{"--utc", "--absolute", "list"}, kExitUsage, "", "--utc and --absolute exclude each other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    std::ostringstream out, err;
    std::istringstream in;
    // Streams, clock and pause are all supplied here, so a row touches neither the terminal nor
    // real time. Calling `pause` fails the row, since no row may get as far as waiting.
    Environment environment{.socketFromEnv = "/nonexistent/kestrane.sock",
                            .out = out,
                            .err = err,
                            .in = in,
                            .now = [] { return common::SysTime{}; },
                            .pause = [](std::chrono::milliseconds) { FAIL() << "no pause expected"; }};
    // Qualified because the test body is a member of a class derived from `testing::Test`, whose
    // own private `Run` would be found first.
    EXPECT_EQ(ctl::Run(c.arguments, environment), c.status);
    EXPECT_NE(out.str().find(c.out), std::string::npos) << out.str();
    EXPECT_NE(err.str().find(c.err), std::string::npos) << err.str();
    // An empty text is found at position 0 of any string, so without this guard each row that
    // leaves `absent` out would fail.
    if (!c.absent.empty()) {
      EXPECT_EQ(err.str().find(c.absent), std::string::npos) << err.str();
    }
    // A successful row must leave standard error entirely empty, which the search for an empty
    // `err` above cannot show.
    if (c.status == kExitOk) {
      EXPECT_EQ(err.str(), "");
    }
  }
}

}  // namespace
}  // namespace kestrane::ctl
