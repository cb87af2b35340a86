// Pure parts of the stand-ins: time spans, environment files and expansion, unit names,
// and the command lines of unitspawn and limitexec.
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "limitexec/limit_options.h"
#include "test_util.h"
#include "unitkit/environment.h"
#include "unitkit/time_span.h"
#include "unitkit/unit_name.h"
#include "unitspawn/command_line.h"

namespace kestrane {
namespace {

using unitkit::kInfinityUsec;

// Each span is a sum of terms, blanks between them being optional, and a number without a unit
// counts seconds: "1h30" is 3600 s + 30 s = 3,630,000,000 us. Fractions below a microsecond are
// cut, not rounded, so "1.9999999s" gives 1,999,999 and "0.5us" gives 0. A month is 30.4375 days
// and a year 365.25 days.
TEST(TimeSpan, ParsesWhatSystemdAccepts) {
  struct Case {
    const char* in;
    std::uint64_t usec;
  } cases[] = {
      {"20m0s", 1'200'000'000},   {"15s", 15'000'000},         {"1.5ms", 1500},
      {"1ms", 1000},              {"1h0m0s", 3'600'000'000},   {"24h0m0s", 86'400'000'000},
      {"1m30s", 90'000'000},      {"1.25s", 1'250'000},        {"infinity", kInfinityUsec},
      {"infinity ", kInfinityUsec}, {" 5", 5'000'000},         {"0", 0},
      {"1h 2min", 3'720'000'000}, {"1h30", 3'630'000'000},     {"5s3ms", 5'003'000},
      {"1.5 s", 1'500'000},       {".5s", 500'000},            {"+5", 5'000'000},
      {"1.9999999s", 1'999'999},  {"1.5us", 1},                {"0.5us", 0},
      {"1M", 2'629'800'000'000},  {"1y", 31'557'600'000'000},  {"2 weeks", 1'209'600'000'000},
      {"3 days 1 hour", 262'800'000'000}, {"10msec", 10'000},  {"7\xc2\xb5s", 7},
  };
  for (const auto& c : cases) {
    auto usec = unitkit::ParseTimeSpanUsec(c.in);
    // Stops here on a parse error, since the next line dereferences the result.
    ASSERT_OK(usec);
    EXPECT_EQ(*usec, c.usec) << c.in;
  }
}

// One bad term spoils the whole span, as in "1 2x". A minus sign is refused even before zero, a
// point needs a digit after it, and "infinity" must be lower case and stand alone. The "us" case
// is the largest 64-bit value: it would fit the type but is still refused.
TEST(TimeSpan, RefusesWhatSystemdRefuses) {
  for (const char* in : {"", " ", "-1", "-0", "500ns", "1e3", "0x10", "1,5s", "5.", "INFINITY", "infinity5", "abc", "5mins", "3.s",
                         "12.34.56", "99999999999999999999", "18446744073709551615us", "1 2x"}) {
    EXPECT_FALSE(unitkit::ParseTimeSpanUsec(in).has_value()) << '"' << in << '"';
  }
}

TEST(EnvironmentFile, ReadsSystemdSyntax) {
  using V = std::vector<std::string>;
  // Expected entries are whole NAME=value strings in file order. Inside double quotes a backslash
  // goes only before certain characters, so \$ becomes $ while \q stays as written, and $HOME is
  // left unexpanded. Single quotes keep every backslash. Adjacent quoted pieces join: 'it''s' "x"
  // reads as itsx. A missing closing quote is accepted, and the \r of a CRLF line end is not part
  // of the value.
  struct Case {
    std::string in;
    V out;
  } cases[] = {
      // What the service writes: NAME="value" with backslash and double quote escaped.
      {"A=\"x\\\"y\\\\z\"\n", {"A=x\"y\\z"}},
      {"B=\"a b\"\nC=\"\"\n", {"B=a b", "C="}},
      {"M=\"two\nlines\"\n", {"M=two\nlines"}},
      {"D=\"$HOME ${X} `x` \\$ \\` \\q\"", {"D=$HOME ${X} `x` $ ` \\q"}},
      // Unquoted values: blanks around dropped, backslash keeps the next character.
      {"  K = v a l  \nL=a\\ \\\"b\n", {"K=v a l", "L=a \"b"}},
      {"J=one\\\ntwo\n", {"J=onetwo"}},
      {"S='it''s' \"x\"\nT='a\\b'\n", {"S=itsx", "T=a\\b"}},
      // Comments, blank lines, lines without "=", invalid names; the last assignment wins.
      {"# c=1\n; d=2\n\nnovalue\n1X=3\nA-B=4\nE=1\nE=2\r\n", {"E=2"}},
      {"U=\"unterminated", {"U=unterminated"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(unitkit::ParseEnvironmentFile(c.in), c.out) << c.in;
}

// A word that is just $NAME is split at blanks into separate arguments, honouring quotes in the
// value, and vanishes when unset or empty. ${NAME} is replaced in place without splitting, so an
// unset one leaves an empty argument. $$ stands for one $, hence "$$FOO" yields the text "$FOO". A
// $NAME after other text, as in "a$FOO", stays as it is.
TEST(EnvironmentExpansion, ExpandsArgumentsAsSystemdDoes) {
  using V = std::vector<std::string>;
  // The value of X holds "$c" to show that inserted text is not expanded a second time; Q carries
  // quotes to show that splitting respects them.
  const V env{"FOO=foo value", "X=a b$c", "EMPTY=", "Q='q1 q2' q3"};
  struct Case {
    V in, out;
  } cases[] = {
      {{"$FOO"}, {"foo", "value"}},
      {{"$Q"}, {"q1 q2", "q3"}},
      {{"a", "$UNSET", "$EMPTY", "$", "b"}, {"a", "b"}},
      {{"$FOO.txt"}, {}},
      {{"a${FOO}b", "${X}", "${UNSET}"}, {"afoo valueb", "a b$c", ""}},
      {{"a$FOO", "x$$y", "$$FOO", "$${X}", "-$"}, {"a$FOO", "x$y", "$FOO", "${X}", "-$"}},
      {{"${FOO:-x}", "${FOO", "$$$$", "a$$b$$"}, {"${FOO:-x}", "${FOO", "$$", "a$b$"}},
      {{"/bin/echo", ""}, {"/bin/echo", ""}},
  };
  // The first input word labels a failure, so each case needs at least one.
  for (const auto& c : cases) EXPECT_EQ(unitkit::ExpandArgv(c.in, env), c.out) << c.in.front();
}

TEST(UnitName, ValidatesManglesAndEncodes) {
  EXPECT_EQ(unitkit::UnitType("run-orvex-task-40.service"), "service");
  EXPECT_EQ(unitkit::UnitType("a@b.scope"), "scope");
  // A type is found only if the whole name is valid: it needs a non-empty part before the suffix,
  // a known suffix, no blank and at most one "@", which cannot come first.
  for (const char* bad : {"", "service", ".service", "a.unknown", "a b.service", "a@b@c.service", "@a.service"}) {
    EXPECT_FALSE(unitkit::UnitType(bad)) << bad;
  }
  // A name that already ends in a unit suffix is kept, even one other than .service; otherwise
  // .service is added. A blank is escaped as \x20 and a slash turns into a dash.
  EXPECT_EQ(unitkit::MangleServiceName("try-a-1"), "try-a-1.service");
  EXPECT_EQ(unitkit::MangleServiceName("x.scope"), "x.scope");
  EXPECT_EQ(unitkit::MangleServiceName("a b/c"), "a\\x20b-c.service");
  // libsystemd's own encoder supplies the expected paths, so the two must agree on a leading
  // digit, on punctuation and on the empty name.
  for (const char* name : {"try-a-1.service", "1abc.service", "a_b@c:d\\e.service", "", "x"}) {
    char* expected = nullptr;
    ASSERT_GE(sd_bus_path_encode("/org/freedesktop/systemd1/unit", name, &expected), 0);
    // A non-fatal check, so that a mismatch still reaches the free() of the string that
    // sd_bus_path_encode allocated.
    EXPECT_EQ(unitkit::UnitObjectPath(name), expected) << name;
    std::free(expected);
  }
}

// Feeds one long command line through the parser and checks each part of the request it builds.
TEST(UnitspawnCommandLine, BuildsTheServicesRunRequest) {
  auto parsed = unitspawn::ParseCommandLine({"--remain-after-exit", "--quiet", "--unit", "run-orvex-task-40.service", "--description",
                                             "Orvex task: x", "--uid", "lumoadm", "--setenv", "X=1", "--setenv", "X=2", "--setenv",
                                             "Y=a=b", "-p", "RuntimeMaxSec=20m0s", "-p", "TimeoutStopSec=infinity", "-p",
                                             "StandardInput=file:/r/in", "-p", "StandardOutput=append:/r/out", "-p",
                                             "StandardError=truncate:/r/err", "-p", "EnvironmentFile=-/r/env", "-p", "EnvironmentFile=",
                                             "/bin/echo", "-p", "a$$b"});
  ASSERT_OK(parsed);
  // std::get throws if the parser chose another kind of request.
  const auto& run = std::get<unitspawn::RunRequest>(*parsed);
  EXPECT_EQ(run.unitName, "run-orvex-task-40.service");
  EXPECT_TRUE(run.remainAfterExit);
  EXPECT_TRUE(run.quiet);
  EXPECT_EQ(run.description, "Orvex task: x");
  EXPECT_EQ(run.user, "lumoadm");
  // A repeated name keeps only its last value, and only the first "=" separates name from value.
  EXPECT_EQ(run.environment, (std::vector<std::string>{"X=2", "Y=a=b"}));
  using P = unitspawn::BusProperty;
  // Properties keep the order of the -p options. Time spans become microseconds under a USec name,
  // 20m0s being 1200 s or 1,200,000,000 us. The prefix before a stream path selects the property
  // name, and a "-" before an environment file turns into the flag true. The empty
  // EnvironmentFile= still yields an entry, with an empty list.
  const std::vector<P> expected{
      {"RuntimeMaxUSec", std::uint64_t{1'200'000'000}},
      {"TimeoutStopUSec", kInfinityUsec},
      {"StandardInputFile", std::string("/r/in")},
      {"StandardOutputFileToAppend", std::string("/r/out")},
      {"StandardErrorFileToTruncate", std::string("/r/err")},
      {"EnvironmentFiles", P::EnvironmentFiles{{"/r/env", true}}},
      {"EnvironmentFiles", P::EnvironmentFiles{}},
  };
  EXPECT_EQ(run.properties, expected);
  // Option parsing ends at the first command word, so this "-p" belongs to the command; "a$$b" is
  // passed on unexpanded.
  EXPECT_EQ(run.command, (std::vector<std::string>{"/bin/echo", "-p", "a$$b"}));
}

TEST(UnitspawnCommandLine, ParsesTheOtherFormsAndRefusesMistakes) {
  EXPECT_TRUE(std::holds_alternative<unitspawn::VersionRequest>(*unitspawn::ParseCommandLine({"version"})));
  EXPECT_EQ(std::get<unitspawn::CleanupRequest>(*unitspawn::ParseCommandLine({"cleanup", "x"})).unitName, "x.service");
  EXPECT_EQ(std::get<unitspawn::StopRequest>(*unitspawn::ParseCommandLine({"stop", "a.service"})).unitName, "a.service");
  // Values may also be attached, as --unit=x or directly after -p, and the name is completed to
  // x.service as it is for cleanup.
  EXPECT_EQ(std::get<unitspawn::RunRequest>(*unitspawn::ParseCommandLine({"--unit=x", "-pRuntimeMaxSec=5", "true"})).unitName,
            "x.service");

  ::setenv("KESTRANE_TEST_INHERITED", "inherited", 1);
  ::unsetenv("KESTRANE_TEST_UNSET");
  // A --setenv name without "=" takes its value from the calling process's environment; an unset
  // variable becomes an empty assignment instead of an error.
  EXPECT_EQ(std::get<unitspawn::RunRequest>(
                *unitspawn::ParseCommandLine({"--setenv", "KESTRANE_TEST_INHERITED", "--setenv", "KESTRANE_TEST_UNSET", "true"}))
                .environment,
            (std::vector<std::string>{"KESTRANE_TEST_INHERITED=inherited", "KESTRANE_TEST_UNSET="}));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--quiet"}, "Command line to execute required."},
      {{"--unit"}, "unitspawn: option '--unit' requires an argument"},
      {{"--wait", "true"}, "unitspawn: unrecognized option '--wait'"},
      {{"-p", "CPUQuota=5%", "true"}, "Unknown assignment: CPUQuota=5%"},
      {{"-p", "RuntimeMaxSec", "true"}, "Not an assignment: RuntimeMaxSec"},
      {{"-p", "TimeoutStopSec=1e3", "true"}, "Failed to parse TimeoutStopSec=1e3: Invalid argument"},
      {{"cleanup"}, "Usage: unitspawn cleanup NAME"},
  };
  // Messages are compared in full, so a change of wording in the parser must be made here too.
  for (const auto& c : cases) {
    auto parsed = unitspawn::ParseCommandLine(c.args);
    // Fatal, because error() may be read only when parsing failed.
    ASSERT_FALSE(parsed.has_value()) << c.error;
    EXPECT_EQ(parsed.error().message, c.error);
  }
}

// A bare name is looked up along the colon-separated path, passing over directories that lack it.
// A name with a slash is taken as it is, even with an empty path. /etc/passwd exists but is not
// executable, so it is refused.
TEST(UnitspawnCommandLine, FindsExecutablesLikeSystemdRun) {
  EXPECT_EQ(unitspawn::FindExecutable("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(unitspawn::FindExecutable("/bin/sh", ""), "/bin/sh");
  EXPECT_FALSE(unitspawn::FindExecutable("sh", "/nonexistent").has_value());
  EXPECT_FALSE(unitspawn::FindExecutable("/etc/passwd", "").has_value());
}

// Covers both option forms, "--stdin /i" and "--stdout=/o". The second "--timeout" follows "--"
// and so is a command word, not an option lacking its value.
TEST(LimitexecCommandLine, ReadsTimeOutsStreamsAndTheCommand) {
  auto parsed = limitexec::ParseLimitOptions(
      {"--timeout", "1200.0", "--stop-timeout", "", "--stdin", "/i", "--stdout=/o", "--stderr", "/e", "--", "/bin/echo", "--timeout"});
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->timeout, std::chrono::seconds(1200));
  EXPECT_FALSE(parsed->stopTimeout.has_value());
  EXPECT_EQ(parsed->stdinPath, "/i");
  EXPECT_EQ(parsed->stdoutPath, "/o");
  EXPECT_EQ(parsed->stderrPath, "/e");
  EXPECT_EQ(parsed->command, (std::vector<std::string>{"/bin/echo", "--timeout"}));

  EXPECT_EQ(*limitexec::ParseSeconds("0.1"), std::chrono::milliseconds(100));
  EXPECT_EQ(*limitexec::ParseSeconds("1.2"), std::chrono::milliseconds(1200));
  EXPECT_EQ(*limitexec::ParseSeconds(".5"), std::chrono::milliseconds(500));
  // The arrow asks the inner optional: "0.0" parses well but means no limit. The bad inputs below
  // test the outer result instead, which holds an error.
  EXPECT_FALSE(limitexec::ParseSeconds("0.0")->has_value());
  for (const char* bad : {"-1", "1s", "abc", ".", "1.2.3", "99999999999999999999"}) EXPECT_FALSE(limitexec::ParseSeconds(bad).has_value()) << bad;
  // Valid options alone are not enough, because a command is required.
  EXPECT_FALSE(limitexec::ParseLimitOptions({"--timeout", "1"}).has_value());
  EXPECT_FALSE(limitexec::ParseLimitOptions({"--bogus", "1", "--", "x"}).has_value());
}

}  // namespace
}  // namespace kestrane
